#pragma once
// The single-instance guard: a second launch by the same user hands its arguments and working
// folder to the running instance and ends, before it opens a window.
//
// The rendezvous is a private folder of the user holding a lock file and a Unix socket, both
// named from the application identifier. The instance holding the lock (flock) is the first
// and listens on the socket; everyone else connects and hands over. The kernel drops the lock
// when its holder dies, even by SIGKILL, so no stale state survives; taking the lock is atomic,
// so of many simultaneous launches exactly one becomes the first. Both ends check that the
// other runs as the same user (SO_PEERCRED).
//
// The listener serves several launches at once, each within one deadline from its connection,
// so that a launch that stalls midway holds up no other; it holds a bounded number of
// connections at a time, and further launches wait in the socket's backlog until one is done.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "shell/application.h"
#include "shell/handover_message.h"
#include "shell/os/posix_fd.h"

namespace qel::shell {

// Any thread, before other threads that read the environment run. The activation token this
// process was launched with (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID), or empty; a token
// that is not acceptable (is_acceptable_activation_token) is dropped whole. Both variables are
// removed from the environment, so that no process started from here (the backend,
// a restart) passes on a token that was meant for this launch alone.
std::string take_activation_token();

class InstanceGuard {
public:
    using OnHandover = std::function<void(Handover)>;

    // Most connections the listener holds at once: enough for a burst of launches, few enough
    // that a flood of connections cannot use up the process's descriptors.
    static constexpr std::size_t MAX_CONNECTIONS = 32;

    // Any thread. Becomes the first instance of `name` in `dir` and starts listening there,
    // or hands `mine` to the first instance that already listens. Returns the first
    // instance's guard, or nullptr when `mine` was handed over. `on_handover` runs on the
    // guard's listener thread, once for every later launch of the same user. A folder too deep
    // for a socket address is reached through its descriptor under /proc/self/fd.
    static std::expected<std::unique_ptr<InstanceGuard>, Error> claim(
        const std::filesystem::path& dir, std::string_view name, const Handover& mine,
        OnHandover on_handover);

    // Stops listening and releases the rendezvous, so that the next launch becomes first.
    ~InstanceGuard();

    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

private:
    InstanceGuard(UniqueFd dir_fd, UniqueFd lock_fd, UniqueFd listen_fd, UniqueFd wake_fd,
                  std::string socket_name, OnHandover on_handover);
    void listen_loop();

    UniqueFd m_dir_fd;  // the rendezvous folder (O_PATH)
    UniqueFd m_lock_fd;
    UniqueFd m_listen_fd;
    UniqueFd m_wake_fd;  // an eventfd that ends the listener
    std::string m_socket_name;
    OnHandover m_on_handover;
    std::jthread m_listener;
};

// Any thread. The user's private folder for the rendezvous: $XDG_RUNTIME_DIR when it is a
// folder of this user that nobody else may enter, else <state>/<identifier> with <state>
// $XDG_STATE_HOME, default ~/.local/state, created private; an error when that folder is not
// private to this user.
std::expected<std::filesystem::path, Error> rendezvous_dir(std::string_view identifier);

// The guard as a facility of the application, keyed on the application identifier.
class SingleInstance : public Facility {
public:
    using Callback =
        std::function<void(const AppHandle&, const std::vector<std::string>& arguments,
                           const std::string& working_dir, const std::string& activation_token)>;

    explicit SingleInstance(Callback on_second_instance);

    std::string_view name() const override { return "single-instance guard"; }
    // Main thread, before the display is opened. In a second launch this hands over, with its
    // activation token, and ends the process with status 0. The first instance keeps
    // DESKTOP_STARTUP_ID for the toolkit, which completes the launch's startup notification with
    // it, and drops XDG_ACTIVATION_TOKEN.
    std::expected<void, Error> initialise(const AppHandle& app) override;
    // An ending instance takes no more launches: the next one becomes the first instance
    // instead of handing over to a window that is about to go.
    void exit_requested() override;
    void shutdown() override;

private:
    Callback m_on_second_instance;
    std::unique_ptr<InstanceGuard> m_guard;
};

}  // namespace qel::shell
