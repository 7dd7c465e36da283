#pragma once
// The backend: launch, the watcher task, lines to its input and the quit sequence.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/child_process.h"

namespace qel::backend {

using BackendChild = shell::ChildProcess;
using BackendEvent = shell::ChildEvent;
using BackendEventKind = shell::ChildEventKind;
using BackendExit = shell::ChildExit;
using BackendEvents = shell::ChildEvents;

// The backend process as application state: empty at start, filled once by spawn_backend,
// emptied by quit_backend. Register one with the application builder.
struct Backend {
    std::mutex mutex;
    std::optional<BackendChild> child;
};

// What the launch needs, resolved from the application.
struct LaunchSettings {
    std::filesystem::path executable_dir;  // holds the shell and `node`
    std::filesystem::path resource_dir;    // holds app/backend.mjs
    std::filesystem::path data_dir;
    std::string site;         // QEL_SITE
    std::string signin_site;  // QEL_SIGNIN_SITE
    std::string version;      // QEL_VERSION
    std::string platform;     // QEL_PLATFORM
};

// The command that runs the backend: `node` beside the shell, the script's path as the only
// argument (its bytes as they are), and the six variables in order; a launch's activation
// variables (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN) are not passed on.
shell::ChildCommand backend_command(const LaunchSettings& settings);

// What the watcher is handed after a launch.
struct LaunchedBackend {
    BackendEvents events;
    std::filesystem::path logs_dir;
};

// Any thread. Spawns the backend through the child-process facility and stores its handle in
// `backend` (a handle already there is released, which does not stop that process).
std::expected<LaunchedBackend, Error> spawn_backend(shell::ChildProcessFacility& processes,
                                                    Backend& backend,
                                                    const LaunchSettings& settings);

// Any thread. Writes `text` and LF to the backend under its lock, completely; drops every error
// and writes nothing when there is no backend.
void write_line(Backend& backend, std::string_view text);

inline constexpr std::chrono::milliseconds QUIT_GRACE{400};

// Any thread (the main thread at exit). Holding the lock throughout: takes the handle, writes
// "quit" and LF, waits the full grace period, kills the backend unless its end was collected,
// waits for the reap and closes standard input. Does nothing once the handle is gone.
void quit_backend(Backend& backend, std::chrono::milliseconds grace = QUIT_GRACE);

}  // namespace qel::backend
