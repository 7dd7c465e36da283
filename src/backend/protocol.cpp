#include "backend/protocol.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "url/url.h"

namespace qel::backend {

namespace {

constexpr std::string_view READY_TOKEN = "QEL_READY ";
constexpr std::string_view FOCUS_TOKEN = "QEL_FOCUS";
constexpr std::string_view INSTALL_TOKEN = "QEL_UPDATE_INSTALL";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> WHITE_SPACE = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t c) {
    return std::find(WHITE_SPACE.begin(), WHITE_SPACE.end(), c) != WHITE_SPACE.end();
}

unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// The length of the well-formed UTF-8 sequence at i, or 0 with `bad` set to the length of the
// maximal subpart to replace by one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    unsigned char b0 = byte_at(s, i);
    if (b0 < 0x80) {
        return 1;
    }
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
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char b = byte_at(s, i + k);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// Decodes the well-formed sequence of length n at i.
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
    char32_t c = n == 1 ? byte_at(s, i) : byte_at(s, i) & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        c = (c << 6) | (byte_at(s, i + k) & 0x3F);
    }
    return c;
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    std::size_t i = 0, copied = 0;
    while (i < bytes.size()) {
        // Plain ASCII eight bytes at a time: the common case of diagnostic output.
        if (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (byte_at(bytes, i) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t n = sequence_length(bytes, i, bad);
        if (n > 0) {
            i += n;
            continue;
        }
        out.append(bytes.substr(copied, i - copied));
        out.append(REPLACEMENT);
        i += bad;
        copied = i;
    }
    out.append(bytes.substr(copied));
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    append_utf8_lossy(out, bytes);
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    // Leading: decode forwards.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t bad = 0;
        std::size_t n = sequence_length(text, start, bad);
        if (n == 0 || !is_white_space(code_point(text, start, n))) {
            break;
        }
        start += n;
    }
    // Trailing: step back to each sequence's first byte.
    std::size_t end = text.size();
    while (end > start) {
        std::size_t first = end - 1;
        while (first > start && (byte_at(text, first) & 0xC0) == 0x80 && end - first < 4) {
            --first;
        }
        std::size_t bad = 0;
        std::size_t n = sequence_length(text, first, bad);
        if (n != end - first || !is_white_space(code_point(text, first, n))) {
            break;
        }
        end = first;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

Command parse_command(std::string_view line) {
    if (line.size() >= READY_TOKEN.size() && line.starts_with(READY_TOKEN)) {
        std::string_view rest = trim_white_space(line.substr(READY_TOKEN.size()));
        if (auto url = Url::parse(rest)) {
            return Ready{url->href()};
        }
        return NoCommand{};
    }
    std::string_view trimmed = trim_white_space(line);
    if (trimmed == FOCUS_TOKEN) {
        return Focus{};
    }
    if (trimmed == INSTALL_TOKEN) {
        return UpdateInstall{};
    }
    return NoCommand{};
}

std::vector<Command> parse_output(std::string_view bytes) {
    std::string text = decode_utf8_lossy(bytes);
    std::vector<Command> commands;
    for (std::string_view line : split_lines(text)) {
        commands.push_back(parse_command(line));
    }
    return commands;
}

std::string update_failed_notice(std::string_view reason) {
    std::string notice = "update-failed ";
    notice.append(reason);
    std::replace_if(
        notice.begin(), notice.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return notice;
}

}  // namespace qel::backend
