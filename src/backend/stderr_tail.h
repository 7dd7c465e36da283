#pragma once
// The most recent bytes of the backend's standard error, kept raw for backend.log.
// Owned by the watcher; not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::backend {

inline constexpr std::size_t STDERR_TAIL_BYTES = 8192;

class StderrTail {
public:
    // Appends raw bytes and keeps only the last STDERR_TAIL_BYTES.
    void append(std::string_view bytes);
    std::string_view bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

}  // namespace qel::backend
