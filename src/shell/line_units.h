#pragma once
// Line units: how a child's output stream is cut into the pieces the shell hands on. A unit is
// the bytes up to and including the first LF in what has been read, else up to and including
// the first CR; at end of file the last piece unchanged. A run of MAX_LINE_UNIT bytes without
// either is cut into pieces of at most that size at character boundaries, so that a stream
// without line breaks cannot grow memory.
//
// Both types here are plain state for one owner at a time; any thread may own one.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::shell {

// Longest line unit delivered in one event; longer runs without a line break are split.
inline constexpr std::size_t MAX_LINE_UNIT = 1 << 20;

// Gathers a stream into blocks of whole line units. Each read lands straight in the buffer that
// is handed on, and the units' ends are found with one memchr per line break; lines are never
// copied one by one.
class LineBlocks {
public:
    // Reads once through `read(char* into, std::size_t room)`, which has the contract of
    // ::read (a count, 0 at end of file, -1 on an error), into room for `room` bytes after what
    // is held, and finds the units that completes. Returns what `read` returned.
    template <class Read>
    ssize_t read_from(std::size_t room, Read&& read) {
        const std::size_t held = m_bytes.size();
        ssize_t got = 0;
        m_bytes.resize_and_overwrite(held + room, [&](char* data, std::size_t) {
            got = read(data + held, room);
            return held + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
        });
        if (got > 0) {
            find_units(held);
        }
        return got;
    }

    // The same for bytes in memory.
    void append(std::string_view bytes);

    // End of file: the piece that ends no unit, if any, becomes the last unit.
    void finish();

    // Whether complete units wait to be taken.
    bool has_units() const { return !m_ends.empty(); }

    // Hands the complete units over, replacing what `bytes` and `ends` held: the units one
    // after another in `bytes`, the end of each within it in `ends`. The piece that ends no unit
    // stays for the next read. Units that fill at least half of the buffer leave in the buffer
    // itself, so that the reads of a busy stream are never copied; fewer are copied out, so that
    // no block holds more than about twice its bytes in memory.
    void take(std::string& bytes, std::vector<std::size_t>& ends);

private:
    // Finds the units completed by the bytes from `from` on; those before it, after the last
    // unit, hold neither LF nor CR.
    void find_units(std::size_t from);

    std::string m_bytes;  // the complete units, then the piece that ends none
    std::vector<std::size_t> m_ends;
};

// The same units one at a time, or packed into one string; for tests and the fuzzer.
class LineSplitter {
public:
    // Appends `bytes` and moves every complete unit into `out`.
    void feed(std::string_view bytes, std::vector<std::string>& out);
    // End of file: moves the unterminated rest, if any, into `out`.
    void finish(std::vector<std::string>& out);

    // The same, packed: the units are appended to `units` one after another, and the end
    // offset of each within `units` to `ends`.
    void feed(std::string_view bytes, std::string& units, std::vector<std::size_t>& ends);
    void finish(std::string& units, std::vector<std::size_t>& ends);

private:
    void take(std::string& units, std::vector<std::size_t>& ends);
    void take(std::vector<std::string>& out);

    LineBlocks m_blocks;
    std::string m_block;
    std::vector<std::size_t> m_block_ends;
};

}  // namespace qel::shell
