#include "main/update_wiring.h"

#include <unistd.h>

#include <memory>
#include <string_view>

#include "backend/backend.h"
#include "update/task/install_update.h"
#include "update/task/update_loop.h"

namespace qel::app {

namespace {

// Stands in for a missing facility, so that each cycle says what is wrong.
class MissingProvider : public update::UpdateProvider {
public:
    std::expected<std::unique_ptr<update::UpdateClient>, Error> updater(std::stop_token) override {
        return std::unexpected(Error("the self-update facility is not available"));
    }
    std::expected<void, Error> install(const update::UpdateInfo&,
                                       std::span<const std::uint8_t>) override {
        return std::unexpected(Error("the self-update facility is not available"));
    }
};

update::UpdateParts parts_of(const shell::AppHandle& app, update::UpdateProvider& provider) {
    return update::UpdateParts{
        .updates = provider,
        .pending = app.state<update::Pending>(),
        .write_line =
            [app](std::string_view line) {
                backend::write_line(app.state<backend::Backend>(), line);
            },
        .log_line =
            [](std::string_view line) { update::write_diagnostic_line(STDERR_FILENO, line); },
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
    update::SteadySleeper sleeper(stop);
    update::run_update_loop(parts, sleeper);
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
