#pragma once
// Small helpers for the window-shell and window tests: temporary folders, child processes,
// a recording URI handler, a loopback page server and work run on the event loop.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/remove_tree.h"
#include "shell/application.h"
#include "shell/os/posix_fd.h"

extern char** environ;

namespace qel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qel-shell-test-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir() { remove_tree(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The permission bits of `path` itself (not a link's target) in octal, as "700".
inline std::string mode_of(const fs::path& path) {
    char text[8];
    std::snprintf(text, sizeof(text), "%o",
                  static_cast<unsigned>(fs::symlink_status(path).permissions()));
    return text;
}

inline void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// How long a test waits for something that happens in the end: generous, because a loaded
// machine with two cores may take many seconds to start a web view.
constexpr std::chrono::milliseconds PATIENCE = 60s;

// Polls `ready` until it holds or `timeout` passes; returns its last answer.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds timeout = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return ready();
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A child process started with posix_spawn; its output may go to a file.
class Process {
public:
    Process(std::vector<std::string> argv, std::optional<fs::path> output = std::nullopt,
            std::vector<std::string> extra_env = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output) {
            posix_spawn_file_actions_addopen(&actions, 1, output->c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        std::vector<char*> args;
        for (auto& argument : argv) {
            args.push_back(argument.data());
        }
        args.push_back(nullptr);
        // `extra_env` entries "NAME=value" replace inherited ones; a bare "NAME" removes it.
        auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env_text;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            bool replaced = false;
            for (const auto& extra : extra_env) {
                replaced = replaced || name_of(extra) == name_of(*entry);
            }
            if (!replaced) {
                env_text.emplace_back(*entry);
            }
        }
        for (const auto& extra : extra_env) {
            if (extra.find('=') != std::string::npos) {
                env_text.push_back(extra);
            }
        }
        std::vector<char*> env;
        for (auto& entry : env_text) {
            env.push_back(entry.data());
        }
        env.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(Process&& other) noexcept
        : m_pid(std::exchange(other.m_pid, -1)), m_status(other.m_status) {}
    ~Process() {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // The wait status once the process has ended within `timeout`, else none.
    std::optional<int> wait(std::chrono::milliseconds timeout = PATIENCE) {
        wait_until(
            [this] {
                if (!m_status && m_pid > 0) {
                    int status = 0;
                    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                        m_status = status;
                    }
                }
                return m_status.has_value();
            },
            timeout);
        return m_status;
    }
    bool running() { return !wait(0ms).has_value(); }
    void signal(int number) { kill(m_pid, number); }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

inline bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Runs a command through the shell and returns what it printed (trimmed).
inline std::string command_output(const std::string& command) {
    std::string output;
    struct Pclose {
        void operator()(FILE* pipe) const { pclose(pipe); }
    };
    if (const std::unique_ptr<FILE, Pclose> pipe(popen(command.c_str(), "r")); pipe) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) {
            output += buffer;
        }
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
        output.pop_back();
    }
    return output;
}

// Makes a recording handler the user's default application for http, https and mailto
// addresses: every address it is asked to open is appended as a line to the returned file.
// Sets XDG_DATA_HOME and XDG_CONFIG_HOME; call before anything reads them.
inline fs::path install_recording_handler(const fs::path& root) {
    const fs::path data = root / "data", config = root / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    const fs::path record = root / "opened.txt";
    const fs::path script = root / "record-url.sh";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n",
               fs::perms::owner_all);
    write_file(data / "applications" / "qel-test-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" +
                   script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                   "x-scheme-handler/mailto;\n",
               fs::perms::owner_read | fs::perms::owner_write);
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : {"http", "https", "mailto"}) {
        defaults += std::string("x-scheme-handler/") + scheme + "=qel-test-recorder.desktop\n";
    }
    write_file(config / "mimeapps.list", defaults, fs::perms::owner_read | fs::perms::owner_write);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    return record;
}

// Whether the recording handler that install_recording_handler put under `record`'s folder is
// still running. Once none is, every address it has been asked to open is in `record`.
inline bool recording_handler_running(const fs::path& record) {
    const std::string script = (record.parent_path() / "record-url.sh").string();
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        // A process that has ended meanwhile reads as empty.
        if (read_file(entry->path() / "cmdline").find(script) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A loopback web server (node) for test pages; see page_server.mjs.
class PageServer {
public:
    PageServer(const fs::path& script, const fs::path& log)
        : m_log(log), m_port_file(log.string() + ".port") {
        m_process.emplace(std::vector<std::string>{NODE_PROGRAM, script.string(), m_log.string(),
                                                   m_port_file.string()});
        wait_until([this] { return !read_file(m_port_file).empty(); });
        m_origin = "http://127.0.0.1:" + read_file(m_port_file);
    }
    const std::string& origin() const { return m_origin; }
    // The request paths served so far, one per request.
    std::vector<std::string> requests() const { return read_lines(m_log); }

private:
    fs::path m_log, m_port_file;
    std::optional<Process> m_process;
    std::string m_origin;
};

// A connection to the Unix socket at `path`, made with the socket `flags` (SOCK_NONBLOCK: one
// that would wait for room in the listener's backlog fails at once); none when it failed.
inline shell::UniqueFd connect_to_socket(const fs::path& path, int flags = 0) {
    shell::UniqueFd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (!connection.valid() || text.size() >= sizeof(address.sun_path)) {
        return {};
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
        return {};
    }
    return connection;
}

// A launch that stalls midway through its handover: connected to the single-instance socket, it
// sends one byte about every 200 ms and never ends its message, until the listener closes the
// connection or this goes.
class StalledLaunch {
public:
    explicit StalledLaunch(const fs::path& socket)
        : m_started(std::chrono::steady_clock::now()),
          m_connection(connect_to_socket(socket)),
          m_trickle([this](std::stop_token stop) { trickle(stop); }) {}
    ~StalledLaunch() {
        m_trickle.request_stop();
        m_trickle.join();
    }

    bool connected() const { return m_connection.valid(); }
    // How long after it began to connect the listener closed the connection; none while it is open.
    std::optional<std::chrono::milliseconds> closed_after() const {
        const auto after = m_closed_after.load();
        return after < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(after));
    }

private:
    void trickle(const std::stop_token& stop) {
        const char byte = '\x01';  // the start of a message with a token, which never ends
        while (connected() && !stop.stop_requested()) {
            // The wait for an event from the listener, which has nothing to say but the end of
            // the connection, sets the pace.
            pollfd entry{m_connection.get(), POLLIN, 0};
            if (send(m_connection.get(), &byte, 1, MSG_NOSIGNAL) != 1 || poll(&entry, 1, 200) > 0) {
                m_closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - m_started)
                                     .count();
                return;
            }
        }
    }

    std::chrono::steady_clock::time_point m_started;  // before connecting
    shell::UniqueFd m_connection;
    std::atomic<long long> m_closed_after = -1;
    std::jthread m_trickle;
};

// Runs `work` on the event loop and waits for its result.
template <class Work>
auto on_main(const shell::AppHandle& app, Work work) -> decltype(work()) {
    using Result = decltype(work());
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    app.dispatch([promise, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<Result>) {
            work();
            promise->set_value();
        } else {
            promise->set_value(work());
        }
    });
    return future.get();
}

// The X window id of the first visible window of process `pid`, or empty.
inline std::string window_of_process(pid_t pid) {
    return command_output("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                          " 2>/dev/null | head -n1");
}

// The _NET_WM_STATE atoms of an X window.
inline std::string window_state(const std::string& window) {
    return command_output("xprop -id " + window + " _NET_WM_STATE 2>/dev/null");
}

inline std::string active_window() {
    return command_output("xdotool getactivewindow 2>/dev/null");
}

}  // namespace qel::test
