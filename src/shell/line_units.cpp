#include "shell/line_units.h"

#include <cstring>

namespace qel::shell {

namespace {

// Moves a cut at `cut` back to the start of a UTF-8 sequence that it would split.
std::size_t utf8_safe_cut(std::string_view bytes, std::size_t cut) {
    std::size_t lead = cut;
    while (lead > 0 && cut - lead < 4) {
        --lead;
        if ((static_cast<unsigned char>(bytes[lead]) & 0xC0) != 0x80) {
            break;
        }
    }
    unsigned char b = static_cast<unsigned char>(bytes[lead]);
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return lead > 0 && lead + length > cut ? lead : cut;
}

}  // namespace

// ---- LineBlocks -------------------------------------------------------------------------------

void LineBlocks::find_units(std::size_t from) {
    const char* data = m_bytes.data();
    const std::size_t size = m_bytes.size();
    std::size_t start = m_ends.empty() ? 0 : m_ends.back();
    // Up to the last LF every unit ends at an LF, whatever CRs come before it.
    while (const void* lf = std::memchr(data + from, '\n', size - from)) {
        start = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        m_ends.push_back(start);
        from = start;
    }
    // After it nothing holds an LF, so each CR ends a unit.
    while (const void* cr = std::memchr(data + from, '\r', size - from)) {
        start = static_cast<std::size_t>(static_cast<const char*>(cr) - data) + 1;
        m_ends.push_back(start);
        from = start;
    }
    while (size - start >= MAX_LINE_UNIT) {
        start += utf8_safe_cut(std::string_view(data + start, size - start), MAX_LINE_UNIT);
        m_ends.push_back(start);
    }
}

void LineBlocks::append(std::string_view bytes) {
    read_from(bytes.size(), [&](char* into, std::size_t room) {
        std::memcpy(into, bytes.data(), room);
        return static_cast<ssize_t>(room);
    });
}

void LineBlocks::finish() {
    if (m_bytes.size() > (m_ends.empty() ? 0 : m_ends.back())) {
        m_ends.push_back(m_bytes.size());
    }
}

void LineBlocks::take(std::string& bytes, std::vector<std::size_t>& ends) {
    const std::size_t done = m_ends.empty() ? 0 : m_ends.back();
    if (done >= m_bytes.capacity() / 2) {
        // The buffer itself goes; the piece that ends no unit moves to the storage handed in.
        bytes.assign(m_bytes, done);
        m_bytes.resize(done);
        m_bytes.swap(bytes);
    } else {
        // Mostly room to read into: the few units are copied out and the buffer stays.
        bytes.assign(m_bytes, 0, done);
        m_bytes.erase(0, done);
    }
    ends.swap(m_ends);
    m_ends.clear();
}

// ---- LineSplitter -----------------------------------------------------------------------------

void LineSplitter::take(std::string& units, std::vector<std::size_t>& ends) {
    if (!m_blocks.has_units()) {
        return;
    }
    m_blocks.take(m_block, m_block_ends);
    const std::size_t base = units.size();
    units.append(m_block);
    for (std::size_t end : m_block_ends) {
        ends.push_back(base + end);
    }
}

void LineSplitter::feed(std::string_view bytes, std::string& units,
                        std::vector<std::size_t>& ends) {
    m_blocks.append(bytes);
    take(units, ends);
}

void LineSplitter::finish(std::string& units, std::vector<std::size_t>& ends) {
    m_blocks.finish();
    take(units, ends);
}

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
    m_blocks.append(bytes);
    take(out);
}

void LineSplitter::finish(std::vector<std::string>& out) {
    m_blocks.finish();
    take(out);
}

void LineSplitter::take(std::vector<std::string>& out) {
    std::string units;
    std::vector<std::size_t> ends;
    take(units, ends);
    std::size_t begin = 0;
    for (std::size_t end : ends) {
        out.emplace_back(units, begin, end - begin);
        begin = end;
    }
}

}  // namespace qel::shell
