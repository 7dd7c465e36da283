#pragma once
// Shared by the backend benchmarks: a staged bundle of the shell with a chosen backend, the
// minimal host, and measurements of a running process from /proc.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
        fs::copy_file(SHELL_EXECUTABLE, dir / "qel-ai-desktop");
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

// The minimal host with the same node and backend, and the shell's six variables.
inline shell::ChildCommand host_command(const fs::path& backend,
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
    env.insert(env.end(), {{"QEL_APP_DIR", backend.parent_path().string()},
                           {"QEL_DATA_DIR", "/tmp"},
                           {"QEL_SITE", "https://qel.ai"},
                           {"QEL_SIGNIN_SITE", "https://qel.ai"},
                           {"QEL_VERSION", "1.5.12"},
                           {"QEL_PLATFORM", "linux-x64"}});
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
