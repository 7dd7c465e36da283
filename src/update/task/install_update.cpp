#include "update/task/install_update.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "backend/backend.h"
#include "backend/protocol.h"
#include "shell/application.h"

namespace qel::update {

InstallOutcome install_update(UpdateParts& parts) {
    // 1. Take the update out; Pending stays empty while the install owns it.
    std::optional<PendingUpdate> taken;
    {
        std::lock_guard lock(parts.pending.mutex);
        taken = std::exchange(parts.pending.update, std::nullopt);
    }
    // 2.
    if (!taken) {
        parts.write_line(backend::update_failed_notice(backend::NOTHING_DOWNLOADED));
        return InstallOutcome::NothingPending;
    }
    // 3. Verify again, then replace the bundle. The backend keeps running meanwhile.
    auto installed = parts.updates.install(taken->update, taken->bytes);
    if (installed) {
        return InstallOutcome::Installed;
    }
    // 5. Report, then put the update back over whatever a cycle stored meanwhile, so that
    // the next request retries the same update.
    const std::string& message = installed.error().message;
    parts.log_line("[qel] update install: " + message);
    parts.write_line(backend::update_failed_notice(message));
    {
        std::lock_guard lock(parts.pending.mutex);
        parts.pending.update = std::move(taken);
    }
    return InstallOutcome::Failed;
}

void install_update(const shell::AppHandle& app) {
    std::shared_ptr<UpdateProvider> provider = app.facility<UpdateProvider>();
    Pending& pending = app.state<Pending>();
    if (!provider) {
        // Without the facility nothing can have been downloaded.
        backend::write_line(app, backend::update_failed_notice(backend::NOTHING_DOWNLOADED));
        return;
    }
    UpdateParts parts{
        .updates = *provider,
        .pending = pending,
        .write_line = [app](std::string_view line) { backend::write_line(app, line); },
        .log_line = [](std::string_view line) { write_diagnostic_line(STDERR_FILENO, line); },
    };
    if (install_update(parts) == InstallOutcome::Installed) {
        // 4. Stop the backend ("quit", the grace period, the forced end), then restart into
        // the new bundle; off the main thread this does not return.
        backend::quit_backend(app);
        app.request_restart();
    }
}

}  // namespace qel::update
