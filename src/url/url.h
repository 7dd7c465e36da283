#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/host.h"

namespace qel {

// A URL as the WHATWG URL Standard defines it, made only by its basic URL parser. The getters
// return exactly what the Standard's URL API getters return. Immutable once parsed; any thread
// may use it.
class Url {
public:
    // Parses UTF-8 input (invalid bytes count as U+FFFD), relative to base when given. An empty
    // optional means the input is not a URL.
    static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
    // Why parse gives no URL for this input, in a few words such as "invalid port number",
    // for messages; empty when the input is a URL.
    static std::string_view failure_reason(std::string_view input, const Url* base = nullptr);

    enum class Fragment { Include, Exclude };

    // The URL serializer.
    std::string serialize(Fragment fragment = Fragment::Include) const;

    // The URL API getters.
    std::string href() const { return serialize(); }
    std::string origin() const;
    std::string protocol() const { return m_scheme + ":"; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    std::string host() const;
    std::string hostname() const;
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;

    // The scheme, lowercase and without the ':'.
    const std::string& scheme() const { return m_scheme; }
    // Whether the scheme is one of ftp, file, http, https, ws and wss.
    bool is_special() const;
    // The host; None when the URL has none.
    HostKind host_kind() const { return m_host ? m_host->kind() : HostKind::None; }
    const std::optional<Host>& host_value() const { return m_host; }
    // The port, or none when absent or the scheme's default.
    std::optional<uint16_t> port_number() const { return m_port; }
    // The port, or the scheme's default port when there is one.
    std::optional<uint16_t> port_or_default() const;
    bool has_opaque_path() const { return m_has_opaque_path; }
    // The path segments (empty for an opaque path).
    const std::vector<std::string>& path_segments() const { return m_path; }
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }

    bool operator==(const Url&) const = default;

private:
    // Only the parser can name this, so only the parser makes a URL, in place in its result.
    struct ParserKey {
        explicit ParserKey() = default;
    };

public:
    // An empty URL for the parser to fill; no one else can call it. Any thread may.
    explicit Url(ParserKey) {}

private:
    template <typename Unit>
    friend class BasicUrlParser;

    bool includes_credentials() const { return !m_username.empty() || !m_password.empty(); }

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<Host> m_host;
    std::optional<uint16_t> m_port;
    // A URL has either a list of path segments or one opaque path string.
    std::vector<std::string> m_path;
    std::string m_opaque_path;
    bool m_has_opaque_path = false;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// The default port of a special scheme, if it has one.
std::optional<uint16_t> default_port_for_scheme(std::string_view scheme);
// Whether the scheme is special (ftp, file, http, https, ws, wss).
bool is_special_scheme(std::string_view scheme);

}  // namespace qel
