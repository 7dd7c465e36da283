#pragma once
// The core of the watcher task, apart from the application: what it does with each event of
// the backend, acting on a WatchTarget.

#include <filesystem>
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
};

// Handles the events until the channel closes: output lines as protocol input, error lines
// mirrored to `stderr_fd` (decoded, invalid bytes as U+FFFD) and kept in the tail, the end
// logged to backend.log in `logs_dir` and shown as the stopped page.
void run_watcher(BackendEvents events, const std::filesystem::path& logs_dir, WatchTarget& target,
                 int stderr_fd = 2);

}  // namespace qel::backend
