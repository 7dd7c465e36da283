#pragma once
// Which addresses the main window may load: its own pages and loopback pages stay; web and
// mail addresses go to the user's default applications; everything else is refused.

#include <string_view>

#include "shell/application.h"

namespace qel::window {

enum class NavigationDecision {
    Allow,           // load it in the window
    OpenExternally,  // hand it to the system opener and keep the window's page
    Refuse,          // load nothing and open nothing
};

// Any thread. The decision for `url` by its scheme and host as the URL parser normalises
// them. Text that does not parse as a URL is refused.
NavigationDecision classify_navigation(std::string_view url);

// Main thread. The main window's navigation decision: true lets the window load `url`. An
// address for a default application is handed to the system opener (whose failure is
// ignored) and refused.
bool decide_navigation(const shell::AppHandle& app, std::string_view url);

// Main thread. The main window's answer to a request for a new window, which never opens
// one: a click on a web or mail address goes to the system opener; anything else, and any
// request that no click made, is dropped.
void on_new_window_request(const shell::AppHandle& app, std::string_view url, bool user_gesture);

}  // namespace qel::window
