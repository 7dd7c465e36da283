/*
 * Turns raw backend output into commands. parse_output decodes the bytes first, so that splitting,
 * trimming and matching work on well-formed text, then gives each line to parse_command. A line
 * that matches no form still yields a NoCommand, so results and lines correspond one to one. No
 * state is kept between calls.
 */
#include "backend/protocol.h"

#include <algorithm>
#include <array>

#include "common/lines.h"
#include "common/utf8.h"
#include "url/url.h"

namespace qel::backend {

namespace {

// The space belongs to the token, and the match is made on the untrimmed line: an indented ready
// line is no ready command, while the other tokens may have white space around them.
constexpr std::string_view READY_TOKEN = "QEL_READY ";
constexpr std::string_view FOCUS_TOKEN = "QEL_FOCUS";
constexpr std::string_view INSTALL_TOKEN = "QEL_UPDATE_INSTALL";
constexpr std::string_view CHECK_TOKEN = "QEL_UPDATE_CHECK";
constexpr std::string_view CHANNEL_TOKEN = "QEL_UPDATE_CHANNEL";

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

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    // Leading: decode forwards.
    std::size_t start = 0;
    while (start < text.size()) {
        utf8::Sequence sequence = utf8::sequence_at(text, start);
        if (sequence.length == 0 || !is_white_space(sequence.code_point)) {
            break;
        }
        start += sequence.length;
    }
    // Trailing: step back to each sequence's first byte.
    std::size_t end = text.size();
    while (end > start) {
        std::size_t first = end - 1;
        // A UTF-8 sequence has at most four bytes, which bounds the step back. For "a" and U+00A0
        // (C2 A0), `first` moves from A0 to C2, the length 2 equals end - first, and `end` drops
        // to 1.
        while (first > start && (byte_at(text, first) & 0xC0) == 0x80 && end - first < 4) {
            --first;
        }
        utf8::Sequence sequence = utf8::sequence_at(text, first);
        // A length other than the bytes stepped over means ill-formed text, which ends the
        // trimming and is kept.
        if (sequence.length != end - first || !is_white_space(sequence.code_point)) {
            break;
        }
        end = first;
    }
    return text.substr(start, end - start);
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
    if (trimmed == CHECK_TOKEN) {
        return UpdateCheck{};
    }
    // The token, white space, then the name.
    if (trimmed.starts_with(CHANNEL_TOKEN)) {
        std::string_view rest = trimmed.substr(CHANNEL_TOKEN.size());
        std::string_view name = trim_white_space(rest);
        // An equal size means that no white space followed the token, so "QEL_UPDATE_CHANNELbeta"
        // is refused; " beta" (5 bytes) trims to "beta" (4) and passes.
        if (!name.empty() && name.size() < rest.size()) {
            return UpdateChannel{std::string(name)};
        }
    }
    return NoCommand{};
}

std::vector<Command> parse_output(std::string_view bytes) {
    std::string text = utf8::decode_lossy(bytes);
    std::vector<Command> commands;
    // The lines are views into `text`, which must outlive the loop; the commands own their
    // strings.
    for (std::string_view line : split_lines(text)) {
        commands.push_back(parse_command(line));
    }
    return commands;
}

}  // namespace qel::backend
