#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::url {

class IcuIdna;

// Domain to ASCII with beStrict false: UTS #46 ToASCII through ICU with the options the URL
// Standard sets, then the checks for an empty result and forbidden domain code points. Input
// is UTF-8 (already percent-decoded, with invalid bytes replaced). An empty optional is
// failure, and failure, when given, then says why. ASCII input never needs ICU; other input
// fails when the process has none (IcuIdna::system()). Any thread may call it.
std::optional<std::string> domain_to_ascii(std::string_view domain,
                                           std::string_view* failure = nullptr);

// The same with the given ICU processor instead of the process's. Any thread may call it.
std::optional<std::string> domain_to_ascii(std::string_view domain, const IcuIdna& idna,
                                           std::string_view* failure = nullptr);

// Whether c may not appear in an opaque host.
constexpr bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Whether c may not appear in a domain.
constexpr bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

}  // namespace qel::url
