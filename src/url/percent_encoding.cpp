/*
 * Converts text between UTF-8, code points and percent-encoded form. The percent-encode sets are
 * written once as readable rules and turned at compile time into a table of bits by byte, which
 * the encoding functions then consult. Encoders append to the caller's string, so pieces of a URL
 * can be built up in one buffer, while decoders return a new string. Decoding UTF-8 and checking
 * it are two separate loops that must accept the same byte ranges. Apart from the constant tables
 * there is no shared state, and the functions may be called in any order.
 */
#include "url/percent_encoding.h"

#include <array>
#include <cstdint>

namespace qel::url {

namespace {

// Set membership by the definitions, for building the table below.
constexpr bool defined_in_set(unsigned c, PercentEncodeSet set) {
    // C0 control percent-encode set: C0 controls and everything above U+007E.
    if (c < 0x20 || c > 0x7E) {
        // This applies to every set, so the cases below only need to list printable ASCII
        // characters.
        return true;
    }
    switch (set) {
        case PercentEncodeSet::C0Control:
            return false;
        case PercentEncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case PercentEncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case PercentEncodeSet::SpecialQuery:
            // Sets that extend another one call back with the smaller set, so a character added to
            // Query also reaches SpecialQuery, Path, Userinfo, Component and FormUrlencoded.
            // Fragment stands apart and is not affected.
            return defined_in_set(c, PercentEncodeSet::Query) || c == '\'';
        case PercentEncodeSet::Path:
            return defined_in_set(c, PercentEncodeSet::Query) || c == '?' || c == '^' || c == '`' ||
                   c == '{' || c == '}';
        case PercentEncodeSet::Userinfo:
            // The range from '[' to '^' also takes in the backslash and ']'; '^' is already in the
            // path set.
            return defined_in_set(c, PercentEncodeSet::Path) || c == '/' || c == ':' || c == ';' ||
                   c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
        case PercentEncodeSet::Component:
            return defined_in_set(c, PercentEncodeSet::Userinfo) || (c >= '$' && c <= '&') ||
                   c == '+' || c == ',';
        case PercentEncodeSet::FormUrlencoded:
            return defined_in_set(c, PercentEncodeSet::Component) || c == '!' ||
                   (c >= '\'' && c <= ')') || c == '~';
    }
    // Reached only by a value that is none of the enumerators; each case above returns.
    return true;
}

// The enumerator's value is the bit position, so Userinfo, with value 5, gives 0x20. The result
// holds eight bits: a ninth set would need a wider type here and in the table.
constexpr uint8_t set_bit(PercentEncodeSet set) {
    return static_cast<uint8_t>(1U << static_cast<unsigned>(set));
}

// For each byte, one bit per set (there are eight) that holds it: one load answers any set.
constexpr std::array<uint8_t, 256> SET_TABLE = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        // Relies on the enumerators counting up from 0 without gaps and on FormUrlencoded being
        // the last. As an example, '/' is in Userinfo, Component and FormUrlencoded, so its entry
        // becomes 0x20 | 0x40 | 0x80 = 0xE0.
        for (unsigned set = 0; set <= static_cast<unsigned>(PercentEncodeSet::FormUrlencoded);
             ++set) {
            if (defined_in_set(c, static_cast<PercentEncodeSet>(set))) {
                table[c] |= set_bit(static_cast<PercentEncodeSet>(set));
            }
        }
    }
    return table;
}();

bool byte_in_set(unsigned char byte, PercentEncodeSet set) {
    return (SET_TABLE[byte] & set_bit(set)) != 0;
}

// The high four bits pick the first digit and the low four the second: 0xAF gives "%AF". The array
// has no terminating zero, hence the explicit length of 3.
void append_encoded_byte(std::string& out, unsigned char byte) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const char encoded[3] = {'%', HEX[byte >> 4], HEX[byte & 0x0F]};
    out.append(encoded, 3);
}

}  // namespace

bool in_percent_encode_set(char32_t c, PercentEncodeSet set) {
    // The comparison must come before the cast, which keeps only the low eight bits: U+0141 would
    // otherwise be looked up as 0x41, the letter 'A'.
    return c > 0x7E || byte_in_set(static_cast<unsigned char>(c), set);
}

// The size of c picks one to four bytes. The lead byte takes the top bits and each following byte
// six more: U+20AC becomes 0xE2 0x82 0xAC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_percent_encoded_byte(std::string& out, char byte, PercentEncodeSet set) {
    const auto value = static_cast<unsigned char>(byte);
    if (byte_in_set(value, set)) {
        append_encoded_byte(out, value);
    } else {
        out += byte;
    }
}

void append_percent_encoded(std::string& out, char32_t c, PercentEncodeSet set) {
    if (!in_percent_encode_set(c, set)) {
        // A code point outside the set is at most 0x7E, so it is a single byte of UTF-8.
        out += static_cast<char>(c);
        return;
    }
    // From here every byte is encoded without another look at the set: c is either one ASCII
    // character in the set or a longer sequence, whose bytes are all 0x80 or more. U+00E9 becomes
    // 0xC3 0xA9 and is appended as "%C3%A9".
    char bytes[4];
    size_t length = 0;
    if (c < 0x80) {
        bytes[length++] = static_cast<char>(c);
    } else if (c < 0x800) {
        bytes[length++] = static_cast<char>(0xC0 | (c >> 6));
        bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[length++] = static_cast<char>(0xE0 | (c >> 12));
        bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes[length++] = static_cast<char>(0xF0 | (c >> 18));
        bytes[length++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    for (size_t i = 0; i < length; ++i) {
        append_encoded_byte(out, static_cast<unsigned char>(bytes[i]));
    }
}

// kept is the start of the run not yet copied. With the Query set, "a b" appends "a" and "%20" at
// the space, moves kept to 2, and leaves "b" for the final append. The view must not point into
// out, whose buffer may move as it grows.
void append_percent_encoded(std::string& out, std::string_view utf8, PercentEncodeSet set) {
    // Bytes that stay as they are go in runs, not one by one.
    size_t kept = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte_in_set(byte, set)) {
            out.append(utf8.data() + kept, i - kept);
            append_encoded_byte(out, byte);
            kept = i + 1;
        }
    }
    // Copies the run after the last encoded byte, or the whole input when nothing was encoded.
    out.append(utf8.data() + kept, utf8.size() - kept);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Setting bit 0x20 turns 'A' to 'F' into lower case, so one range covers both cases.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        return (c | 0x20) - 'a' + 10;
    }
    // A negative result marks a character that is no hex digit, since 0 is a valid digit value.
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view input) {
    std::string output;
    output.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        // The length test comes first, so neither digit is read past the end; a cut-off "%4" is
        // copied as it stands.
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
            hex_value(input[i + 2]) >= 0) {
            output += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            // Skips the two digits, with the loop stepping over the '%'. Decoded output is not
            // scanned again: "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            output += input[i];
        }
    }
    return output;
}

std::u32string decode_utf8(std::string_view bytes) {
    // Never more code points than bytes: write into a buffer of that size, then trim it.
    std::u32string output(bytes.size(), U'\0');
    size_t length = 0;
    char32_t code_point = 0;
    int bytes_needed = 0;
    int bytes_seen = 0;
    // The range allowed for the next continuation byte. Some lead bytes narrow it, and it returns
    // to 0x80 to 0xBF after one byte.
    unsigned lower_boundary = 0x80;
    unsigned upper_boundary = 0xBF;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (bytes_needed == 0) {
            if (byte <= 0x7F) {
                output[length++] = static_cast<char32_t>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                bytes_needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // After 0xE0 a byte below 0xA0 would spell a code point under U+0800, which has a
                // shorter form; after 0xED a byte above 0x9F would spell a surrogate.
                if (byte == 0xE0) {
                    lower_boundary = 0xA0;
                }
                if (byte == 0xED) {
                    upper_boundary = 0x9F;
                }
                bytes_needed = 2;
                code_point = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                // The same for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at
                // most 0x8F to stay within U+10FFFF.
                if (byte == 0xF0) {
                    lower_boundary = 0x90;
                }
                if (byte == 0xF4) {
                    upper_boundary = 0x8F;
                }
                bytes_needed = 3;
                code_point = byte & 0x07;
            } else {
                output[length++] = U'\uFFFD';
            }
            continue;
        }
        if (byte < lower_boundary || byte > upper_boundary) {
            // The sequence ends early: emit a replacement and look at this byte again.
            code_point = 0;
            bytes_needed = 0;
            bytes_seen = 0;
            lower_boundary = 0x80;
            upper_boundary = 0xBF;
            output[length++] = U'\uFFFD';
            // Undone by the loop's increment, so the byte is read again as a possible lead byte:
            // 0xE2 0x82 0x41 gives U+FFFD and then 'A'. It cannot repeat forever, as bytes_needed
            // is now 0, and i is at least 1 here because a lead byte came before.
            --i;
            continue;
        }
        lower_boundary = 0x80;
        upper_boundary = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
        if (++bytes_seen == bytes_needed) {
            output[length++] = code_point;
            code_point = 0;
            bytes_needed = 0;
            bytes_seen = 0;
        }
    }
    // Input that stops inside a sequence gives one U+FFFD for the whole unfinished part.
    if (bytes_needed != 0) {
        output[length++] = U'\uFFFD';
    }
    output.resize(length);
    return output;
}

bool is_valid_utf8(std::string_view bytes) {
    // The same ranges as decode_utf8 takes: no overlong forms, surrogates or code points above
    // U+10FFFF.
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (byte <= 0x7F) {
            ++i;
            continue;
        }
        size_t needed;
        unsigned lower = 0x80;
        unsigned upper = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed = 2;
            lower = byte == 0xE0 ? 0xA0 : 0x80;
            upper = byte == 0xED ? 0x9F : 0xBF;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed = 3;
            lower = byte == 0xF0 ? 0x90 : 0x80;
            upper = byte == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The lead byte and its continuation bytes need needed + 1 bytes, so the loop below stays
        // within the input.
        if (bytes.size() - i <= needed) {
            return false;
        }
        // The first continuation byte has the narrowed range, the others the full one.
        for (size_t k = 1; k <= needed; ++k) {
            const unsigned next = static_cast<unsigned char>(bytes[i + k]);
            if (next < lower || next > upper) {
                return false;
            }
            lower = 0x80;
            upper = 0xBF;
        }
        i += needed + 1;
    }
    return true;
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string output;
    // One byte per code point is exact for ASCII; other text makes the string grow.
    output.reserve(code_points.size());
    for (char32_t c : code_points) {
        append_utf8(output, c);
    }
    return output;
}

}  // namespace qel::url
