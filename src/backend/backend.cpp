#include "backend/backend.h"

#include <thread>
#include <utility>

namespace qel::backend {

shell::ChildCommand backend_command(const LaunchSettings& settings) {
    const std::filesystem::path app_dir = settings.resource_dir / "app";
    shell::ChildCommand command;
    // Always the runtime beside the shell, never one found along PATH.
    command.program = settings.executable_dir / "node";
    // The path's bytes as they are: any conversion could only make the script unreachable.
    command.args = {(app_dir / "backend.mjs").native()};
    command.env = {
        {"QEL_APP_DIR", app_dir.native()}, {"QEL_DATA_DIR", settings.data_dir.native()},
        {"QEL_SITE", settings.site},       {"QEL_SIGNIN_SITE", settings.signin_site},
        {"QEL_VERSION", settings.version}, {"QEL_PLATFORM", settings.platform},
    };
    // A launch's startup id is for the toolkit alone, which takes it from the environment as it
    // opens the display: the backend may start before that, and never inherits it.
    command.unset = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};
    return command;
}

std::expected<LaunchedBackend, Error> spawn_backend(shell::ChildProcessFacility& processes,
                                                    Backend& backend,
                                                    const LaunchSettings& settings) {
    auto spawned = processes.spawn(backend_command(settings));
    if (!spawned) {
        return std::unexpected(spawned.error());
    }
    {
        std::lock_guard lock(backend.mutex);
        backend.child = std::move(spawned->process);
    }
    return LaunchedBackend{std::move(spawned->events), settings.data_dir / "logs"};
}

void write_line(Backend& backend, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::lock_guard lock(backend.mutex);
    if (backend.child) {
        // A backend that has ended or closed its input makes this fail; that is dropped.
        [[maybe_unused]] auto ignored = backend.child->write_all(line);
    }
}

void quit_backend(Backend& backend, std::chrono::milliseconds grace) {
    std::lock_guard lock(backend.mutex);
    std::optional<BackendChild> child = std::exchange(backend.child, std::nullopt);
    if (!child) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // The write gives up at the deadline, so a backend that reads nothing cannot hold up the
    // exit; any other error (the backend has ended) is dropped.
    [[maybe_unused]] auto ignored = child->write_all("quit\n", deadline);
    // The full grace period, also when the backend ends sooner (sleep_until resumes after
    // signals).
    std::this_thread::sleep_until(deadline);
    if (child->kill() != BackendChild::KillResult::Failed) {
        child->wait();
    }
    child->close_stdin();
}

}  // namespace qel::backend
