#pragma once
// The core of the watcher task, apart from the application: what it does with each event of
// the backend, acting on a WatchTarget.

#include <filesystem>
#include <stop_token>
#include <string>

#include "backend/backend.h"

namespace qel::backend {

// What the watcher acts on. Called on the watcher's thread.
class WatchTarget {
public:
    virtual ~WatchTarget() = default;
    virtual void show_backend_page(const std::string& url) = 0;
    virtual void focus_main_window() = 0;
    virtual void show_stopped_page() = 0;
    // Whether the main window exists now; the install token has no effect without it.
    virtual bool has_main_window() = 0;
    virtual void install_request() = 0;
    // "QEL_UPDATE_CHECK" and "QEL_UPDATE_CHANNEL <name>"; targets that do not update ignore
    // them. The name is as the backend wrote it.
    virtual void check_request() {}
    virtual void channel_request(const std::string& /*name*/) {}
};

// The watcher's thread. Handles the events until the channel closes: output lines as protocol
// input, error lines mirrored to `stderr_fd` (decoded, invalid bytes as U+FFFD) and kept in the
// tail, the end logged to backend.log in `logs_dir` (its stop line to `stderr_fd` and shell.log
// there too) and shown as the stopped page. Once the end has been handled, a request on `stop`
// ends the watch too, with nothing left in the channel: a backend's grandchild may hold the
// channel open long after the backend has gone. Before the end a stop request has no effect, so
// that stopping the backend and then the watcher still logs the end.
void run_watcher(BackendEvents events, const std::filesystem::path& logs_dir, WatchTarget& target,
                 int stderr_fd = 2, std::stop_token stop = {});

}  // namespace qel::backend
