#pragma once
// The application's one window and the operations the rest of the shell uses on it.

#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/application.h"
#include "url/url.h"

namespace qel::window {

// Every part of the shell finds the main window by this label.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The splash page, served from the application's own assets on the local page scheme.
inline constexpr std::string_view SPLASH_URL = "qel://localhost/index.html";
// Appended to SPLASH_URL, it shows the splash page in its stopped form.
inline constexpr std::string_view STOPPED_FRAGMENT = "#stopped";

// The splash page's ground (shell/index.html), which the product's pages share: the window
// paints it from its first frame, so that nothing light shows before or between pages.
inline constexpr std::string_view PAGE_BACKGROUND = "#050505";

inline constexpr int MAIN_WINDOW_WIDTH = 1360, MAIN_WINDOW_HEIGHT = 880;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 960, MAIN_WINDOW_MIN_HEIGHT = 640;

// Any thread. Pure. The splash page's fragment that shows, below its loading line, that
// `version` was rolled back: "#rolled-back-<version>".
std::string rolled_back_fragment(std::string_view version);

// Main thread. Opens the main window on the splash page, with `fragment` (rolled_back_fragment)
// when not empty, and with the navigation policy and the download handler installed.
std::expected<shell::Window*, Error> create_main_window(const shell::AppHandle& app,
                                                        const std::string& fragment = {});

// Any thread. Posts unminimise, show and focus to the main window, in that order; each
// failure is ignored, and nothing happens when there is no main window. The focus uses
// `activation_token` (a later launch's) when there is one, so that the desktop lets the window
// come forward.
void focus_main_window(const shell::AppHandle& app, std::string activation_token = {});

// Any thread. Posts a navigation of the main window to `url`; nothing happens when there is
// no main window, and a failure is ignored.
void show_backend_page(const shell::AppHandle& app, const Url& url);

// Any thread. Posts a navigation of the main window to the splash page's stopped form.
void show_stopped_page(const shell::AppHandle& app);

}  // namespace qel::window
