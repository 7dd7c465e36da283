#pragma once
// Which proxy the updater's requests go through, and how a proxy is named in messages. Its own
// file because it is the one place that weighs the desktop's proxy settings against the
// environment's, apart from the request the HTTP client makes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GProxyResolver GProxyResolver;

namespace qel::update {

// The environment's proxy for https requests, read as libproxy reads it: `https_proxy`, else
// `HTTPS_PROXY`, `http_proxy`, `HTTP_PROXY` (the first one set and not empty), with the hosts
// of `no_proxy` (else `NO_PROXY`) kept direct.
struct EnvironmentProxy {
    // The proxy's URI; "http://" is put before one that names no scheme ("proxy:3128").
    std::string uri;
    // The entries of `no_proxy`, in GIO's ignore-hosts forms ("example.com", ".example.com",
    // "10.0.0.0/8", "host:port").
    std::vector<std::string> ignore_hosts;
};

// Returns the value of an environment variable, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Any thread. The environment's proxy, or none when it names none.
std::optional<EnvironmentProxy> environment_proxy(const EnvironmentLookup& lookup);

// Any thread. A proxy URI as messages show it: "scheme://host:port", never with a user name or
// password.
std::string proxy_display_name(std::string_view uri);

// The proxy resolver of one request and its redirects. GIO's default resolver gives the
// desktop's settings (GNOME's org.gnome.system.proxy through glib-networking), and on other
// desktops the environment's through libproxy. GNOME's resolver never reads the environment,
// so where the desktop's mode is "none" (or there are no desktop settings) a resolver made from
// the environment takes its place.
class ProxyRoute {
public:
    // Any thread, before the request's own main context is pushed: GIO's default resolver,
    // when this makes it, watches the desktop's settings from the caller's main context (the
    // application's, for the update task), where a later change of them is seen.
    static ProxyRoute for_request(const std::string& address);

    // The thread that made it. The resolver to give the session instead of the default one,
    // or null to keep the default. Owned by this route.
    GProxyResolver* own_resolver() const;

    // The thread that made it. The proxy that a request to `address` goes through, as
    // proxy_display_name shows it, or none when it goes direct. May block as a lookup does.
    std::optional<std::string> proxy_for(const std::string& address) const;

private:
    struct ResolverUnref {
        void operator()(GProxyResolver* resolver) const;
    };
    explicit ProxyRoute(GProxyResolver* own);

    std::unique_ptr<GProxyResolver, ResolverUnref> m_own;
};

}  // namespace qel::update
