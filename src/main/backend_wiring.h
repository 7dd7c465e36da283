#pragma once
// The backend on the running application: its launch through the child-process facility with
// the application's folders and configuration, as early as the application can, and its watcher
// acting on the main window.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "backend/backend.h"
#include "backend/watcher.h"
#include "backend/window_hold.h"
#include "common/error.h"
#include "shell/application.h"
#include "update/task/probation.h"

namespace qel::app {

// Main thread. Resolves the folders and configuration, makes the data folder the user's alone,
// then spawns the backend through the registered child-process facility into the application's
// Backend record.
std::expected<backend::LaunchedBackend, Error> spawn_backend(const shell::AppHandle& app);

// The watcher's actions on the application: window operations go to the main window module,
// which posts them to the main thread in order, through `hold` until the main window exists;
// the install request runs `install`.
class AppWatchTarget : public backend::WatchTarget {
public:
    using InstallRequest = std::function<void(const shell::AppHandle&)>;
    // Any thread. `stop` ends a wait for the main thread's answer once the event loop may no
    // longer give one.
    AppWatchTarget(shell::AppHandle app, InstallRequest install,
                   std::shared_ptr<backend::WindowHold> hold, std::stop_token stop);

    // The watcher's thread.
    void show_backend_page(const std::string& url) override;
    void focus_main_window() override;
    void show_stopped_page() override;
    // No window before the hold has been opened.
    bool has_main_window() override;
    void install_request() override;
    void check_request() override;
    void channel_request(const std::string& name) override;

private:
    shell::AppHandle m_app;
    InstallRequest m_install;
    std::shared_ptr<backend::WindowHold> m_hold;
    std::stop_token m_stop;
};

// The watcher's thread. Handles the backend's events (backend::run_watcher) with an
// AppWatchTarget, until the channel closes or, once the backend's end has been handled, until
// `stop` is requested.
void watch_backend(const shell::AppHandle& app, backend::LaunchedBackend launched,
                   AppWatchTarget::InstallRequest install,
                   std::shared_ptr<backend::WindowHold> hold, std::stop_token stop);

// The backend's launch, as a facility of the application. Registered right after the
// single-instance guard and the child-process facility, it starts the backend as soon as this
// process knows that it is the first instance (a launch that hands over never gets here), before
// the toolkit and the web view start, so that node's own start overlaps theirs. Until the main
// window exists, what the backend asks of it is held (backend::WindowHold).
class BackendLaunch : public shell::Facility {
public:
    // Main thread. The watcher's thread goes into `watcher`; `install` runs for the backend's
    // install request.
    BackendLaunch(std::jthread& watcher, AppWatchTarget::InstallRequest install);

    std::string_view name() const override { return "backend launch"; }
    // Main thread, while the application is built: takes the rollback to tell of (its line
    // logged), spawns the backend, tells it of the rollback and starts the watcher. A failed
    // launch fails the build.
    std::expected<void, Error> initialise(const shell::AppHandle& app) override;
    // Main thread, after the exit event: stops the backend if it still runs, as when the build
    // failed after the launch (the exit event has stopped it otherwise), and drops what is held.
    void shutdown() override;

    // Main thread. The rollback that the splash page tells of, if any.
    const std::optional<update::RollbackNotice>& rollback() const { return m_rollback; }
    // Main thread, once the main window exists (and the probation's judge, if any): shows what
    // the backend asked of the window before, and lets everything later through.
    void window_opened();

private:
    std::jthread& m_watcher;
    AppWatchTarget::InstallRequest m_install;
    backend::Backend* m_backend = nullptr;  // the application's record
    std::shared_ptr<backend::WindowHold> m_hold = std::make_shared<backend::WindowHold>();
    std::optional<update::RollbackNotice> m_rollback;
};

}  // namespace qel::app
