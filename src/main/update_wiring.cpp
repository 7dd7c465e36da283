#include "main/update_wiring.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "config/app_context.h"
#include "semver/version.h"
#include "shell/diagnostic_log.h"
#include "shell/network_metering.h"
#include "shell/path_resolver.h"
#include "update/bundle/probation_record.h"
#include "update/task/install_identity.h"
#include "update/task/install_update.h"
#include "update/task/pending_file.h"
#include "update/task/update_loop.h"
#include "window/main_window.h"

namespace qel::app {

namespace {

// Stands in for a missing facility, so that each cycle says what is wrong.
class MissingProvider : public update::UpdateProvider {
public:
    std::expected<std::unique_ptr<update::UpdateClient>, Error> updater(std::stop_token) override {
        return std::unexpected(Error("the self-update facility is not available"));
    }
    std::expected<void, Error> install(const update::PendingUpdate&,
                                       const std::function<void(std::string_view)>&) override {
        return std::unexpected(Error("the self-update facility is not available"));
    }
};

update::UpdateParts parts_of(const shell::AppHandle& app, update::UpdateProvider& provider) {
    // Without a data folder the lines go to standard error alone, and the backend learns of
    // an update by its notice only.
    std::filesystem::path logs_dir, pending_file;
    if (auto data_dir = app.paths().data_dir()) {
        logs_dir = *data_dir / "logs";
        pending_file = *data_dir / update::PENDING_UPDATE_FILE;
    }
    return update::UpdateParts{
        .updates = provider,
        .pending = app.state<update::Pending>(),
        .write_line =
            [app](std::string_view line) {
                backend::write_line(app.state<backend::Backend>(), line);
            },
        .log_line =
            [logs_dir](std::string_view line) {
                shell::write_diagnostic_line(STDERR_FILENO, line, logs_dir);
            },
        .pending_file = pending_file,
    };
}

std::filesystem::path logs_dir_of(const shell::PathResolver& paths) {
    auto data_dir = paths.data_dir();
    return data_dir ? *data_dir / "logs" : std::filesystem::path();
}

void log_line(const shell::AppHandle& app, std::string_view line) {
    shell::write_diagnostic_line(STDERR_FILENO, line, logs_dir_of(app.paths()));
}

// A version as the record and the build write it, without a leading "v".
std::string plain_version(std::string_view version) {
    const auto parsed = semver::Version::parse(semver::without_leading_v(version));
    return parsed ? parsed->to_string() : std::string(version);
}

// Main thread only: whether the main window's document is a page of the backend that has
// loaded whole with a success status. What the page asks for besides (images, fonts, scripts)
// is not waited for: one that never comes must not keep a working version on probation.
bool backend_page_loaded(const shell::AppHandle& app) {
    shell::Window* window = app.window(window::MAIN_WINDOW_LABEL);
    if (window == nullptr) {
        return false;
    }
    auto backend_page = [](const std::string& url) {
        return !url.empty() && !url.starts_with(window::SPLASH_URL);
    };
    const shell::MainDocument document = window->main_document();
    if (document.load == shell::DocumentLoad::Failed) {
        return false;
    }
    // A page whose every part has come has its document too, whether or not the document's
    // own end was seen.
    return (document.load == shell::DocumentLoad::Loaded && backend_page(document.url)) ||
           (!window->is_loading() && backend_page(window->url()));
}

std::shared_ptr<update::ProbationJudge> current_judge(const shell::AppHandle& app) {
    Probation& probation = app.state<Probation>();
    std::lock_guard lock(probation.mutex);
    return probation.judge;
}

// The watcher's thread, after an install: the new version on probation before the restart.
void begin_probation(const shell::AppHandle& app, const std::string& version,
                     const update::UpdateParts& parts) {
    auto data_dir = app.paths().data_dir();
    if (!data_dir) {
        return;
    }
    auto begun = update::begin_probation(*data_dir, app.paths().bundle(), plain_version(version),
                                         app.context().package.version.to_string(), app.arguments(),
                                         parts.log_line);
    if (!begun) {
        parts.log_line("[qel] update " + version + ": not on probation: " + begun.error().message);
    }
}

}  // namespace

void judge_launch(char** argv) {
    const config::AppContext& context = config::app_context();
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return;
    }
    const shell::PathResolver paths(executable, context.config.identifier);
    auto data_dir = paths.data_dir();
    const std::string version = context.package.version.to_string();
    if (!data_dir ||
        update::count_launch(*data_dir, executable, version) != update::LaunchVerdict::RollBack) {
        return;
    }
    const std::filesystem::path logs_dir = *data_dir / "logs";
    const std::string cause =
        "it was not committed within " + std::to_string(update::PROBATION_LAUNCHES) + " launches";
    shell::write_diagnostic_line(
        STDERR_FILENO,
        "[qel] update " + version + ": " + cause + "; going back to the previous version",
        logs_dir);
    if (auto rolled = update::roll_back(*data_dir, paths.bundle(), version, cause); !rolled) {
        shell::write_diagnostic_line(
            STDERR_FILENO,
            "[qel] update " + version + ": cannot go back: " + rolled.error().with_detail(),
            logs_dir);
        return;
    }
    // The previous version, from the bundle path, in this process's place.
    std::fflush(nullptr);
    ::execv(paths.launch_executable().c_str(), argv);
    shell::write_diagnostic_line(
        STDERR_FILENO, "[qel] restart: cannot start " + paths.launch_executable().native(),
        logs_dir);
    std::exit(EXIT_FAILURE);
}

std::optional<update::RollbackNotice> take_rollback(const shell::AppHandle& app) {
    auto data_dir = app.paths().data_dir();
    if (!data_dir) {
        return std::nullopt;
    }
    auto notice = update::take_rollback_notice(*data_dir);
    if (notice) {
        log_line(app, "[qel] update " + notice->version + " was rolled back to " +
                          app.context().package.version.to_string() + ": " + notice->cause);
    }
    return notice;
}

namespace {

// Whether the backend's page has loaded, asked from the judge's thread. Windows live on the
// main thread: ask there. Work dropped unrun answers no.
std::function<bool()> page_loaded_question(const shell::AppHandle& app) {
    return [app] {
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> answered = answer->get_future();
        app.dispatch([app, answer] { answer->set_value(backend_page_loaded(app)); });
        try {
            return answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                   answered.get();
        } catch (const std::future_error&) {
            return false;
        }
    };
}

// The judge with `actions`, told of the backend's ready line and end, on a thread of its own.
std::jthread run_judge(const shell::AppHandle& app, update::ProbationJudge::Actions actions) {
    auto judge = std::make_shared<update::ProbationJudge>(
        std::move(actions), update::PROBATION_COMMIT_DELAY, update::PROBATION_READY_LIMIT);
    {
        Probation& probation = app.state<Probation>();
        std::lock_guard lock(probation.mutex);
        probation.judge = judge;
    }
    return std::jthread([judge](std::stop_token stop) { judge->run(std::move(stop)); });
}

// The judge of an instance on a shared install that runs a version another person installed
// and no one has committed yet: it commits the version for everyone as the installer's own
// judge would, and leaves any rollback to that person's probation.
std::jthread start_install_judge(const shell::AppHandle& app, const std::filesystem::path& bundle) {
    const std::string version = app.context().package.version.to_string();
    return run_judge(
        app, {.page_loaded = page_loaded_question(app),
              .commit =
                  [app, bundle, version](std::chrono::milliseconds) {
                      auto committed = update::commit_on_install(bundle, version);
                      log_line(app,
                               "[qel] update " + version + " committed on this install" +
                                   (committed ? std::string() : ": " + committed.error().message));
                  },
              .roll_back =
                  [app, version](const std::string& cause) {
                      log_line(app, "[qel] update " + version + ": " + cause +
                                        "; not committed on this install");
                  }});
}

}  // namespace

std::jthread start_probation_judge(const shell::AppHandle& app) {
    auto data_dir = app.paths().data_dir();
    const std::string version = app.context().package.version.to_string();
    const std::filesystem::path bundle = app.paths().bundle();
    if (!data_dir) {
        return {};
    }
    if (!update::on_probation(*data_dir, version)) {
        // Another person installed it on a shared install: this instance may only commit it
        // for everyone, and leaves a rollback to the probation of the one who installed it.
        return update::judges_for_install(bundle, version) ? start_install_judge(app, bundle)
                                                           : std::jthread();
    }
    update::ProbationJudge::Actions actions{
        .page_loaded = page_loaded_question(app),
        .commit =
            [app, data_dir = *data_dir, bundle, version](std::chrono::milliseconds since_load) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%.1f",
                              static_cast<double>(since_load.count()) / 1000.0);
                auto committed = update::commit(data_dir, bundle, version);
                log_line(app, "[qel] update " + version + " committed, " + seconds +
                                  " s after its page loaded" +
                                  (committed ? std::string() : "; " + committed.error().message));
            },
        .roll_back =
            [app, data_dir = *data_dir, bundle, version](const std::string& cause) {
                log_line(app, "[qel] update " + version + ": " + cause +
                                  "; going back to the previous version");
                if (auto rolled = update::roll_back(data_dir, bundle, version, cause); !rolled) {
                    log_line(app, "[qel] update " + version +
                                      ": cannot go back: " + rolled.error().with_detail());
                    return;
                }
                // The previous version starts from the bundle path in this process's place.
                backend::quit_backend(app.state<backend::Backend>());
                app.request_restart();
            },
    };
    return run_judge(app, std::move(actions));
}

void probation_backend_ready(const shell::AppHandle& app) {
    if (auto judge = current_judge(app)) {
        judge->backend_ready();
    }
}

void probation_backend_ended(const shell::AppHandle& app) {
    if (auto judge = current_judge(app)) {
        judge->backend_ended();
    }
}

void end_probation_judgement(const shell::AppHandle& app) {
    auto judge = current_judge(app);
    if (!judge) {
        return;
    }
    judge->stand_down();
    if (auto data_dir = app.paths().data_dir()) {
        update::release_watch(*data_dir, app.context().package.version.to_string());
    }
}

void run_update_task(const shell::AppHandle& app, std::stop_token stop) {
    std::shared_ptr<update::UpdateProvider> provider = app.facility<update::UpdateProvider>();
    if (!provider) {
        provider = std::make_shared<MissingProvider>();
    }
    update::UpdateParts parts = parts_of(app, *provider);
    parts.stop = stop;
    parts.requests = &app.state<update::CheckRequests>();
    if (auto metering = app.facility<shell::NetworkMetering>()) {
        parts.metered = [metering] { return metering->metered(); };
    }
    if (auto data_dir = app.paths().data_dir()) {
        // Rolled back by this person, or by anyone on a shared install.
        parts.rolled_back = [data_dir = *data_dir,
                             bundle = app.paths().bundle()](std::string_view version) {
            return update::rolled_back_here(data_dir, plain_version(version)) ||
                   update::rolled_back_on_install(bundle, plain_version(version));
        };
    }
    // An update pending when the application quit is kept with its download and its file, and
    // offered again at the next start once its download has been checked again
    // (run_update_loop).
    update::SteadySleeper sleeper(stop, parts.requests);
    update::run_update_loop(parts, sleeper);
}

void connection_metered(update::CheckRequests& requests, bool metered) {
    if (!metered) {
        requests.unmetered();
    }
}

void ask_for_update_check(const shell::AppHandle& app) {
    app.state<update::CheckRequests>().ask();
}

void choose_update_channel(const shell::AppHandle& app, const std::string& name) {
    std::filesystem::path logs_dir;
    std::expected<void, Error> stored;
    if (auto data_dir = app.paths().data_dir()) {
        logs_dir = *data_dir / "logs";
        stored = update::store_update_channel(*data_dir, name);
    } else {
        stored = std::unexpected(data_dir.error());
    }
    const std::string line = stored ? "[qel] update channel: " + name + " from the next check"
                                    : "[qel] update channel: " + stored.error().message;
    shell::write_diagnostic_line(STDERR_FILENO, line, logs_dir);
}

void install_update(const shell::AppHandle& app) {
    std::shared_ptr<update::UpdateProvider> provider = app.facility<update::UpdateProvider>();
    if (!provider) {
        // Without the facility nothing can have been downloaded.
        backend::write_line(app.state<backend::Backend>(),
                            update::update_failed_notice(update::NOTHING_DOWNLOADED));
        return;
    }
    update::UpdateParts parts = parts_of(app, *provider);
    std::string installed;
    if (update::install_update(parts, &installed) == update::InstallOutcome::Installed) {
        begin_probation(app, installed, parts);
        // 4. Stop the backend ("quit", the grace period, the forced end), then restart into
        // the new bundle; off the main thread this returns only when the restart failed.
        backend::quit_backend(app.state<backend::Backend>());
        app.request_restart();
    }
}

}  // namespace qel::app
