#include "shell/single_instance.h"

#include "config/app_context.h"
#include "shell/os/posix_fd.h"
#include "shell/path_resolver.h"
#include "shell/private_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace qel::shell {

namespace {

using Clock = std::chrono::steady_clock;

// How long a launch keeps trying to reach a first instance that holds the lock but does not
// answer yet (it may be between taking the lock and listening, or ending).
constexpr auto CLAIM_TIMEOUT = std::chrono::seconds(10);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(10);
// How long either end waits for the other while a handover is under way. The listener gives each
// connection this long from its acceptance, however its bytes trickle in.
constexpr int HANDOVER_TIMEOUT_MS = 5000;
// Largest handover message accepted (arguments and working folder).
constexpr std::size_t MAX_HANDOVER_BYTES = 1 << 20;
constexpr std::string_view ACCEPTED = "ok";

Error system_error(const std::string& what) {
    return Error(what + ": " + std::strerror(errno));
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool same_user(int connection) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           peer.uid == geteuid();
}

// Waits up to the handover timeout for `fd` to become readable.
bool wait_readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, HANDOVER_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Reads until end of file, the timeout or `limit` bytes; none on error or timeout.
std::optional<std::string> read_all(int fd, std::size_t limit) {
    std::string data;
    char buffer[4096];
    for (;;) {
        if (!wait_readable(fd)) {
            return std::nullopt;
        }
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(got));
        if (data.size() > limit) {
            return std::nullopt;
        }
    }
}

// A launch's connection to the listener while its message comes in.
struct PendingHandover {
    UniqueFd connection;  // non-blocking
    Clock::time_point deadline;
    std::string message;
};

enum class ReadState { Incomplete, Complete, Failed };

// Reads what has arrived on the connection, without waiting: Complete once the launch has
// ended its message (end of file), Failed on an error or a message over the limit.
ReadState read_available(PendingHandover& pending) {
    char buffer[4096];
    for (;;) {
        ssize_t got = read(pending.connection.get(), buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::Incomplete
                                                           : ReadState::Failed;
        }
        if (got == 0) {
            return ReadState::Complete;
        }
        pending.message.append(buffer, static_cast<std::size_t>(got));
        if (pending.message.size() > MAX_HANDOVER_BYTES) {
            return ReadState::Failed;
        }
    }
}

// Milliseconds until the earliest deadline, rounded up; -1 (no limit) when nothing is pending.
int poll_timeout(const std::vector<PendingHandover>& pending, Clock::time_point now) {
    if (pending.empty()) {
        return -1;
    }
    const auto earliest =
        std::ranges::min_element(pending, {}, &PendingHandover::deadline)->deadline;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, HANDOVER_TIMEOUT_MS));
}

enum class HandoverResult { Accepted, NoAnswer, OtherUser };

// Connected to the listener: checks who it is, sends `mine` and waits for the answer.
HandoverResult hand_over(int connection, const Handover& mine) {
    if (!same_user(connection)) {
        return HandoverResult::OtherUser;
    }
    if (!write_all(connection, encode_handover(mine))) {
        return HandoverResult::NoAnswer;
    }
    shutdown(connection, SHUT_WR);
    auto answer = read_all(connection, 64);
    return answer == ACCEPTED ? HandoverResult::Accepted : HandoverResult::NoAnswer;
}

}  // namespace

std::expected<std::unique_ptr<InstanceGuard>, Error> InstanceGuard::claim(
    const std::filesystem::path& dir, std::string_view name, const Handover& mine,
    OnHandover on_handover) {
    const std::string lock_name = std::string(name) + ".lock";
    const std::string socket_name = std::string(name) + ".socket";
    const std::filesystem::path lock_path = dir / lock_name;
    const std::filesystem::path socket_path = dir / socket_name;
    // Everything in the folder is reached through this descriptor: its socket too, when the
    // folder's path is too long for a socket address.
    UniqueFd folder(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return std::unexpected(system_error("cannot open " + dir.string()));
    }
    auto address = socket_address(socket_path);
    if (!address) {
        address = socket_address(std::filesystem::path("/proc/self/fd") /
                                 std::to_string(folder.get()) / socket_name);
    }
    if (!address) {
        return std::unexpected(
            Error("the single-instance socket path is too long: " + socket_path.string()));
    }
    UniqueFd lock(
        openat(folder.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        return std::unexpected(system_error("cannot open " + lock_path.string()));
    }

    const auto deadline = Clock::now() + CLAIM_TIMEOUT;
    for (;;) {
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // First instance. A socket file left by a killed first instance goes first.
            if (unlinkat(folder.get(), socket_name.c_str(), 0) != 0 && errno != ENOENT) {
                return std::unexpected(system_error("cannot remove " + socket_path.string()));
            }
            UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (listener.get() < 0) {
                return std::unexpected(system_error("cannot create the single-instance socket"));
            }
            if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address),
                     sizeof(*address)) != 0) {
                return std::unexpected(system_error("cannot bind " + socket_path.string()));
            }
            fchmodat(folder.get(), socket_name.c_str(), 0600, 0);
            if (listen(listener.get(), 64) != 0) {
                return std::unexpected(system_error("cannot listen on " + socket_path.string()));
            }
            UniqueFd wake(eventfd(0, EFD_CLOEXEC));
            if (wake.get() < 0) {
                return std::unexpected(system_error("cannot create an event"));
            }
            return std::unique_ptr<InstanceGuard>(
                new InstanceGuard(std::move(folder), std::move(lock), std::move(listener),
                                  std::move(wake), socket_name, std::move(on_handover)));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(system_error("cannot lock " + lock_path.string()));
        }

        // Another instance holds the lock: hand over to it once it listens.
        UniqueFd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connection.get() < 0) {
            return std::unexpected(system_error("cannot create the single-instance socket"));
        }
        if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address),
                    sizeof(*address)) == 0) {
            switch (hand_over(connection.get(), mine)) {
                case HandoverResult::Accepted:
                    return nullptr;
                case HandoverResult::OtherUser:
                    return std::unexpected(
                        Error("the single-instance socket belongs to another user"));
                case HandoverResult::NoAnswer:
                    break;  // it is ending: try again, perhaps as the first instance
            }
        }
        if (Clock::now() > deadline) {
            return std::unexpected(Error("the running instance does not answer"));
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

InstanceGuard::InstanceGuard(UniqueFd dir_fd, UniqueFd lock_fd, UniqueFd listen_fd,
                             UniqueFd wake_fd, std::string socket_name, OnHandover on_handover)
    : m_dir_fd(std::move(dir_fd)),
      m_lock_fd(std::move(lock_fd)),
      m_listen_fd(std::move(listen_fd)),
      m_wake_fd(std::move(wake_fd)),
      m_socket_name(std::move(socket_name)),
      m_on_handover(std::move(on_handover)),
      m_listener([this] { listen_loop(); }) {}

InstanceGuard::~InstanceGuard() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(m_wake_fd.get(), &one, sizeof(one));
    if (m_listener.joinable()) {
        m_listener.join();
    }
    m_listen_fd.reset();
    // The socket goes while the lock is still held, so no newer first instance's socket can
    // be removed by mistake; then the lock is released.
    unlinkat(m_dir_fd.get(), m_socket_name.c_str(), 0);
    m_lock_fd.reset();
}

// Serves every connection as its bytes arrive, all on this thread: one poll over the wake
// event, the socket (while there is room for another connection) and the pending connections.
void InstanceGuard::listen_loop() {
    std::vector<PendingHandover> pending;
    std::vector<pollfd> entries;
    for (;;) {
        const bool room = pending.size() < MAX_CONNECTIONS;
        entries.assign({{m_wake_fd.get(), POLLIN, 0}, {room ? m_listen_fd.get() : -1, POLLIN, 0}});
        for (const PendingHandover& each : pending) {
            entries.push_back({each.connection.get(), POLLIN, 0});
        }
        if (poll(entries.data(), entries.size(), poll_timeout(pending, Clock::now())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (entries[0].revents != 0) {
            return;
        }

        const auto now = Clock::now();
        std::vector<PendingHandover> still_pending;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            PendingHandover& each = pending[i];
            const ReadState state =
                entries[i + 2].revents != 0 ? read_available(each) : ReadState::Incomplete;
            if (state == ReadState::Complete) {
                auto handover = decode_handover(each.message);
                if (handover) {
                    if (m_on_handover) {
                        m_on_handover(std::move(*handover));
                    }
                    // A fresh connection has room for the short answer.
                    [[maybe_unused]] auto ignored =
                        write_all(each.connection.get(), ACCEPTED, NO_WAIT);
                }
            } else if (state == ReadState::Incomplete && now < each.deadline) {
                still_pending.push_back(std::move(each));
            }
        }
        pending = std::move(still_pending);

        if (entries[1].revents & POLLIN) {
            UniqueFd connection(
                accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            // A launch of another user is never handed over; it gets no answer at all.
            if (connection.valid() && same_user(connection.get())) {
                pending.push_back({std::move(connection),
                                   now + std::chrono::milliseconds(HANDOVER_TIMEOUT_MS),
                                   {}});
            }
        }
    }
}

std::expected<std::filesystem::path, Error> rendezvous_dir(std::string_view identifier) {
    // A socket's path must fit its address; a very deep runtime folder is passed over.
    auto fits = [identifier](const std::filesystem::path& dir) {
        return socket_address(dir / (std::string(identifier) + ".socket")).has_value();
    };
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && is_private_dir(runtime) && fits(runtime)) {
        return std::filesystem::path(runtime);
    }
    // Else a folder in the user's state folder: unlike a shared temporary folder, no other user
    // can make it first and so keep this user's application from starting.
    std::filesystem::path state;
    const char* state_home = std::getenv("XDG_STATE_HOME");
    if (state_home != nullptr && state_home[0] == '/') {
        state = state_home;
    } else if (auto home = home_dir()) {
        state = *home / ".local" / "state";
    } else {
        return std::unexpected(Error("no home folder is known for the rendezvous"));
    }
    const std::filesystem::path dir = state / identifier;
    if (auto made = create_private_dirs(dir); !made) {
        return std::unexpected(made.error());
    }
    if (!is_private_dir(dir)) {
        return std::unexpected(Error(dir.string() + " is not a private folder of this user"));
    }
    return dir;
}

std::string take_activation_token() {
    std::string token;
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (token.empty() && value != nullptr && is_acceptable_activation_token(value)) {
            token = value;
        }
    }
    unsetenv("XDG_ACTIVATION_TOKEN");
    unsetenv("DESKTOP_STARTUP_ID");
    return token;
}

SingleInstance::SingleInstance(Callback on_second_instance)
    : m_on_second_instance(std::move(on_second_instance)) {}

std::expected<void, Error> SingleInstance::initialise(const AppHandle& app) {
    const std::string& identifier = app.context().config.identifier;
    auto dir = rendezvous_dir(identifier);
    if (!dir) {
        return std::unexpected(Error("single-instance guard: " + dir.error().message));
    }
    std::error_code error;
    // The toolkit reads DESKTOP_STARTUP_ID as it opens the display, and removes it: the first
    // instance leaves it there for that.
    const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
    const std::string kept = startup_id != nullptr ? startup_id : "";
    Handover mine{app.arguments(), std::filesystem::current_path(error).string(),
                  take_activation_token()};
    auto guard = InstanceGuard::claim(
        *dir, identifier, mine, [app, callback = m_on_second_instance](Handover handover) {
            if (callback) {
                callback(app, handover.arguments, handover.working_dir, handover.activation_token);
            }
        });
    if (!guard) {
        return std::unexpected(Error("single-instance guard: " + guard.error().message));
    }
    if (!*guard) {
        // Handed over to the first instance: this launch is done.
        std::exit(EXIT_SUCCESS);
    }
    if (!kept.empty()) {
        setenv("DESKTOP_STARTUP_ID", kept.c_str(), 1);
    }
    m_guard = std::move(*guard);
    return {};
}

void SingleInstance::exit_requested() {
    m_guard.reset();
}

void SingleInstance::shutdown() {
    m_guard.reset();
}

}  // namespace qel::shell
