#pragma once
// File descriptors for the whole program: one owner type and one whole-buffer write. Plain
// POSIX, no GTK or GLib, so that the update bundle code and the swap helper use them too.

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

namespace qel::shell {

// A deadline for write_all that has always passed: a full non-blocking descriptor fails at
// once rather than holding up the writer (a diagnostic is not worth waiting for).
inline constexpr std::chrono::steady_clock::time_point NO_WAIT{};

// An owned file descriptor, closed exactly once: when its owner goes, is reset or is assigned
// another. Move-only; a moved-from owner holds none (-1).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    // Any thread. The descriptor, or -1 when none is held.
    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // Any thread. Gives the descriptor up without closing it.
    int release() noexcept;
    // Any thread. Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) noexcept;

private:
    int m_fd = -1;
};

// Any thread. Writes all of `bytes` to `fd`, going on after short and interrupted writes. A
// socket never raises SIGPIPE: a reader that has gone is an error (EPIPE). On a non-blocking
// descriptor it waits for room, until `deadline` when one is given; passing it is
// std::errc::timed_out (with NO_WAIT at once). Any other error is the errno value of the call
// that failed; what was written before it stays written.
std::expected<void, std::error_code> write_all(
    int fd, std::string_view bytes,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace qel::shell
