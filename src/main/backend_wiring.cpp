#include "main/backend_wiring.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "config/app_context.h"
#include "main/update_wiring.h"
#include "shell/child_process.h"
#include "shell/path_resolver.h"
#include "shell/private_folder.h"
#include "url/url.h"
#include "window/main_window.h"

namespace qel::app {

namespace {

// The main thread's answer to a question from another thread.
struct Answer {
    std::mutex mutex;
    std::condition_variable_any answered;
    std::optional<bool> value;

    void give(bool answer) {
        std::lock_guard lock(mutex);
        if (!value) {
            value = answer;
            answered.notify_all();
        }
    }
};

// Held by the posted work alone: work that is dropped unrun still answers, with "no".
class Responder {
public:
    explicit Responder(std::shared_ptr<Answer> answer) : m_answer(std::move(answer)) {}
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder() { m_answer->give(false); }
    void give(bool answer) { m_answer->give(answer); }

private:
    std::shared_ptr<Answer> m_answer;
};

}  // namespace

std::expected<backend::LaunchedBackend, Error> spawn_backend(const shell::AppHandle& app) {
    auto processes = app.facility<shell::ChildProcessFacility>();
    if (!processes) {
        return std::unexpected(Error("the child-process facility is not available"));
    }
    const shell::PathResolver& paths = app.paths();
    auto resource_dir = paths.resource_dir();
    if (!resource_dir) {
        return std::unexpected(resource_dir.error());
    }
    auto data_dir = paths.data_dir();
    if (!data_dir) {
        return std::unexpected(data_dir.error());
    }
    // The backend writes there from its start, and its log goes there: the folder is made the
    // user's alone (0700) first. A failure is left to the backend.
    [[maybe_unused]] auto made = shell::make_private_dir(*data_dir, shell::FolderLink::Follow);
    const config::AppConfig& config = app.context().config;
    backend::LaunchSettings settings{
        paths.executable_dir(), *resource_dir,  *data_dir,      config.site,
        config.signin_site,     config.version, config.platform};
    return backend::spawn_backend(*processes, app.state<backend::Backend>(), settings);
}

AppWatchTarget::AppWatchTarget(shell::AppHandle app, InstallRequest install,
                               std::shared_ptr<backend::WindowHold> hold, std::stop_token stop)
    : m_app(std::move(app)),
      m_install(std::move(install)),
      m_hold(std::move(hold)),
      m_stop(std::move(stop)) {}

void AppWatchTarget::show_backend_page(const std::string& url) {
    if (auto parsed = Url::parse(url)) {
        m_hold->show_backend_page([app = m_app, page = std::move(*parsed)] {
            window::show_backend_page(app, page);
            probation_backend_ready(app);
        });
    }
}

void AppWatchTarget::focus_main_window() {
    window::focus_main_window(m_app);
}

void AppWatchTarget::show_stopped_page() {
    m_hold->show_stopped_page([app = m_app] {
        probation_backend_ended(app);
        window::show_stopped_page(app);
    });
}

bool AppWatchTarget::has_main_window() {
    if (!m_hold->window_opened()) {
        return false;
    }
    // Windows live on the main thread: ask there and wait for the answer. Work that the event
    // loop drops unrun answers "no window"; once the application ends, a stop request ends the
    // wait with the same answer.
    auto answer = std::make_shared<Answer>();
    m_app.dispatch([app = m_app, responder = std::make_shared<Responder>(answer)] {
        responder->give(app.window(window::MAIN_WINDOW_LABEL) != nullptr);
    });
    std::unique_lock lock(answer->mutex);
    answer->answered.wait(lock, m_stop, [&] { return answer->value.has_value(); });
    return answer->value.value_or(false);
}

void AppWatchTarget::install_request() {
    if (m_install) {
        m_install(m_app);
    }
}

void AppWatchTarget::check_request() {
    ask_for_update_check(m_app);
}

void AppWatchTarget::channel_request(const std::string& name) {
    choose_update_channel(m_app, name);
}

void watch_backend(const shell::AppHandle& app, backend::LaunchedBackend launched,
                   AppWatchTarget::InstallRequest install,
                   std::shared_ptr<backend::WindowHold> hold, std::stop_token stop) {
    AppWatchTarget target(app, std::move(install), std::move(hold), stop);
    backend::run_watcher(std::move(launched.events), launched.logs_dir, target, STDERR_FILENO,
                         stop);
}

BackendLaunch::BackendLaunch(std::jthread& watcher, AppWatchTarget::InstallRequest install)
    : m_watcher(watcher), m_install(std::move(install)) {}

std::expected<void, Error> BackendLaunch::initialise(const shell::AppHandle& app) {
    m_rollback = take_rollback(app);
    auto launched = spawn_backend(app);
    if (!launched) {
        return std::unexpected(std::move(launched.error()));
    }
    m_backend = &app.state<backend::Backend>();
    if (m_rollback) {
        backend::write_line(*m_backend, "update-rolled-back " + m_rollback->version);
    }
    // The watcher runs from the start, so that the backend's error output is mirrored as it
    // comes, also while the toolkit starts.
    m_watcher = std::jthread([app, launched = std::move(*launched), install = m_install,
                              hold = m_hold](std::stop_token stop) mutable {
        watch_backend(app, std::move(launched), std::move(install), std::move(hold),
                      std::move(stop));
    });
    return {};
}

void BackendLaunch::shutdown() {
    if (m_backend != nullptr) {
        backend::quit_backend(*m_backend);
    }
    // What is held refers to the application; the watcher lets go of it as it ends.
    m_hold.reset();
}

void BackendLaunch::window_opened() {
    if (m_hold) {
        m_hold->open();
    }
}

}  // namespace qel::app
