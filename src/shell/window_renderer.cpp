#include "shell/window_renderer.h"

#include <epoxy/gl.h>
#include <gdk/wayland/gdkwayland.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "shell/gobject_ptr.h"

namespace qel::shell {

namespace {

// What GL_RENDERER says of the renderers that run on the CPU: Mesa's two, and the one that
// Mesa's Direct3D 12 driver reaches on WSL when there is no GPU.
constexpr std::array<std::string_view, 3> SOFTWARE_GL_NAMES = {
    "llvmpipe",
    "softpipe",
    "Microsoft Basic Render Driver",
};

// The toolkit looks up a renderer named on the display itself before GSK_RENDERER, so this is
// set only where the user named none.
constexpr const char* DISPLAY_RENDERER_KEY = "gsk-renderer";

}  // namespace

WindowRenderer choose_window_renderer(
    const char* user_choice, bool gpu_device,
    const std::function<std::optional<std::string>()>& gl_renderer) {
    if (user_choice != nullptr && *user_choice != '\0') {
        return WindowRenderer::ToolkitDefault;
    }
    if (!gpu_device) {
        return WindowRenderer::Cairo;
    }
    // A GPU is there, but the display may still give only a software GL (a virtual X server,
    // LIBGL_ALWAYS_SOFTWARE): only the GL itself can tell.
    const std::optional<std::string> renderer = gl_renderer();
    return renderer && is_software_gl(*renderer) ? WindowRenderer::Cairo
                                                 : WindowRenderer::ToolkitDefault;
}

bool is_software_gl(std::string_view gl_renderer) {
    for (std::string_view name : SOFTWARE_GL_NAMES) {
        if (gl_renderer.find(name) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool has_gpu_device(const std::filesystem::path& dev) {
    std::error_code error;
    for (const char* name : {"nvidiactl", "dxg"}) {
        if (std::filesystem::exists(dev / name, error)) {
            return true;
        }
    }
    for (std::filesystem::directory_iterator entry(dev / "dri", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with("card") || name.starts_with("renderD")) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> toolkit_gl_renderer() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::nullopt;
    }
    GError* raw = nullptr;
    GObjectPtr<GdkGLContext> context(gdk_display_create_gl_context(display, &raw));
    GErrorPtr creation_error(raw);
    raw = nullptr;
    if (!context || !gdk_gl_context_realize(context.get(), &raw)) {
        GErrorPtr realize_error(raw);
        return std::nullopt;
    }
    gdk_gl_context_make_current(context.get());
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    std::optional<std::string> renderer;
    if (name != nullptr) {
        renderer = name;
    }
    gdk_gl_context_clear_current();
    return renderer;
}

WindowRenderer use_window_renderer() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !(GDK_IS_X11_DISPLAY(display) || GDK_IS_WAYLAND_DISPLAY(display))) {
        return WindowRenderer::ToolkitDefault;
    }
    const WindowRenderer renderer =
        choose_window_renderer(std::getenv("GSK_RENDERER"), has_gpu_device(), toolkit_gl_renderer);
    g_object_set_data(G_OBJECT(display), DISPLAY_RENDERER_KEY,
                      renderer == WindowRenderer::Cairo ? const_cast<char*>("cairo") : nullptr);
    return renderer;
}

}  // namespace qel::shell
