// The descriptor owner and write_all on real pipes and sockets: a buffer many times a pipe's
// size arrives whole, a full non-blocking pipe gives up at the deadline, a socket whose reader
// has gone is an error and no SIGPIPE.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/os/posix_fd.h"

namespace qel::shell {
namespace {

struct Pair {
    UniqueFd a, b;
};

Pair make_pipe(int flags = 0) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(PosixFd, OwnerClosesOnceAndGivesUpOnRelease) {
    auto [read, write] = make_pipe();
    const int fd = read.get();
    UniqueFd moved = std::move(read);
    EXPECT_EQ(read.get(), -1);
    EXPECT_EQ(moved.get(), fd);
    moved = std::move(write);  // the read end closes here
    EXPECT_FALSE(is_open(fd));

    const int kept = moved.release();
    EXPECT_FALSE(moved.valid());
    moved.reset();
    EXPECT_TRUE(is_open(kept));  // released: not the owner's to close any more
    UniqueFd again(kept);
}

TEST(PosixFd, WholeBufferArrivesThroughShortWrites) {
    for (const int flags : {0, O_NONBLOCK}) {
        SCOPED_TRACE(flags == 0 ? "blocking" : "non-blocking");
        auto [read, write] = make_pipe(flags);
        std::string sent(4 << 20, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i) {
            sent[i] = static_cast<char>(i * 7 + i / 4096);
        }
        std::string received;
        std::thread reader([&, fd = read.get()] {
            char chunk[16384];
            for (;;) {
                pollfd entry{fd, POLLIN, 0};
                ::poll(&entry, 1, -1);
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    return;
                }
                if (n > 0) {
                    received.append(chunk, static_cast<std::size_t>(n));
                }
            }
        });
        const auto written = write_all(write.get(), sent);
        write.reset();
        reader.join();
        EXPECT_TRUE(written.has_value()) << written.error().message();
        EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
    }
}

TEST(PosixFd, FullPipeGivesUpAtTheDeadlineAndGoneReaderIsAnError) {
    auto [read, write] = make_pipe(O_NONBLOCK);
    const std::string more(1 << 20, 'x');  // more than the pipe holds
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = write_all(write.get(), more, start + std::chrono::milliseconds(200));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), std::errc::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    auto at_once = write_all(write.get(), "y", NO_WAIT);
    ASSERT_FALSE(at_once.has_value());
    EXPECT_EQ(at_once.error(), std::errc::timed_out);

    // A socket's writer gets EPIPE, not the signal that would end this process.
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]), theirs(ends[1]);
    theirs.reset();
    auto gone = write_all(mine.get(), "hello");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), std::errc::broken_pipe);
}

}  // namespace
}  // namespace qel::shell
