#pragma once
// Shared by the backend benchmarks: a staged bundle of the shell with a chosen backend, the
// minimal host, and measurements of a running process from /proc.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/child_process.h"

namespace qel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The shell's bundle in a fresh folder, with private data and runtime folders.
struct ShellBundle {
    fs::path root, dir;
    explicit ShellBundle(const fs::path& backend) {
        std::string pattern = (fs::temp_directory_path() / "qel-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        dir = root / "qel-ai";
        fs::create_directories(dir / "resources" / "app");
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        // On Wayland the private runtime folder links to the compositor's socket, which is
        // found there by its name (also by the web view's sandbox).
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (wayland != nullptr && runtime != nullptr && fs::path(wayland).is_relative()) {
            std::error_code error;
            fs::create_symlink(fs::path(runtime) / wayland, root / "runtime" / wayland, error);
        }
        // QEL_BENCH_SHELL names another build of the shell to measure, for before and after.
        const char* shell = std::getenv("QEL_BENCH_SHELL");
        fs::copy_file(shell != nullptr && *shell != '\0' ? shell : SHELL_EXECUTABLE,
                      dir / "qel-ai-desktop");
        fs::create_symlink(NODE_PATH, dir / "node");
        // The backend's whole folder, as a bundle holds it, with the script as backend.mjs.
        fs::copy(backend.parent_path(), dir / "resources" / "app",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (backend.filename() != "backend.mjs") {
            fs::copy_file(backend, dir / "resources" / "app" / "backend.mjs");
        }
    }
    ~ShellBundle() { fs::remove_all(root); }
    shell::ChildCommand command(std::vector<std::pair<std::string, std::string>> env = {}) const {
        env.push_back({"XDG_DATA_HOME", (root / "data").string()});
        env.push_back({"XDG_RUNTIME_DIR", (root / "runtime").string()});
        return {dir / "qel-ai-desktop", {}, env};
    }
};

// The shell's six variables, for a host of `backend` that is not the shell.
inline void add_backend_variables(const fs::path& backend,
                                  std::vector<std::pair<std::string, std::string>>& env) {
    env.insert(env.end(), {{"QEL_APP_DIR", backend.parent_path().string()},
                           {"QEL_DATA_DIR", "/tmp"},
                           {"QEL_SITE", "https://qel.ai"},
                           {"QEL_SIGNIN_SITE", "https://qel.ai"},
                           {"QEL_VERSION", "1.5.12"},
                           {"QEL_PLATFORM", "linux-x64"}});
}

// The minimal host with the same node and backend, and the shell's six variables.
inline shell::ChildCommand host_command(const fs::path& backend,
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
    add_backend_variables(backend, env);
    return {MINIMAL_HOST, {NODE_PATH, backend.string()}, env};
}

// Resident memory of one process, in KiB.
inline long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// A process and all its descendants as /proc shows them now (the host, the web view's
// processes, node), the root first.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        parents.emplace_back(std::stoi(name), parent);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t at = 0; at < tree.size(); ++at) {
        for (const auto& [pid, parent] : parents) {
            if (parent == tree[at]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

// A field in KiB of /proc/<pid>/<file> ("VmRSS:" of status, "Pss:" of smaps_rollup); 0 when the
// process has gone.
inline long proc_kib(pid_t pid, const char* file, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) {
            return std::stol(line.substr(field.size()));
        }
    }
    return 0;
}

// Resident memory of all processes of `tree`, in MiB: the plain sum (pages that several of them
// share count for each) and the proportional one (a shared page counts once in all).
struct TreeMemory {
    double rss_mib = 0, pss_mib = 0;
};
inline TreeMemory tree_memory(const std::vector<pid_t>& tree) {
    TreeMemory memory;
    for (pid_t pid : tree) {
        memory.rss_mib += proc_kib(pid, "status", "VmRSS:") / 1024.0;
        memory.pss_mib += proc_kib(pid, "smaps_rollup", "Pss:") / 1024.0;
    }
    return memory;
}

// Whether any process of `tree` still runs (one that has ended and waits to be reaped does not).
inline bool any_running(const std::vector<pid_t>& tree) {
    for (pid_t pid : tree) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z') {
            return true;
        }
    }
    return false;
}

// Context switches of all threads of a process: each is a wake-up of some thread.
inline long wakeups(pid_t pid) {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

// Reads standard error lines until one starts with `prefix`; false if the process ended first.
inline bool wait_for_stderr(shell::ChildEvents& events, std::string_view prefix) {
    while (auto event = events.next()) {
        if (event->kind == shell::ChildEventKind::Exited) {
            return false;
        }
        if (event->kind == shell::ChildEventKind::ErrLine && event->bytes.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

inline void stop(shell::SpawnedChild& child) {
    ::kill(child.process.pid(), SIGTERM);
    child.process.wait();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace qel::bench
