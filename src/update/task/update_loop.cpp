#include "update/task/update_loop.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "backend/backend.h"
#include "shell/application.h"
#include "shell/os/posix_fd.h"

namespace qel::update {

namespace {

// The version of the pending update, copied under the lock; the lock is not held after.
std::optional<std::string> pending_version(Pending& pending) {
    std::lock_guard lock(pending.mutex);
    if (!pending.update) {
        return std::nullopt;
    }
    return pending.update->update.version;
}

// One cycle that never ends the process: the readers of the service's answers catch their
// libraries' exceptions where they arise, and whatever is still thrown (out of memory, say)
// fails this cycle alone.
std::expected<void, Error> guarded_cycle(UpdateParts& parts) {
    try {
        return check_for_update(parts);
    } catch (const std::exception& error) {
        return std::unexpected(Error(error.what()));
    } catch (...) {
        return std::unexpected(Error("the update check failed unexpectedly"));
    }
}

}  // namespace

bool SteadySleeper::wait(std::chrono::milliseconds duration) {
    // sleep_until resumes after signals and measures on the steady clock, so a change of the
    // wall clock neither shortens nor stretches the wait.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + duration);
    return true;
}

void write_diagnostic_line(int fd, std::string_view text) {
    std::string line(text);
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    line.push_back('\n');
    // A diagnostic that cannot be written is dropped: the update task goes on.
    [[maybe_unused]] auto ignored = shell::write_all(fd, line, shell::NO_WAIT);
}

std::expected<void, Error> check_for_update(UpdateParts& parts) {
    // 1. Obtain an updater.
    auto updater = parts.updates.updater();
    if (!updater) {
        return std::unexpected(std::move(updater.error()));
    }
    // 2. Check. No newer version: nothing logged, nothing sent, Pending untouched.
    auto checked = (*updater)->check();
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (!*checked) {
        return {};
    }
    UpdateInfo& announced = **checked;
    // 3 and 4. A version that is already pending is not downloaded again.
    if (pending_version(parts.pending) != announced.version) {
        // 5. Download; the facility returns the bytes only once their signature has passed.
        // Pending keeps what it holds until then, and after a failure.
        auto bytes = (*updater)->download(announced);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        // 6. The verified download replaces whatever is pending.
        std::string version = announced.version;
        {
            std::lock_guard lock(parts.pending.mutex);
            parts.pending.update = PendingUpdate{std::move(announced), std::move(*bytes)};
        }
        parts.log_line("[qel] update " + version + " downloaded");
    }
    // 7. Announce what is pending now: an install request may have taken it in the meantime.
    // The Pending lock is released before the backend's is taken.
    if (auto version = pending_version(parts.pending)) {
        parts.write_line("update-ready " + *version);
    }
    // 8.
    return {};
}

void run_update_loop(UpdateParts& parts, Sleeper& sleeper) {
    if (!sleeper.wait(FIRST_CHECK_DELAY)) {
        return;
    }
    for (;;) {
        if (auto cycle = guarded_cycle(parts); !cycle) {
            parts.log_line("[qel] update check: " + cycle.error().message);
        }
        // The interval runs from the end of the cycle, however long the cycle took.
        if (!sleeper.wait(CHECK_INTERVAL)) {
            return;
        }
    }
}

namespace {

// Stands in for a missing facility, so that each cycle says what is wrong.
class MissingProvider : public UpdateProvider {
public:
    std::expected<std::unique_ptr<UpdateClient>, Error> updater() override {
        return std::unexpected(Error("the self-update facility is not available"));
    }
    std::expected<void, Error> install(const UpdateInfo&, std::span<const std::uint8_t>) override {
        return std::unexpected(Error("the self-update facility is not available"));
    }
};

}  // namespace

void update_loop(const shell::AppHandle& app) {
    std::shared_ptr<UpdateProvider> provider = app.facility<UpdateProvider>();
    if (!provider) {
        provider = std::make_shared<MissingProvider>();
    }
    UpdateParts parts{
        .updates = *provider,
        .pending = app.state<Pending>(),
        .write_line = [app](std::string_view line) { backend::write_line(app, line); },
        .log_line = [](std::string_view line) { write_diagnostic_line(STDERR_FILENO, line); },
    };
    SteadySleeper sleeper;
    for (;;) {
        run_update_loop(parts, sleeper);
    }
}

void start_update_loop(const shell::AppHandle& app) {
    std::thread([app] { update_loop(app); }).detach();
}

}  // namespace qel::update
