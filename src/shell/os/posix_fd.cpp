#include "shell/os/posix_fd.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qel::shell {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    reset();
}

int UniqueFd::release() noexcept {
    return std::exchange(m_fd, -1);
}

void UniqueFd::reset(int fd) noexcept {
    // close() is not retried after EINTR: on Linux the descriptor is gone either way, and a
    // second close could hit a descriptor another thread has just opened.
    if (int old = std::exchange(m_fd, fd); old >= 0 && old != fd) {
        ::close(old);
    }
}

std::expected<void, std::error_code> write_all(
    int fd, std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto failure = [](int error) {
        return std::unexpected(std::error_code(error, std::system_category()));
    };
    // send() with MSG_NOSIGNAL spares a socket's writer the signal; anything else says
    // ENOTSOCK to it once and is written with write() from then on.
    bool socket = true;
    while (!bytes.empty()) {
        const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return failure(EIO);  // no progress and no reason: not worth spinning on
        }
        const int error = errno;
        if (error == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return failure(error);
        }
        // Non-blocking and full: wait until the reader makes room, or the deadline passes.
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::unexpected(std::make_error_code(std::errc::timed_out));
            }
            timeout = static_cast<int>(left.count());
        }
        pollfd entry{fd, POLLOUT, 0};
        ::poll(&entry, 1, timeout);
    }
    return {};
}

}  // namespace qel::shell
