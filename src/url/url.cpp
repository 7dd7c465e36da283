#include "url/url.h"

namespace qel {

bool is_special_scheme(std::string_view scheme) {
    // By length first: most schemes are then ruled out or settled by one comparison.
    switch (scheme.size()) {
        case 2:
            return scheme == "ws";
        case 3:
            return scheme == "ftp" || scheme == "wss";
        case 4:
            return scheme == "http" || scheme == "file";
        case 5:
            return scheme == "https";
        default:
            return false;
    }
}

std::optional<uint16_t> default_port_for_scheme(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

bool Url::is_special() const {
    return is_special_scheme(m_scheme);
}

std::optional<uint16_t> Url::port_or_default() const {
    return m_port ? m_port : default_port_for_scheme(m_scheme);
}

std::string Url::serialize(Fragment fragment) const {
    // 1. Let output be url's scheme and ":".
    std::string output = m_scheme + ":";
    // 2. The authority, when there is a host.
    if (m_host) {
        output += "//";
        if (includes_credentials()) {
            output += m_username;
            if (!m_password.empty()) {
                output += ":" + m_password;
            }
            output += "@";
        }
        output += m_host->serialize();
        if (m_port) {
            output += ":" + std::to_string(*m_port);
        }
    }
    // 3. Without a host, a path starting with an empty segment gets "/." so that it does not
    // read as an authority when parsed again.
    if (!m_host && !m_has_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        output += "/.";
    }
    // 4. The path.
    output += pathname();
    // 5-6. The query and the fragment.
    if (m_query) {
        output += "?" + *m_query;
    }
    if (fragment == Fragment::Include && m_fragment) {
        output += "#" + *m_fragment;
    }
    return output;
}

std::string Url::origin() const {
    // A blob: URL's origin is that of the URL in its path, when that is an http(s) URL.
    if (m_scheme == "blob") {
        const std::string path = pathname();
        auto inner = Url::parse(path);
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
            return inner->origin();
        }
        return "null";
    }
    // The tuple origin of the special schemes other than file, serialized.
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" ||
        m_scheme == "ftp") {
        std::string output = m_scheme + "://" + m_host->serialize();
        if (m_port) {
            output += ":" + std::to_string(*m_port);
        }
        return output;
    }
    return "null";
}

std::string Url::host() const {
    if (!m_host) {
        return {};
    }
    if (!m_port) {
        return m_host->serialize();
    }
    return m_host->serialize() + ":" + std::to_string(*m_port);
}

std::string Url::hostname() const {
    return m_host ? m_host->serialize() : std::string();
}

std::string Url::port() const {
    return m_port ? std::to_string(*m_port) : std::string();
}

std::string Url::pathname() const {
    // The URL path serializer.
    if (m_has_opaque_path) {
        return m_opaque_path;
    }
    std::string output;
    for (const std::string& segment : m_path) {
        output += '/';
        output += segment;
    }
    return output;
}

std::string Url::search() const {
    if (!m_query || m_query->empty()) {
        return {};
    }
    return "?" + *m_query;
}

std::string Url::hash() const {
    if (!m_fragment || m_fragment->empty()) {
        return {};
    }
    return "#" + *m_fragment;
}

}  // namespace qel
