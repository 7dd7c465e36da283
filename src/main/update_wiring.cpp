#include "main/update_wiring.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "backend/backend.h"
#include "shell/diagnostic_log.h"
#include "shell/path_resolver.h"
#include "update/task/install_identity.h"
#include "update/task/install_update.h"
#include "update/task/pending_file.h"
#include "update/task/update_loop.h"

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

}  // namespace

void run_update_task(const shell::AppHandle& app, std::stop_token stop) {
    std::shared_ptr<update::UpdateProvider> provider = app.facility<update::UpdateProvider>();
    if (!provider) {
        provider = std::make_shared<MissingProvider>();
    }
    update::UpdateParts parts = parts_of(app, *provider);
    parts.stop = stop;
    parts.requests = &app.state<update::CheckRequests>();
    // A pending update lives in memory only: a file left by an earlier run describes none, and
    // the one pending when the application quits is dropped with its file.
    update::describe_pending(parts);
    update::SteadySleeper sleeper(stop, parts.requests);
    update::run_update_loop(parts, sleeper);
    if (!parts.pending_file.empty()) {
        std::lock_guard lock(parts.pending.file_mutex);
        update::remove_pending_update_file(parts.pending_file);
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
    if (update::install_update(parts) == update::InstallOutcome::Installed) {
        // 4. Stop the backend ("quit", the grace period, the forced end), then restart into
        // the new bundle; off the main thread this returns only when the restart failed.
        backend::quit_backend(app.state<backend::Backend>());
        app.request_restart();
    }
}

}  // namespace qel::app
