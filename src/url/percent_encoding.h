#pragma once

#include <string>
#include <string_view>

namespace qel::url {

// Text helpers of the URL parser. All are pure functions; any thread may call them.

// The percent-encode sets of the URL Standard. Fragment and query build on the C0 control set,
// special-query and path on query, userinfo on path, component on userinfo, and the
// application/x-www-form-urlencoded set on component.
enum class PercentEncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// The code point end-of-input marker used by the parser; it is never a Unicode scalar value.
inline constexpr char32_t END_OF_INPUT = 0x110000;

// Whether the code point c is in the given percent-encode set.
bool in_percent_encode_set(char32_t c, PercentEncodeSet set);

// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);

// UTF-8 percent-encodes c with the given set and appends the result.
void append_percent_encoded(std::string& out, char32_t c, PercentEncodeSet set);

// UTF-8 percent-encodes text that is already UTF-8 with the given set and appends the result:
// byte by byte, which, as every byte above 0x7E is encoded, is the same as code point by code
// point.
void append_percent_encoded(std::string& out, std::string_view utf8, PercentEncodeSet set);

// Percent-encodes one byte of UTF-8 with the given set: every byte above 0x7E is encoded, so
// encoding the bytes of a code point one by one is the same as encoding the code point.
void append_percent_encoded_byte(std::string& out, char byte, PercentEncodeSet set);

// Percent-decodes bytes: "%XY" with two hex digits becomes the byte 0xXY, anything else stays.
std::string percent_decode(std::string_view input);

// Decodes UTF-8 to code points, replacing each maximal invalid subsequence with U+FFFD, as the
// Encoding Standard's UTF-8 decoder does.
std::u32string decode_utf8(std::string_view bytes);

// Whether bytes are well-formed UTF-8: whether decode_utf8 replaces nothing in them.
bool is_valid_utf8(std::string_view bytes);

// Encodes code points as UTF-8.
std::string encode_utf8(std::u32string_view code_points);

inline bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
inline bool is_ascii_alpha(char32_t c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_alphanumeric(char32_t c) {
    return is_ascii_digit(c) || is_ascii_alpha(c);
}
inline bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char32_t ascii_lower(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
}

}  // namespace qel::url
