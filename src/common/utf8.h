#pragma once
// UTF-8 decoding that never fails: bytes that are not well-formed UTF-8 become U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::utf8 {

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The well-formed sequence at `i` of `s`: its length and code point. A length of 0 means the
// bytes there are ill-formed, and `bad` is the length of the maximal subpart that one U+FFFD
// replaces.
struct Sequence {
    std::size_t length = 0;
    char32_t code_point = 0;
    std::size_t bad = 0;
};
Sequence sequence_at(std::string_view s, std::size_t i);

// Any thread. Whether all of `bytes` is well-formed UTF-8.
bool is_well_formed(std::string_view bytes);

// Any thread. Appends `bytes` to `out`, each maximal ill-formed subpart replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);
std::string decode_lossy(std::string_view bytes);

}  // namespace qel::utf8
