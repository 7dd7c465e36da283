#include "url/host.h"

#include <algorithm>

#include "url/domain_to_ascii.h"
#include "url/percent_encoding.h"

namespace qel {

namespace {

struct Ipv4Number {
    uint64_t value;
    bool validation_error;
};

// IPv4 number parser. Values beyond 2^32 are clamped: every such value makes the address
// invalid anyway, and clamping keeps long digit strings from overflowing.
std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) {
    constexpr uint64_t CLAMP = uint64_t{1} << 40;
    // 1. If input is the empty string, then return failure.
    if (input.empty()) {
        return std::nullopt;
    }
    // 2-4. A "0x" or "0X" prefix means hexadecimal, a leading "0" octal.
    bool validation_error = false;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        validation_error = true;
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        validation_error = true;
        input.remove_prefix(1);
        radix = 8;
    }
    // 5. If input is the empty string, then return (0, true).
    if (input.empty()) {
        return Ipv4Number{0, true};
    }
    // 6-7. Every code point must be a radix-R digit. Decimal, by far the most common, needs
    // no more than a digit check.
    uint64_t value = 0;
    if (radix == 10) {
        for (char c : input) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = std::min(value * 10 + static_cast<unsigned>(c - '0'), CLAMP);
        }
        return Ipv4Number{value, validation_error};
    }
    for (char c : input) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= radix) {
            return std::nullopt;
        }
        value = std::min(value * radix + digit, CLAMP);
    }
    return Ipv4Number{value, validation_error};
}

// Opaque-host parser.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    // 1. If input contains a forbidden host code point, failure. (They are all ASCII.)
    for (char c : input) {
        if (url::is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    // 2-3 only report validation errors. 4. C0-control percent-encode the input; the input is
    // UTF-8, so encoding each byte above 0x7E encodes each such code point.
    std::string output;
    output.reserve(input.size());
    for (char byte : input) {
        url::append_percent_encoded_byte(output, byte, url::PercentEncodeSet::C0Control);
    }
    return output;
}

}  // namespace

std::optional<Host> Host::parse(std::string_view input, Syntax syntax, std::string_view* failure) {
    auto fail = [failure](std::string_view reason) -> std::optional<Host> {
        if (failure != nullptr) {
            *failure = reason;
        }
        return std::nullopt;
    };
    // 1. If input starts with "[", it must end with "]" and hold an IPv6 address.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            return fail("invalid IPv6 address");
        }
        auto address = url::parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return fail("invalid IPv6 address");
        }
        Host host(HostKind::IPv6);
        host.m_ipv6 = *address;
        return host;
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (syntax == Syntax::Opaque) {
        auto text = parse_opaque_host(input);
        if (!text) {
            return fail("forbidden host code point");
        }
        if (text->empty()) {
            return Host(HostKind::Empty);
        }
        Host host(HostKind::Opaque);
        host.m_text = std::move(*text);
        return host;
    }
    // 4. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding
    // of input (invalid sequences become U+FFFD). An ASCII input without '%' is its own
    // decoding.
    const bool plain = std::all_of(input.begin(), input.end(), [](char c) {
        return c != '%' && static_cast<unsigned char>(c) < 0x80;
    });
    if (plain) {
        return parse_ascii_domain(input, failure);
    }
    // Decoding and encoding again changes only what is not well-formed UTF-8.
    std::string decoded;
    std::string_view domain = input;
    if (domain.find('%') != std::string_view::npos) {
        decoded = url::percent_decode(domain);
        domain = decoded;
    }
    if (!url::is_valid_utf8(domain)) {
        decoded = url::encode_utf8(url::decode_utf8(domain));
        domain = decoded;
    }
    // 5-6. Let asciiDomain be the result of running domain to ASCII; failure is failure.
    auto ascii_domain = url::domain_to_ascii(domain, failure);
    if (!ascii_domain) {
        return std::nullopt;
    }
    // 7-8. asciiDomain is lowercase ASCII that passed the same checks: the ASCII path ends it.
    return parse_ascii_domain(*ascii_domain, failure);
}

std::optional<Host> Host::parse_ascii_domain(std::string_view input, std::string_view* failure) {
    auto fail = [failure](std::string_view reason) -> std::optional<Host> {
        if (failure != nullptr) {
            *failure = reason;
        }
        return std::nullopt;
    };
    // 5-6. Domain to ASCII only lowercases an ASCII domain (see domain_to_ascii), so its
    // checks run on the input as it is, and the one copy made is the lowercase result.
    if (input.empty()) {
        return fail("empty host");
    }
    if (std::any_of(input.begin(), input.end(), [](char c) {
            return url::is_forbidden_domain_code_point(static_cast<unsigned char>(c));
        })) {
        return fail("forbidden domain code point");
    }
    // 7. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
    // Neither cares for ASCII case.
    if (url::ends_in_a_number(input)) {
        auto address = url::parse_ipv4(input);
        if (!address) {
            return fail("invalid IPv4 address");
        }
        Host host(HostKind::IPv4);
        host.m_ipv4 = *address;
        return host;
    }
    // 8. Return asciiDomain.
    Host host(HostKind::Domain);
    host.m_text.resize(input.size());
    std::transform(input.begin(), input.end(), host.m_text.begin(), [](char c) {
        return static_cast<char>(url::ascii_lower(static_cast<unsigned char>(c)));
    });
    return host;
}

std::string Host::serialize() const {
    switch (m_kind) {
        case HostKind::IPv4:
            return url::serialize_ipv4(m_ipv4);
        case HostKind::IPv6:
            return "[" + url::serialize_ipv6(m_ipv6) + "]";
        case HostKind::Domain:
        case HostKind::Opaque:
            return m_text;
        case HostKind::None:
        case HostKind::Empty:
            break;
    }
    return {};
}

namespace url {

bool ends_in_a_number(std::string_view input) {
    // 1-2. Split on "."; a last item that is empty is dropped, unless it is the only one.
    if (input.empty()) {
        return false;
    }
    if (input.back() == '.') {
        input.remove_suffix(1);
    }
    // 3. Let last be the last item.
    const size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // 4. Only ASCII digits make a number.
    if (!last.empty() &&
        std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
    }
    // 5. If parsing last as an IPv4 number does not return failure, then return true.
    return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
    // 1-2. Split on "."; one trailing dot is allowed (a validation error only).
    if (input.size() > 1 && input.back() == '.') {
        input.remove_suffix(1);
    }
    // 3-5. At most four parts, each an IPv4 number.
    std::array<uint64_t, 4> numbers{};
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = start;
        while (dot < input.size() && input[dot] != '.') {
            ++dot;
        }
        if (count == numbers.size()) {
            return std::nullopt;
        }
        auto result = parse_ipv4_number(input.substr(start, dot - start));
        if (!result) {
            return std::nullopt;
        }
        numbers[count++] = result->value;
        if (dot == input.size()) {
            break;
        }
        start = dot + 1;
    }
    // 7. If any but the last item in numbers is greater than 255, then return failure.
    for (size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // 8. If the last item is greater than or equal to 256^(5 - numbers's size), failure.
    if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) {
        return std::nullopt;
    }
    // 9-11. The last number fills the remaining low bytes; the others are single bytes.
    uint64_t ipv4 = numbers[count - 1];
    for (size_t counter = 0; counter + 1 < count; ++counter) {
        ipv4 += numbers[counter] << (8 * (3 - counter));
    }
    return static_cast<uint32_t>(ipv4);
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<uint16_t, 8> address{};
    size_t piece_index = 0;
    std::optional<size_t> compress;
    size_t pointer = 0;
    auto c = [&]() -> char32_t {
        return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : END_OF_INPUT;
    };
    auto hex_digit_value = [](char32_t d) -> unsigned {
        return is_ascii_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10;
    };

    // 5. A leading "::" starts with compression.
    if (c() == ':') {
        if (input.substr(pointer + 1, 1) != ":") {
            return std::nullopt;
        }
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    // 6. While c is not the EOF code point:
    while (c() != END_OF_INPUT) {
        // 6.1. If pieceIndex is 8, then return failure.
        if (piece_index == 8) {
            return std::nullopt;
        }
        // 6.2. A second ':' marks the compression; only one is allowed.
        if (c() == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        // 6.3-6.4. Up to four hex digits make one piece.
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(c())) {
            value = value * 0x10 + hex_digit_value(c());
            ++pointer;
            ++length;
        }
        // 6.5. A '.' means the digits were the start of an embedded IPv4 address.
        if (c() == '.') {
            if (length == 0) {
                return std::nullopt;
            }
            pointer -= length;
            if (piece_index > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (c() != END_OF_INPUT) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(c())) {
                    return std::nullopt;
                }
                while (is_ascii_digit(c())) {
                    const unsigned number = c() - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        // 6.6. A ':' ends the piece, and may not end the input.
        if (c() == ':') {
            ++pointer;
            if (c() == END_OF_INPUT) {
                return std::nullopt;
            }
        } else if (c() != END_OF_INPUT) {
            // 6.7. Anything else is failure.
            return std::nullopt;
        }
        // 6.8-6.9.
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    // 7. Move the pieces after the compression to the end.
    if (compress) {
        size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // 8. Without compression there must be exactly eight pieces.
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv4(uint32_t address) {
    std::string output;
    for (int shift = 24; shift >= 0; shift -= 8) {
        output += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) {
            output += '.';
        }
    }
    return output;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
    // 2. compress is the first longest run of two or more zero pieces.
    std::optional<size_t> compress;
    size_t longest = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < 8 && address[end] == 0) {
            ++end;
        }
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string output;
    bool ignore0 = false;
    for (size_t piece_index = 0; piece_index < 8; ++piece_index) {
        if (ignore0 && address[piece_index] == 0) {
            continue;
        }
        ignore0 = false;
        if (compress == piece_index) {
            output += piece_index == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // The piece as the shortest lowercase hexadecimal number.
        const uint16_t piece = address[piece_index];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                output += HEX[digit];
                started = true;
            }
        }
        if (piece_index != 7) {
            output += ':';
        }
    }
    return output;
}

}  // namespace url
}  // namespace qel
