#pragma once
// Which addresses the main window may load: its own pages and loopback pages stay; web and
// mail addresses go to the user's default applications; everything else is refused. A
// sub-frame reaches the default applications only by the user's gesture.

#include <optional>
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

// Any thread. What becomes of a navigation whose address `classify_navigation` decided as
// `by_address`, by the frame it is for and whether the user's gesture caused it. The main
// frame keeps the address's decision. A sub-frame, or what may be one, hands an address to
// the default applications only on the user's gesture and is refused silently otherwise, so
// that a framed page cannot open the browser by itself. No value when the answer turns on a
// frame that is still Unknown.
std::optional<NavigationDecision> decide_for_frame(NavigationDecision by_address,
                                                   shell::NavigationFrame frame, bool user_gesture);

// Main thread. The main window's navigation decision for its web view: `decide_for_frame` on
// the request's address, with an address for a default application handed to the system
// opener (whose failure is ignored) and refused. True lets the window load the address; no
// value, with nothing done, asks the shell to find out the frame first.
std::optional<bool> decide_frame_navigation(const shell::AppHandle& app,
                                            const shell::NavigationRequest& request);

// Main thread. The main frame's navigation decision: true lets the window load `url`. An
// address for a default application is handed to the system opener (whose failure is
// ignored) and refused.
bool decide_navigation(const shell::AppHandle& app, std::string_view url);

// Main thread. The main window's answer to a request for a new window, which never opens
// one: a click on a web or mail address goes to the system opener; anything else, and any
// request that no click made, is dropped.
void on_new_window_request(const shell::AppHandle& app, std::string_view url, bool user_gesture);

}  // namespace qel::window
