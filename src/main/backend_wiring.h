#pragma once
// The backend on the running application: its launch through the child-process facility with
// the application's folders and configuration, and its watcher acting on the main window.

#include <expected>
#include <functional>
#include <stop_token>

#include "backend/backend.h"
#include "backend/watcher.h"
#include "common/error.h"
#include "shell/application.h"

namespace qel::app {

// Main thread (the setup step). Resolves the folders and configuration, then spawns the backend
// through the registered child-process facility into the application's Backend record.
std::expected<backend::LaunchedBackend, Error> spawn_backend(const shell::AppHandle& app);

// The watcher's actions on the application: window operations go to the main window module,
// which posts them to the main thread in order; the install request runs `install`.
class AppWatchTarget : public backend::WatchTarget {
public:
    using InstallRequest = std::function<void(const shell::AppHandle&)>;
    // Any thread. `stop` ends a wait for the main thread's answer once the event loop may no
    // longer give one.
    AppWatchTarget(shell::AppHandle app, InstallRequest install, std::stop_token stop);

    // The watcher's thread.
    void show_backend_page(const std::string& url) override;
    void focus_main_window() override;
    void show_stopped_page() override;
    bool has_main_window() override;
    void install_request() override;
    void check_request() override;
    void channel_request(const std::string& name) override;

private:
    shell::AppHandle m_app;
    InstallRequest m_install;
    std::stop_token m_stop;
};

// The watcher's thread. Handles the backend's events (backend::run_watcher) with an
// AppWatchTarget, until the channel closes or, once the backend's end has been handled, until
// `stop` is requested.
void watch_backend(const shell::AppHandle& app, backend::LaunchedBackend launched,
                   AppWatchTarget::InstallRequest install, std::stop_token stop);

}  // namespace qel::app
