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

std::optional<NavigationDecision> decide_for_frame(NavigationDecision by_address,
                                                   shell::NavigationFrame frame,
                                                   bool user_gesture) {
    // Only the default applications are kept from a sub-frame: what loads in the window
    // loads in any frame, and what is refused is refused everywhere.
    if (by_address != NavigationDecision::OpenExternally || user_gesture) {
        return by_address;
    }
    switch (frame) {
        case shell::NavigationFrame::Main:
            return NavigationDecision::OpenExternally;
        case shell::NavigationFrame::MaybeSub:
            return NavigationDecision::Refuse;
        case shell::NavigationFrame::Unknown:
            return std::nullopt;
    }
    return NavigationDecision::Refuse;
}

std::optional<bool> decide_frame_navigation(const shell::AppHandle& app,
                                            const shell::NavigationRequest& request) {
    auto url = Url::parse(request.url);
    auto decision = decide_for_frame(classify(url), request.frame, request.user_gesture);
    if (!decision) {
        return std::nullopt;
    }
    switch (*decision) {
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

bool decide_navigation(const shell::AppHandle& app, std::string_view url) {
    return decide_frame_navigation(app, {.url = url, .frame = shell::NavigationFrame::Main})
        .value_or(false);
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
