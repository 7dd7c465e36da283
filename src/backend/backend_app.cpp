// The backend's routines on the running application: folders and configuration from the
// application handle, window operations through the main window module.
#include <future>
#include <thread>

#include "backend/backend.h"
#include "backend/protocol.h"
#include "backend/watcher.h"
#include "config/app_context.h"
#include "shell/application.h"
#include "shell/path_resolver.h"
#include "url/url.h"
#include "window/main_window.h"

namespace qel::backend {

namespace {

// The watcher's actions on the application. Window operations are posted to the main thread
// by the window module, in order.
class AppWatchTarget : public WatchTarget {
public:
    AppWatchTarget(shell::AppHandle app, InstallRequest install)
        : m_app(std::move(app)), m_install(std::move(install)) {}

    void show_backend_page(const std::string& url) override {
        if (auto parsed = Url::parse(url)) {
            window::show_backend_page(m_app, *parsed);
        }
    }
    void focus_main_window() override { window::focus_main_window(m_app); }
    void show_stopped_page() override { window::show_stopped_page(m_app); }

    bool has_main_window() override {
        // Windows live on the main thread: ask there and wait for the answer. Should the event
        // loop have ended, the posted work is dropped and the answer is "no window".
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> result = answer->get_future();
        m_app.dispatch([app = m_app, answer] {
            answer->set_value(app.window(window::MAIN_WINDOW_LABEL) != nullptr);
        });
        try {
            return result.get();
        } catch (const std::future_error&) {
            return false;
        }
    }

    void install_request() override {
        if (m_install) {
            m_install(m_app);
        }
    }

private:
    shell::AppHandle m_app;
    InstallRequest m_install;
};

}  // namespace

std::expected<LaunchedBackend, Error> spawn_backend(const shell::AppHandle& app) {
    const shell::PathResolver& paths = app.paths();
    auto resource_dir = paths.resource_dir();
    if (!resource_dir) {
        return std::unexpected(resource_dir.error());
    }
    auto data_dir = paths.data_dir();
    if (!data_dir) {
        return std::unexpected(data_dir.error());
    }
    const config::AppConfig& config = app.context().config;
    LaunchSettings settings{paths.executable_dir(), *resource_dir,  *data_dir,      config.site,
                            config.signin_site,     config.version, config.platform};
    return spawn_backend(app.state<Backend>(), settings);
}

void write_line(const shell::AppHandle& app, std::string_view text) {
    write_line(app.state<Backend>(), text);
}

void quit_backend(const shell::AppHandle& app) {
    quit_backend(app.state<Backend>());
}

void answer_nothing_downloaded(const shell::AppHandle& app) {
    write_line(app, update_failed_notice(NOTHING_DOWNLOADED));
}

void watch_backend(const shell::AppHandle& app, BackendEvents events,
                   std::filesystem::path logs_dir, InstallRequest install) {
    AppWatchTarget target(app, std::move(install));
    run_watcher(std::move(events), logs_dir, target);
}

std::expected<void, Error> start_backend(const shell::AppHandle& app, InstallRequest install) {
    auto launched = spawn_backend(app);
    if (!launched) {
        return std::unexpected(launched.error());
    }
    // The watcher runs until the backend's channel closes; a backend's grandchild may keep it
    // open past the end of the application, so nothing waits for it.
    std::thread(watch_backend, app, std::move(launched->events), std::move(launched->logs_dir),
                std::move(install))
        .detach();
    return {};
}

}  // namespace qel::backend
