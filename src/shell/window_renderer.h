#pragma once
// Which renderer the toolkit draws the windows with. Its default, OpenGL, is the right one on a
// GPU. On a software GL (Mesa's llvmpipe, as on a virtual display or a machine without a GPU) it
// compiles its shaders on the CPU at start, which costs the window hundreds of milliseconds and
// tens of MiB; the cairo renderer draws the same window there for a fraction of that. A
// GSK_RENDERER that the user set always wins. The choice is the toolkit's own per-display
// setting: no environment variable is set, so nothing started from here inherits it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::shell {

enum class WindowRenderer {
    ToolkitDefault,  // left to the toolkit (GSK_RENDERER, else OpenGL where it works)
    Cairo,
};

// Any thread. Pure. The choice, from what is known before any GL is loaded and, only when that
// leaves it open, from the GL the toolkit would draw with:
// - `user_choice`: GSK_RENDERER's value, or null; a value that is not empty wins;
// - `gpu_device`: whether the machine shows a GPU device node (has_gpu_device): without one
//   every GL is a software one, and no GL needs loading to know it;
// - `gl_renderer`: asked at most once, the GL_RENDERER string of that GL, or none when the
//   toolkit has no GL on this display (it then draws with cairo by itself).
WindowRenderer choose_window_renderer(
    const char* user_choice, bool gpu_device,
    const std::function<std::optional<std::string>()>& gl_renderer);

// Any thread. Pure. Whether a GL_RENDERER string names a renderer that runs on the CPU.
bool is_software_gl(std::string_view gl_renderer);

// Any thread. Whether `dev` holds a node through which a GL driver reaches a GPU: a DRM device
// (dri/card*, dri/renderD*), NVIDIA's control device or WSL's GPU device.
bool has_gpu_device(const std::filesystem::path& dev = "/dev");

// Main thread, once the display is open. The GL_RENDERER string of the GL that the toolkit
// draws with on the default display, from a context of its own that is gone again on return;
// none when the display has no GL.
std::optional<std::string> toolkit_gl_renderer();

// Main thread, once the display is open and before any window exists. Decides as
// choose_window_renderer does for the default display and makes the toolkit draw every window
// there with that renderer. Only X11 and Wayland displays are changed: another backend has a
// renderer of its own. Returns the choice.
WindowRenderer use_window_renderer();

}  // namespace qel::shell
