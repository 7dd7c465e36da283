#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// What a URL's host is. None means the URL has no host at all (as in "mailto:x"); Empty is the
// empty host of "file:///x" and of non-special URLs such as "sc:///x".
enum class HostKind { None, Domain, IPv4, IPv6, Opaque, Empty };

// A parsed host: a domain, an IPv4 or IPv6 address, an opaque host or the empty host.
// Immutable; any thread may use it.
class Host {
public:
    // How the host parser treats its input: special URLs have domains and addresses, other
    // URLs have opaque hosts (or IPv6 addresses in brackets).
    enum class Syntax { Special, Opaque };

    // The host parser. An empty optional is the URL Standard's failure; failure, when given,
    // then says why in a few words. Input is UTF-8.
    static std::optional<Host> parse(std::string_view input, Syntax syntax,
                                     std::string_view* failure = nullptr);

    static Host empty() { return Host(HostKind::Empty); }

    HostKind kind() const { return m_kind; }

    // The host serializer: dotted decimal for IPv4, bracketed and compressed for IPv6, the
    // text itself for the rest.
    std::string serialize() const;

    // The domain or opaque host text; empty for the other kinds.
    const std::string& text() const { return m_text; }
    // The address as a number; 0 unless the kind is IPv4.
    uint32_t ipv4() const { return m_ipv4; }
    // The eight 16-bit pieces; all zero unless the kind is IPv6.
    const std::array<uint16_t, 8>& ipv6() const { return m_ipv6; }

    bool operator==(const Host&) const = default;

private:
    explicit Host(HostKind kind) : m_kind(kind) {}

    // The host parser's steps from domain to ASCII on, for input that is ASCII without '%'.
    static std::optional<Host> parse_ascii_domain(std::string_view input,
                                                  std::string_view* failure);

    HostKind m_kind;
    std::string m_text;
    uint32_t m_ipv4 = 0;
    std::array<uint16_t, 8> m_ipv6{};
};

namespace url {

// The IPv4 parser; an empty optional is failure. Input is ASCII (the output of domain to ASCII).
std::optional<uint32_t> parse_ipv4(std::string_view input);

// The IPv6 parser, for the text between the brackets; an empty optional is failure.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input);

// The ends-in-a-number checker: whether the host must be parsed as an IPv4 address.
bool ends_in_a_number(std::string_view input);

std::string serialize_ipv4(uint32_t address);
// Without the brackets.
std::string serialize_ipv6(const std::array<uint16_t, 8>& address);

}  // namespace url
}  // namespace qel
