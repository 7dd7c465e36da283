// The single-instance guard between real processes: handover, activation tokens, a killed first
// instance, many simultaneous launches, a flood of stalled connections, other users, folders too
// deep for a socket address, and the choice of its private folder.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/single_instance.h"
#include "test_support.h"

namespace qel::shell {
namespace {

using namespace qel::test;

constexpr std::string_view NAME = "ai.qel.test";

// A pipe whose ends close with it.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fds[0] >= 0) {
            close(fds[0]);
        }
        fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) {
            close(fds[1]);
        }
        fds[1] = -1;
    }
    // Blocks until a byte arrives or the write end closes.
    void wait() {
        char byte;
        [[maybe_unused]] ssize_t ignored = read(fds[0], &byte, 1);
    }
    void signal() { [[maybe_unused]] ssize_t ignored = write(fds[1], "x", 1); }
};

int wait_exit_code(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends `message` as a launch does and returns the listener's answer.
std::string send_handover(const fs::path& socket, const std::string& message) {
    UniqueFd connection = connect_to_socket(socket);
    if (!connection.valid() || !write_all(connection.get(), message)) {
        return "";
    }
    shutdown(connection.get(), SHUT_WR);
    char answer[8] = {};
    ssize_t got = read(connection.get(), answer, sizeof(answer));
    return got > 0 ? std::string(answer, static_cast<std::size_t>(got)) : "";
}

TEST(InstanceGuard, SecondLaunchHandsOverItsArgumentsWorkingFolderAndActivationToken) {
    TempDir root;
    // A folder too deep for a socket address is reached through its descriptor.
    const fs::path deep = root.path() / std::string(120, 'd');
    fs::create_directories(deep);
    for (const fs::path& dir : {root.path(), deep}) {
        SCOPED_TRACE(dir.string());
        const fs::path socket = dir / (std::string(NAME) + ".socket");
        std::mutex mutex;
        std::vector<Handover> received;
        auto first = InstanceGuard::claim(dir, NAME, {{"first"}, "/", ""}, [&](Handover handover) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(handover));
        });
        ASSERT_TRUE(first.has_value()) << first.error().message;
        ASSERT_NE(*first, nullptr);
        EXPECT_TRUE(fs::is_socket(socket));

        const Handover mine{{"qel-ai-desktop", "model file.glb", "https://example.com/?a=1", ""},
                            "/some/working folder",
                            "launcher-1234_TIME42"};
        pid_t child = fork();
        if (child == 0) {
            auto second = InstanceGuard::claim(dir, NAME, mine, nullptr);
            _exit(second && *second == nullptr ? 0 : 1);
        }
        EXPECT_EQ(wait_exit_code(child), 0);
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].arguments, mine.arguments);
            EXPECT_EQ(received[0].working_dir, mine.working_dir);
            EXPECT_EQ(received[0].activation_token, mine.activation_token);
        }
        first->reset();
        EXPECT_FALSE(fs::exists(socket));
    }
}

// A launch of an older version sends the working folder first and no activation token; the
// first instance still takes its handover.
TEST(InstanceGuard, AnOlderLaunchsHandoverIsTakenWithoutAToken) {
    TempDir dir;
    std::vector<Handover> received;
    std::mutex mutex;
    auto first = InstanceGuard::claim(dir.path(), NAME, {}, [&](Handover handover) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(handover));
    });
    ASSERT_TRUE(first.has_value() && *first != nullptr);

    const fs::path socket = dir.path() / (std::string(NAME) + ".socket");
    const char old_bytes[] = "/home/user\0qel-ai-desktop\0model.glb";  // each part NUL-ended
    EXPECT_EQ(send_handover(socket, std::string(old_bytes, sizeof(old_bytes))), "ok");

    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].working_dir, "/home/user");
    EXPECT_EQ(received[0].arguments, (std::vector<std::string>{"qel-ai-desktop", "model.glb"}));
    EXPECT_EQ(received[0].activation_token, "");
}

// An activation token goes on only when it is short printable ASCII: another one is dropped
// whole where the launch takes it from its environment, and where the first instance reads it
// from a message (which a launch of another version may have written unchecked); the handover
// itself still happens.
TEST(InstanceGuard, OnlyShortPrintableActivationTokensArePassedOn) {
    TempDir dir;
    std::mutex mutex;
    std::vector<Handover> received;
    auto first = InstanceGuard::claim(dir.path(), NAME, {}, [&](Handover handover) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(handover));
    });
    ASSERT_TRUE(first.has_value() && *first != nullptr);
    const fs::path socket = dir.path() / (std::string(NAME) + ".socket");

    struct Case {
        const char* name;
        std::string token;
        bool kept;
    };
    const Case cases[] = {
        {"a launcher's token", "launcher-1234_TIME42", true},
        {"the longest kept, with space and tilde", " ~" + std::string(254, 't'), true},
        {"one byte too long", std::string(257, 't'), false},
        {"over 4 KiB", std::string(5000, 't'), false},
        {"a line break", "launcher-1234\nTIME42", false},
        {"DEL", "launcher-1234\x7f", false},
        {"UTF-8", "launcher-\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = c.kept ? c.token : "";
        setenv("XDG_ACTIVATION_TOKEN", c.token.c_str(), 1);
        unsetenv("DESKTOP_STARTUP_ID");
        EXPECT_EQ(take_activation_token(), expected);
        EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);

        const Handover sent{{"qel-ai-desktop", "model.glb"}, "/home/user", c.token};
        EXPECT_EQ(send_handover(socket, encode_handover(sent)), "ok");
        std::lock_guard lock(mutex);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].arguments, sent.arguments);
        EXPECT_EQ(received[0].working_dir, sent.working_dir);
        EXPECT_EQ(received[0].activation_token, expected);
        received.clear();
    }
}

TEST(InstanceGuard, NextLaunchIsFirstAtOnceAfterTheFirstIsKilled) {
    TempDir dir;
    Pipe ready;
    pid_t child = fork();
    if (child == 0) {
        auto first = InstanceGuard::claim(dir.path(), NAME, {}, nullptr);
        if (!first || *first == nullptr) {
            _exit(1);
        }
        ready.signal();
        pause();
        _exit(0);
    }
    ready.close_write();
    ready.wait();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The socket file is still there, the lock is not.
    EXPECT_TRUE(fs::exists(dir.path() / (std::string(NAME) + ".socket")));

    const auto start = std::chrono::steady_clock::now();
    auto next = InstanceGuard::claim(dir.path(), NAME, {}, nullptr);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_NE(*next, nullptr);
    // At once: well short of the 5 s a claim would spend waiting for an answer from the stale
    // socket, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(InstanceGuard, ExactlyOneOfManySimultaneousLaunchesIsFirst) {
    constexpr int LAUNCHES = 16;
    constexpr int HANDED_OVER = 20, FIRST = 100;  // FIRST + the handovers it received
    TempDir dir;
    Pipe start, release;
    std::vector<pid_t> children;
    for (int i = 0; i < LAUNCHES; ++i) {
        pid_t child = fork();
        if (child == 0) {
            start.close_write();
            release.close_write();
            start.wait();
            std::atomic<int> handovers = 0;
            auto guard = InstanceGuard::claim(dir.path(), NAME, {{std::to_string(i)}, "/", ""},
                                              [&](Handover) { ++handovers; });
            if (!guard) {
                _exit(1);
            }
            if (*guard == nullptr) {
                _exit(HANDED_OVER);
            }
            release.wait();
            guard->reset();
            _exit(FIRST + handovers);
        }
        children.push_back(child);
    }
    start.close_write();  // all launch at once

    // All but one hand over; the first one waits for the release.
    std::vector<int> codes;
    std::optional<pid_t> first;
    ASSERT_TRUE(wait_until([&] {
        for (pid_t child : children) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            }
        }
        return codes.size() == LAUNCHES - 1;
    })) << "launches still running: "
        << LAUNCHES - codes.size();
    release.close_write();
    for (pid_t child : children) {
        int status = 0;
        if (waitpid(child, &status, 0) == child) {
            codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
    }
    ASSERT_EQ(codes.size(), static_cast<std::size_t>(LAUNCHES));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), HANDED_OVER), LAUNCHES - 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), FIRST + LAUNCHES - 1), 1)
        << "the first instance received every other launch";
}

// A flood of connections that never send a byte holds no more than a bounded number of the
// first instance's descriptors at a time; each is cut off at its deadline, and once the flood
// has drained a launch is served again.
TEST(InstanceGuard, AFloodOfStalledConnectionsHoldsABoundedNumberOfDescriptors) {
    constexpr std::size_t FLOOD = 2 * InstanceGuard::MAX_CONNECTIONS;
    TempDir dir;
    const fs::path socket = dir.path() / (std::string(NAME) + ".socket");
    Pipe ready, release;
    pid_t child = fork();
    if (child == 0) {
        release.close_write();
        std::atomic<int> handovers = 0;
        auto first = InstanceGuard::claim(dir.path(), NAME, {}, [&](Handover) { ++handovers; });
        if (!first || *first == nullptr) {
            _exit(1);
        }
        ready.signal();
        release.wait();
        first->reset();
        _exit(10 + handovers);
    }
    ready.close_write();
    ready.wait();
    const fs::path descriptors = "/proc/" + std::to_string(child) + "/fd";
    const auto open_descriptors = [&] {
        std::error_code error;
        auto entries = fs::directory_iterator(descriptors, error);
        return error ? 0 : std::distance(fs::begin(entries), fs::end(entries));
    };
    const auto before = open_descriptors();

    // Connections beyond the listener's backlog fail at once instead of waiting for room.
    std::vector<UniqueFd> flood;
    for (std::size_t i = 0; i < FLOOD; ++i) {
        if (UniqueFd connection = connect_to_socket(socket, SOCK_NONBLOCK); connection.valid()) {
            flood.push_back(std::move(connection));
        }
    }
    ASSERT_GT(flood.size(), InstanceGuard::MAX_CONNECTIONS);
    const auto cut_off = [](const UniqueFd& connection) {
        pollfd entry{connection.get(), POLLIN, 0};
        return poll(&entry, 1, 0) > 0;
    };
    long most = 0;
    EXPECT_TRUE(wait_until([&] {
        most = std::max(most, static_cast<long>(open_descriptors() - before));
        return std::ranges::all_of(flood, cut_off);
    })) << "connections still open: "
        << std::ranges::count_if(flood, std::not_fn(cut_off));
    EXPECT_GT(most, 0);
    EXPECT_LE(most, static_cast<long>(InstanceGuard::MAX_CONNECTIONS));

    pid_t launch = fork();
    if (launch == 0) {
        auto second = InstanceGuard::claim(dir.path(), NAME, {{"after"}, "/", ""}, nullptr);
        _exit(second && *second == nullptr ? 0 : 1);
    }
    EXPECT_EQ(wait_exit_code(launch), 0);
    release.close_write();
    EXPECT_EQ(wait_exit_code(child), 11) << "the first instance took a handover of the flood";
}

// Makes the rendezvous reachable by everyone, as a careless shared folder would.
void open_to_everyone(const fs::path& dir) {
    for (const char* suffix : {".lock", ".socket"}) {
        chmod((dir / (std::string(NAME) + suffix)).c_str(), 0666);
    }
}

void become_nobody() {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(2);
    }
}

TEST(InstanceGuard, LaunchesOfAnotherUserAreNeverHandedOverEitherWay) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a launch as another user";
    }
    constexpr int REFUSED = 3, WRONGLY_HANDED_OVER = 4;
    // Another user's launch reaching this user's first instance.
    {
        TempDir dir;
        chmod(dir.path().c_str(), 0777);
        std::atomic<int> handovers = 0;
        auto first = InstanceGuard::claim(dir.path(), NAME, {}, [&](Handover) { ++handovers; });
        ASSERT_TRUE(first && *first != nullptr);
        open_to_everyone(dir.path());
        pid_t child = fork();
        if (child == 0) {
            become_nobody();
            auto other = InstanceGuard::claim(dir.path(), NAME, {{"other"}, "/", ""}, nullptr);
            _exit(!other ? REFUSED : *other == nullptr ? WRONGLY_HANDED_OVER : 0);
        }
        EXPECT_EQ(wait_exit_code(child), REFUSED);
        EXPECT_EQ(handovers, 0);
    }
    // This user's launch reaching another user's first instance.
    {
        TempDir dir;
        chmod(dir.path().c_str(), 0777);
        Pipe ready, release;
        pid_t child = fork();
        if (child == 0) {
            become_nobody();
            std::atomic<int> handovers = 0;
            auto first = InstanceGuard::claim(dir.path(), NAME, {}, [&](Handover) { ++handovers; });
            if (!first || *first == nullptr) {
                _exit(1);
            }
            open_to_everyone(dir.path());
            ready.signal();
            release.close_write();
            release.wait();
            _exit(10 + handovers);
        }
        ready.close_write();
        ready.wait();
        auto mine = InstanceGuard::claim(dir.path(), NAME, {{"mine"}, "/", ""}, nullptr);
        EXPECT_FALSE(mine.has_value());
        release.close_write();
        EXPECT_EQ(wait_exit_code(child), 10) << "the other user's instance got a handover";
    }
}

TEST(InstanceGuard, RendezvousIsInAPrivateFolderOfTheUser) {
    umask(022);
    TempDir root;
    const fs::path runtime = root.path() / "runtime", home = root.path() / "home";
    fs::create_directories(runtime);
    fs::create_directories(home);
    const fs::path fallback = home / ".local" / "state" / "ai.qel.test";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_STATE_HOME");

    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(rendezvous_dir("ai.qel.test"), runtime);

    // A runtime folder too deep for a socket address is passed over.
    const fs::path deep = runtime / std::string(100, 'd');
    fs::create_directories(deep);
    chmod(deep.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    EXPECT_EQ(rendezvous_dir("ai.qel.test"), fallback);
    // The fallback and the folders made for it are the user's alone, whatever the umask.
    for (const fs::path& made : {home / ".local", home / ".local" / "state", fallback}) {
        EXPECT_EQ(mode_of(made), "700") << made;
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // A runtime folder others may enter is not used; nor is a missing one.
    chmod(runtime.c_str(), 0755);
    EXPECT_EQ(rendezvous_dir("ai.qel.test"), fallback);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(rendezvous_dir("ai.qel.test"), fallback);
    setenv("XDG_STATE_HOME", (root.path() / "state").c_str(), 1);
    EXPECT_EQ(rendezvous_dir("ai.qel.test"), root.path() / "state" / "ai.qel.test");
    unsetenv("XDG_STATE_HOME");

    // A fallback that others may write to is refused, and so is a link to a private folder.
    chmod(fallback.c_str(), 0777);
    EXPECT_FALSE(rendezvous_dir("ai.qel.test").has_value());
    fs::remove(fallback);
    chmod(runtime.c_str(), 0700);
    fs::create_directory_symlink(runtime, fallback);
    EXPECT_FALSE(rendezvous_dir("ai.qel.test").has_value());
}

}  // namespace
}  // namespace qel::shell
