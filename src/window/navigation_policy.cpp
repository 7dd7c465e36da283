#include "window/navigation_policy.h"

#include <optional>

#include "shell/opener.h"
#include "url/url.h"

namespace qel::window {

namespace {

// Host names whose http and https pages stay in the window: the loopback names and the host
// of the local page scheme.
bool is_local_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "qel.localhost";
}

void open_externally(const shell::AppHandle& app, std::string_view url) {
    if (auto opener = app.facility<shell::Opener>()) {
        (void)opener->open_url(url);  // a failure leaves the window as it is
    }
}

// The decision by the parsed URL's scheme and host; the first matching line decides.
NavigationDecision classify(const std::optional<Url>& url) {
    if (!url) {
        return NavigationDecision::Refuse;
    }
    const std::string& scheme = url->scheme();
    // Pages the window makes itself, and the application's own pages.
    if (scheme == "blob" || scheme == "data" || scheme == "about" || scheme == "qel") {
        return NavigationDecision::Allow;
    }
    const bool web = scheme == "http" || scheme == "https";
    // Loopback and local pages, by the host exactly as parsed (no port).
    if (web && is_local_host(url->hostname())) {
        return NavigationDecision::Allow;
    }
    // Other web and mail addresses belong to the user's default applications.
    if (web || scheme == "mailto") {
        return NavigationDecision::OpenExternally;
    }
    // Everything else (file, ftp, custom schemes, ...) loads nowhere.
    return NavigationDecision::Refuse;
}

}  // namespace

NavigationDecision classify_navigation(std::string_view url) {
    return classify(Url::parse(url));
}

bool decide_navigation(const shell::AppHandle& app, std::string_view text) {
    auto url = Url::parse(text);
    switch (classify(url)) {
        case NavigationDecision::Allow:
            return true;
        case NavigationDecision::OpenExternally:
            // The opener gets the address exactly as it was judged: the parser's serialization.
            open_externally(app, url->href());
            return false;
        case NavigationDecision::Refuse:
            return false;
    }
    return false;
}

void on_new_window_request(const shell::AppHandle& app, std::string_view text, bool user_gesture) {
    if (!user_gesture) {
        return;
    }
    auto url = Url::parse(text);
    if (classify(url) == NavigationDecision::OpenExternally) {
        open_externally(app, url->href());
    }
}

}  // namespace qel::window
