/*
 * Builds the main window on the splash page and later steers it through posted requests. Creation
 * hands its result straight to the caller, whereas focusing and page changes look the window up by
 * label inside the posted task, so their callers hold no window pointer and learn of no failure.
 * The label set at creation ties the two together.
 */
#include "window/main_window.h"

#include <string>
#include <utility>

#include "config/app_context.h"
#include "window/download_handler.h"
#include "window/navigation_policy.h"

namespace qel::window {

namespace {

// Posts `request` for the main window, if there is one when it runs; its result is dropped.
template <class Request>
void post_to_main_window(const shell::AppHandle& app, Request request) {
    // The closure owns its copies of app and request, so it stays valid should it run after the
    // caller has returned.
    app.dispatch([app, request = std::move(request)] {
        if (shell::Window* window = app.window(MAIN_WINDOW_LABEL)) {
            (void)request(*window);
        }
    });
}

}  // namespace

std::string rolled_back_fragment(std::string_view version) {
    return "#rolled-back-" + std::string(version);
}

std::expected<shell::Window*, Error> create_main_window(const shell::AppHandle& app,
                                                        const std::string& fragment) {
    shell::WindowOptions options;
    options.label = MAIN_WINDOW_LABEL;
    options.url = std::string(SPLASH_URL) + fragment;
    options.title = app.context().config.product_name;
    options.width = MAIN_WINDOW_WIDTH;
    options.height = MAIN_WINDOW_HEIGHT;
    options.min_width = MAIN_WINDOW_MIN_WIDTH;
    options.min_height = MAIN_WINDOW_MIN_HEIGHT;
    options.background = PAGE_BACKGROUND;
    // Navigations to the splash page, such as the one show_stopped_page posts, pass this policy
    // because it allows the qel scheme.
    options.on_navigation = decide_frame_navigation;
    options.on_download = on_download_event;
    options.on_new_window = on_new_window_request;
    return app.create_window(std::move(options));
}

void focus_main_window(const shell::AppHandle& app, std::string activation_token) {
    // Three separate posts, so a failed unminimize does not keep show or set_focus from being
    // tried.
    post_to_main_window(app, [](shell::Window& window) { return window.unminimize(); });
    post_to_main_window(app, [](shell::Window& window) { return window.show(); });
    post_to_main_window(app, [token = std::move(activation_token)](shell::Window& window) {
        return window.set_focus(token);
    });
}

void show_backend_page(const shell::AppHandle& app, const Url& url) {
    // The closure keeps the serialized address as its own string, so url need not outlive this
    // call.
    post_to_main_window(
        app, [href = url.href()](shell::Window& window) { return window.navigate(href); });
}

void show_stopped_page(const shell::AppHandle& app) {
    // The fixed text always parses; navigating to its serialization keeps one form of it.
    const std::string stopped = std::string(SPLASH_URL) + std::string(STOPPED_FRAGMENT);
    post_to_main_window(app, [stopped](shell::Window& window) { return window.navigate(stopped); });
}

}  // namespace qel::window
