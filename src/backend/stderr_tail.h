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
    // Appends raw bytes; the tail is then at most the last STDERR_TAIL_BYTES of all bytes.
    void append(std::string_view bytes);
    std::string_view bytes() const;

private:
    // Up to twice the tail, so that dropping the front costs little per line on average.
    std::string m_bytes;
};

}  // namespace qel::backend
