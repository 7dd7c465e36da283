/*
 * Checks and repairs UTF-8 text. sequence_at alone decides what is well-formed: is_well_formed
 * stops at its first refusal, while append_lossy copies good runs whole and puts one replacement
 * in place of each refused part. Both loops jump ahead with skip_ascii and must then handle the
 * byte it stops at, which may still be ASCII.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace qel::utf8 {

namespace {

unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// Steps over plain ASCII from `i`, 32 and then 8 bytes at a time: the common case of
// diagnostic output. Stops at a non-ASCII byte or up to seven bytes before one.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
    // ASCII bytes have a clear top bit, so one AND tests eight bytes at once, whatever the byte
    // order.
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
    while (i + 32 <= s.size()) {
        std::uint64_t words[4];
        // memcpy allows the read at any alignment.
        std::memcpy(words, s.data() + i, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) != 0) {
            break;
        }
        i += 32;
    }
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & HIGH_BITS) != 0) {
            break;
        }
        i += 8;
    }
    return i;
}

}  // namespace

// `i` must lie inside `s`: the first byte is read without a check.
Sequence sequence_at(std::string_view s, std::size_t i) {
    unsigned char b0 = byte_at(s, i);
    if (b0 < 0x80) {
        return {.length = 1, .code_point = b0};
    }
    // The number of continuation bytes, and the range allowed for the first of them, which
    // excludes overlong forms, surrogates and code points above U+10FFFF.
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 upwards cannot start a sequence, so just this byte is
        // replaced.
        return {.bad = 1};
    }
    // Keeps the lead byte's payload bits. For E2 82 AC, `need` is 2, the mask is 0xFF >> 4 = 0x0F
    // and `c` starts as 2; the next bytes make it 0x82, then 0x20AC.
    char32_t c = b0 & (0xFF >> (need + 2));
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            return {.bad = k};
        }
        unsigned char b = byte_at(s, i + k);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The offending byte is not counted, so that it is read afresh: E2 82 41 gives bad =
            // 2, and 41 survives as "A".
            return {.bad = k};
        }
        c = (c << 6) | (b & 0x3F);
    }
    return {.length = need + 1, .code_point = c};
}

void append_lossy(std::string& out, std::string_view bytes) {
    std::size_t i = 0, copied = 0;
    while ((i = skip_ascii(bytes, i)) < bytes.size()) {
        if (byte_at(bytes, i) < 0x80) {
            ++i;
            continue;
        }
        Sequence sequence = sequence_at(bytes, i);
        if (sequence.length > 0) {
            i += sequence.length;
            continue;
        }
        // The bytes from `copied` up to `i` are well-formed and not yet in `out`, so they go in
        // before the replacement.
        out.append(bytes.substr(copied, i - copied));
        out.append(REPLACEMENT_CHARACTER);
        i += sequence.bad;
        copied = i;
    }
    out.append(bytes.substr(copied));
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    append_lossy(out, bytes);
    return out;
}

bool is_well_formed(std::string_view bytes) {
    for (std::size_t i = 0; (i = skip_ascii(bytes, i)) < bytes.size();) {
        const Sequence sequence = sequence_at(bytes, i);
        if (sequence.length == 0) {
            return false;
        }
        // ASCII left over by skip_ascii passes here too, as a sequence of length 1.
        i += sequence.length;
    }
    return true;
}

}  // namespace qel::utf8
