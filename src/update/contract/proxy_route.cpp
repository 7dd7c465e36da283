/*
 * Picks the proxy for one request by weighing two sources: the answer of GIO's default resolver
 * and the proxy variables of the process environment. ProxyRoute::for_request reads the
 * environment, asks the default resolver about the address, and builds a resolver of its own only
 * when that answer is plainly direct and the desktop has chosen no mode. A null own resolver means
 * the default one stays in use, and proxy_for follows the same rule, so the name it reports comes
 * from the resolver the route selected. Names for messages pass through proxy_display_name, which
 * rebuilds them without credentials.
 */
#include "update/contract/proxy_route.h"

#include <gio/gio.h>

#include <cstdlib>

#include "url/url.h"

namespace qel::update {
namespace {

constexpr const char* DESKTOP_PROXY_SCHEMA = "org.gnome.system.proxy";
constexpr std::string_view DIRECT = "direct://";

// The smart pointer's element is itself a gchar*, so it holds a null-ended array of strings, and
// g_strfreev releases the strings as well as the array.
struct StrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct SettingsUnref {
    void operator()(GSettings* settings) const { g_object_unref(settings); }
};

struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};

std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n";
    const auto first = text.find_first_not_of(SPACE);
    // Text that is all white space stops here, so the search for the last character below cannot
    // fail.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// The first of the variables that is set and not empty.
std::optional<std::string> first_set(const EnvironmentLookup& lookup,
                                     std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // A variable holding only blanks counts as empty, and the search moves on to the next
        // name.
        if (auto value = lookup(name); value && !trim(*value).empty()) {
            return std::string(trim(*value));
        }
    }
    return std::nullopt;
}

std::optional<std::string> from_process_environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The proxies a resolver gives for `address`, in the order they are tried; none when the
// lookup fails.
std::optional<std::vector<std::string>> lookup(GProxyResolver* resolver,
                                               const std::string& address) {
    // No GError is asked for, so a failed lookup shows only as a null array and its reason is
    // dropped.
    StrvPtr proxies(g_proxy_resolver_lookup(resolver, address.c_str(), nullptr, nullptr));
    if (!proxies) {
        return std::nullopt;
    }
    std::vector<std::string> list;
    for (gchar** each = proxies.get(); *each; ++each) {
        list.emplace_back(*each);
    }
    return list;
}

// Whether the desktop's settings choose how to connect (mode "manual" or "auto"): then a
// direct answer is the desktop's own choice for that host, and stands.
bool desktop_sets_proxy_mode() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) {
        return false;
    }
    // g_settings_new ends the process when a schema is not installed, and so does reading a key
    // the schema lacks. Both are therefore looked up first, and a system without them counts as
    // having no mode.
    std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
        g_settings_schema_source_lookup(source, DESKTOP_PROXY_SCHEMA, TRUE));
    if (!schema || !g_settings_schema_has_key(schema.get(), "mode")) {
        return false;
    }
    std::unique_ptr<GSettings, SettingsUnref> settings(g_settings_new(DESKTOP_PROXY_SCHEMA));
    GCharPtr mode(g_settings_get_string(settings.get(), "mode"));
    return mode && std::string_view(mode.get()) != "none";
}

}  // namespace

std::optional<EnvironmentProxy> environment_proxy(const EnvironmentLookup& lookup) {
    auto uri = first_set(lookup, {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"});
    if (!uri) {
        return std::nullopt;
    }
    EnvironmentProxy proxy;
    proxy.uri = uri->find("://") == std::string::npos ? "http://" + *uri : *uri;
    const std::string ignored = first_set(lookup, {"no_proxy", "NO_PROXY"}).value_or("");
    // Splits at commas and drops blank pieces: "localhost, .corp," gives "localhost" and ".corp".
    // The bound includes the size itself, so an empty list takes one pass that adds nothing, and
    // the last entry needs no comma after it.
    for (std::size_t start = 0; start <= ignored.size();) {
        std::size_t end = ignored.find(',', start);
        if (end == std::string::npos) {
            end = ignored.size();
        }
        std::string_view entry = trim(std::string_view(ignored).substr(start, end - start));
        if (!entry.empty()) {
            proxy.ignore_hosts.emplace_back(entry);
        }
        start = end + 1;
    }
    return proxy;
}

std::string proxy_display_name(std::string_view uri) {
    auto parsed = Url::parse(uri);
    if (!parsed || parsed->hostname().empty()) {
        // Never the text itself: it may hold a password.
        return "(a proxy address that is not a URL)";
    }
    std::string name = parsed->scheme() + "://" + parsed->hostname();
    if (auto port = parsed->port_or_default()) {
        name += ":" + std::to_string(*port);
    }
    return name;
}

ProxyRoute::ProxyRoute(GProxyResolver* own) : m_own(own) {}

void ProxyRoute::ResolverUnref::operator()(GProxyResolver* resolver) const {
    g_object_unref(resolver);
}

ProxyRoute ProxyRoute::for_request(const std::string& address) {
    // The default resolver is borrowed from GIO and never goes into m_own, which would drop a
    // reference this code does not hold.
    GProxyResolver* desktop = g_proxy_resolver_get_default();
    auto environment = environment_proxy(from_process_environment);
    if (!environment) {
        return ProxyRoute(nullptr);
    }
    // Any proxy the default resolver names, and any failure of its lookup, stand: only a
    // direct answer may be one that never looked at the environment.
    auto answer = lookup(desktop, address);
    if (!answer || *answer != std::vector<std::string>{std::string(DIRECT)} ||
        desktop_sets_proxy_mode()) {
        return ProxyRoute(nullptr);
    }
    // GIO wants a null-ended array of C strings. The pointers borrow from
    // environment->ignore_hosts, which must not change until the resolver has been made.
    std::vector<gchar*> ignore_hosts;
    for (std::string& host : environment->ignore_hosts) {
        ignore_hosts.push_back(host.data());
    }
    ignore_hosts.push_back(nullptr);
    return ProxyRoute(g_simple_proxy_resolver_new(environment->uri.c_str(), ignore_hosts.data()));
}

GProxyResolver* ProxyRoute::own_resolver() const {
    return m_own.get();
}

std::optional<std::string> ProxyRoute::proxy_for(const std::string& address) const {
    auto answer = lookup(m_own ? m_own.get() : g_proxy_resolver_get_default(), address);
    // Only the first proxy is reported, though the resolver may list others to fall back on. A
    // failed or empty lookup reads the same as a direct connection.
    if (!answer || answer->empty() || answer->front() == DIRECT) {
        return std::nullopt;
    }
    return proxy_display_name(answer->front());
}

}  // namespace qel::update
