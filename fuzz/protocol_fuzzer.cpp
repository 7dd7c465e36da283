// The backend's standard output as the shell reads it: arbitrary bytes, delivered in reads of
// a size chosen by the input, cut into line units, decoded and parsed as protocol lines.
//
// Input: byte 0 chooses the read size (1 to 64 bytes); the rest is the stream. Cutting runs
// longer than MAX_LINE_UNIT is left to the unit tests: a stream of a megabyte costs a hundred
// times the runs of a short one here.
//
// Properties: the units put together give the stream back, an LF only ever ends a unit, and
// they are the units of the plain rule (first LF, else first CR) applied read by read; the
// blocks a reader takes after each read hold those units, and every form of the splitter
// agrees; decoding gives well-formed UTF-8, leaves well-formed input unchanged, and gives the
// same text for a block as for its units one by one; each unit carries exactly one command;
// trimming is idempotent; a ready line's URL is a serialized URL; a failure notice is one line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/protocol.h"
#include "common/lines.h"
#include "common/utf8.h"
#include "shell/line_units.h"
#include "update/task/install_update.h"
#include "url/url.h"

namespace {

using qel::shell::LineSplitter;

[[noreturn]] void fail(const char* what, std::string_view bytes) {
    std::fprintf(stderr, "%s for the %zu bytes <%.*s>\n", what, bytes.size(),
                 static_cast<int>(std::min<std::size_t>(bytes.size(), 512)), bytes.data());
    std::abort();
}

// The unit rule written plainly, as a reference: after each read, the buffer's units up to its
// first LF, else its first CR, one at a time.
std::vector<std::string> reference_units(std::string_view stream, std::size_t read_size) {
    std::vector<std::string> units;
    std::string buffer;
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
        buffer += stream.substr(at, read_size);
        for (;;) {
            std::size_t end = buffer.find('\n');
            if (end == std::string::npos) {
                end = buffer.find('\r');
            }
            if (end == std::string::npos) {
                break;
            }
            units.push_back(buffer.substr(0, end + 1));
            buffer.erase(0, end + 1);
        }
    }
    if (!buffer.empty()) {
        units.push_back(buffer);
    }
    return units;
}

// The blocks a reader hands on: a read straight into the held buffer, a block taken after each,
// the storage of the block before passed back in. Returns the units of all blocks.
std::vector<std::string> block_units(std::string_view stream, std::size_t read_size) {
    qel::shell::LineBlocks blocks;
    std::vector<std::string> units;
    std::string block;
    std::vector<std::size_t> ends;
    auto take = [&] {
        if (!blocks.has_units()) {
            return;
        }
        blocks.take(block, ends);
        if (ends.empty() || ends.back() != block.size()) {
            fail("a block that does not end with its last unit", stream);
        }
        std::size_t begin = 0;
        for (std::size_t end : ends) {
            units.push_back(block.substr(begin, end - begin));
            begin = end;
        }
        // The watcher decodes and mirrors a block at once.
        std::string one_by_one;
        for (std::size_t i = units.size() - ends.size(); i < units.size(); ++i) {
            one_by_one += qel::utf8::decode_lossy(units[i]);
        }
        if (qel::utf8::decode_lossy(block) != one_by_one) {
            fail("a block decodes other than its units", stream);
        }
    };
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
        const std::string_view read = stream.substr(at, read_size);
        // A read that fills only part of the room it is given.
        blocks.read_from(read.size() + 7, [&](char* into, std::size_t) {
            std::copy(read.begin(), read.end(), into);
            return static_cast<ssize_t>(read.size());
        });
        take();
    }
    blocks.finish();
    take();
    return units;
}

std::vector<std::string> split_into_units(std::string_view stream, std::size_t read_size) {
    LineSplitter splitter;
    LineSplitter packed_splitter;
    std::vector<std::string> units;
    std::string packed;
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
        const std::string_view read = stream.substr(at, read_size);
        splitter.feed(read, units);
        packed_splitter.feed(read, packed, ends);
    }
    splitter.finish(units);
    packed_splitter.finish(packed, ends);

    if (ends.size() != units.size() || packed != stream) {
        fail("the packed splitter gave other units", stream);
    }
    if (units != reference_units(stream, read_size)) {
        fail("units other than the plain rule's", stream);
    }
    if (units != block_units(stream, read_size)) {
        fail("the blocks hold other units", stream);
    }
    std::size_t begin = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::string& unit = units[i];
        if (stream.substr(begin, unit.size()) != unit || ends[i] != begin + unit.size()) {
            fail("the units do not give the stream back", stream);
        }
        if (unit.empty()) {
            fail("an empty unit", stream);
        }
        const std::size_t lf = unit.find('\n');
        if (lf != std::string::npos && lf + 1 != unit.size()) {
            fail("an LF inside a unit", stream);
        }
        begin += unit.size();
    }
    if (begin != stream.size()) {
        fail("the units do not give the whole stream back", stream);
    }
    return units;
}

void check_decoding(std::string_view bytes) {
    const std::string text = qel::utf8::decode_lossy(bytes);
    if (!qel::utf8::is_well_formed(text)) {
        fail("decoding gave ill-formed UTF-8", bytes);
    }
    if (qel::utf8::is_well_formed(bytes) && text != bytes) {
        fail("decoding changed well-formed UTF-8", bytes);
    }
}

void check_protocol(std::string_view unit) {
    const std::vector<qel::backend::Command> commands = qel::backend::parse_output(unit);
    if (commands.size() != 1) {
        fail("a unit did not carry exactly one command", unit);
    }
    if (const auto* ready = std::get_if<qel::backend::Ready>(&commands[0])) {
        const auto url = qel::Url::parse(ready->url);
        if (!url || url->href() != ready->url) {
            fail("a ready line whose URL is not a serialized URL", unit);
        }
    }
    const std::string text = qel::utf8::decode_lossy(unit);
    const std::string_view trimmed = qel::backend::trim_white_space(text);
    if (qel::backend::trim_white_space(trimmed) != trimmed) {
        fail("trimming twice trimmed more", unit);
    }
    const std::string notice = qel::update::update_failed_notice(text);
    if (notice.find_first_of("\r\n") != std::string::npos) {
        fail("a failure notice of more than one line", unit);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t read_size = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    check_decoding(input);
    for (const std::string& unit : split_into_units(input, read_size)) {
        check_protocol(unit);
    }
    // The whole stream as one output event, as a test or a single read would hand it over.
    if (qel::backend::parse_output(input).size() !=
        qel::split_lines(qel::utf8::decode_lossy(input)).size()) {
        fail("a command count that differs from the line count", input);
    }
    return 0;
}
