// The renderer that the windows are drawn with: the choice from what the machine shows and the
// GL it gives, and on a real display with a software GL (Xvfb and Mesa, without a GPU) the main
// window drawn by the cairo renderer, unless the user named another in GSK_RENDERER.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "../window/scenario.h"
#include "shell/gobject_ptr.h"
#include "shell/window_renderer.h"
#include "test_support.h"

namespace qel::shell {
namespace {

using namespace qel::test;

TEST(WindowRendererChoice, FromTheUsersChoiceTheDevicesAndTheGl) {
    const std::optional<std::string> no_gl;
    struct Case {
        const char* name;
        const char* user_choice;
        bool gpu_device;
        std::optional<std::string> gl_renderer;
        WindowRenderer expected;
        bool gl_asked;
    };
    const std::string llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
    const std::vector<Case> cases = {
        {"the user's choice, software GL", "gl", false, llvmpipe, WindowRenderer::ToolkitDefault,
         false},
        {"the user's cairo", "cairo", true, "AMD Radeon RX 6600", WindowRenderer::ToolkitDefault,
         false},
        {"an empty choice is none", "", false, no_gl, WindowRenderer::Cairo, false},
        {"no GPU device", nullptr, false, no_gl, WindowRenderer::Cairo, false},
        {"a GPU, but llvmpipe", nullptr, true, llvmpipe, WindowRenderer::Cairo, true},
        {"a GPU, but softpipe", nullptr, true, "softpipe", WindowRenderer::Cairo, true},
        {"WSL without a GPU", nullptr, true, "D3D12 (Microsoft Basic Render Driver)",
         WindowRenderer::Cairo, true},
        {"Intel", nullptr, true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)",
         WindowRenderer::ToolkitDefault, true},
        {"NVIDIA", nullptr, true, "NVIDIA GeForce RTX 3060/PCIe/SSE2",
         WindowRenderer::ToolkitDefault, true},
        {"virgl", nullptr, true, "virgl (AMD Radeon RX 6600)", WindowRenderer::ToolkitDefault,
         true},
        {"no GL on the display", nullptr, true, no_gl, WindowRenderer::ToolkitDefault, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        int asked = 0;
        const WindowRenderer chosen =
            choose_window_renderer(each.user_choice, each.gpu_device, [&] {
                ++asked;
                return each.gl_renderer;
            });
        EXPECT_EQ(chosen, each.expected);
        EXPECT_EQ(asked, each.gl_asked ? 1 : 0);
    }
}

TEST(WindowRendererChoice, GpuDeviceNodes) {
    struct Case {
        std::vector<std::string> nodes;  // files under the stand-in /dev
        bool expected;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"null", "dri/by-path/placeholder"}, false},
        {{"dri/renderD128"}, true},
        {{"dri/card0"}, true},
        {{"nvidiactl"}, true},
        {{"dxg"}, true},
    };
    for (const Case& each : cases) {
        TempDir dev;
        std::string listed;
        for (const std::string& node : each.nodes) {
            fs::create_directories((dev.path() / node).parent_path());
            write_file(dev.path() / node, "", fs::perms::owner_read);
            listed += node + " ";
        }
        SCOPED_TRACE(listed);
        EXPECT_EQ(has_gpu_device(dev.path()), each.expected);
    }
}

// The renderer of the application's one window, once it has one.
std::string window_renderer_name(const AppHandle& app) {
    std::string name;
    wait_until([&] {
        name = on_main(app, [] {
            GListModel* toplevels = gtk_window_get_toplevels();
            for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
                GObjectPtr<GtkWindow> window(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
                if (GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.get()))) {
                    return std::string(G_OBJECT_TYPE_NAME(renderer));
                }
            }
            return std::string();
        });
        return !name.empty();
    });
    return name;
}

// The test display has no GPU and a software GL, as a virtual machine or a remote desktop has.
TEST(WindowRenderer, CairoDrawsTheWindowOnASoftwareGl) {
    unsetenv("GSK_RENDERER");
    std::string renderer;
    std::optional<std::string> gl;
    run_with_main_window([&](const AppHandle& app) {
        renderer = window_renderer_name(app);
        gl = on_main(app, [] { return toolkit_gl_renderer(); });
    });
    EXPECT_EQ(renderer, "GskCairoRenderer");
    // What the choice would have read, had the machine shown a GPU.
    ASSERT_TRUE(gl.has_value());
    EXPECT_TRUE(is_software_gl(*gl)) << *gl;
}

TEST(WindowRenderer, TheUsersGskRendererWins) {
    setenv("GSK_RENDERER", "gl", 1);
    std::string renderer;
    run_with_main_window([&](const AppHandle& app) { renderer = window_renderer_name(app); });
    unsetenv("GSK_RENDERER");
    EXPECT_EQ(renderer, "GskGLRenderer");
}

}  // namespace
}  // namespace qel::shell
