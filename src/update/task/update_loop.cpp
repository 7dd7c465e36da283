#include "update/task/update_loop.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "update/task/pending_file.h"
#include "update/task/progress_notices.h"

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
std::expected<void, Error> guarded_cycle(UpdateParts& parts, CheckKind kind) {
    try {
        return check_for_update(parts, kind);
    } catch (const std::exception& error) {
        return std::unexpected(Error(error.what()));
    } catch (...) {
        return std::unexpected(Error("the update check failed unexpectedly"));
    }
}

// Whether a download of `bytes` may start now: always for a check the person asked for (the
// download starts whatever it costs), and on a connection that is not metered.
bool may_start(UpdateParts& parts, CheckKind kind, std::uint64_t bytes) {
    if (kind == CheckKind::Manual || bytes <= METERED_DOWNLOAD_LIMIT || !parts.metered) {
        return true;
    }
    // Awaited before the connection is read, so that an end of metering in between still
    // wakes the task.
    if (parts.requests) {
        parts.requests->await_unmetered(true);
    }
    if (parts.metered()) {
        return false;
    }
    if (parts.requests) {
        parts.requests->await_unmetered(false);
    }
    return true;
}

// A download that a metered connection deferred: the backend is told once per version, so
// that it can offer the download.
void defer_download(UpdateParts& parts, const std::string& version, std::uint64_t bytes) {
    if (parts.deferral_told == version) {
        return;
    }
    parts.deferral_told = version;
    parts.log_line("[qel] update " + version + ": " + std::to_string(bytes) +
                   " bytes; not downloaded on a metered connection until it is asked for or the "
                   "connection is no longer metered");
    parts.write_line(std::string(UPDATE_DEFERRED_NOTICE) + " " + version + " " +
                     std::to_string(bytes));
}

}  // namespace

void CheckRequests::ask() {
    std::lock_guard lock(m_mutex);
    m_pending = true;
    m_asked.notify_all();
}

bool CheckRequests::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_pending, false);
}

void CheckRequests::unmetered() {
    std::lock_guard lock(m_mutex);
    if (m_awaiting_unmetered) {
        m_unmetered = true;
        m_asked.notify_all();
    }
}

void CheckRequests::await_unmetered(bool waiting) {
    std::lock_guard lock(m_mutex);
    m_awaiting_unmetered = waiting;
    m_unmetered = m_unmetered && waiting;
}

bool CheckRequests::wait_until(std::chrono::steady_clock::time_point deadline,
                               std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    m_asked.wait_until(lock, stop, deadline, [this] { return m_pending || m_unmetered; });
    // A wake for the deferred download ends this wait only; the cycle it starts is scheduled.
    m_unmetered = false;
    return !stop.stop_requested();
}

bool SteadySleeper::wait(std::chrono::milliseconds duration) {
    if (m_requests) {
        return m_requests->wait_until(std::chrono::steady_clock::now() + duration, m_stop);
    }
    // A wait that nothing notifies but a stop request. The deadline is on the steady clock, so a
    // change of the wall clock neither shortens nor stretches the wait.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + duration;
    return !woken.wait_until(lock, m_stop, deadline, [] { return false; }) &&
           !m_stop.stop_requested();
}

void describe_pending(UpdateParts& parts) {
    if (parts.pending_file.empty()) {
        return;
    }
    std::lock_guard file_lock(parts.pending.file_mutex);
    std::optional<PendingRecord> described;
    {
        std::lock_guard lock(parts.pending.mutex);
        if (parts.pending.update) {
            const PendingUpdate& pending = *parts.pending.update;
            const UpdateInfo& update = pending.update;
            described.emplace();
            described->update.version = update.version;
            described->update.notes = update.notes;
            described->update.pub_date = update.pub_date;
            described->update.download_url = update.download_url;
            described->update.signature = update.signature;
            described->update.package_size = update.package_size;
            described->update.index_url = update.index_url;
            described->update.index_signature = update.index_signature;
            described->file = pending.file;
            described->small = pending.delta != nullptr;
        }
    }
    if (!described) {
        remove_pending_update_file(parts.pending_file);
        return;
    }
    if (auto written = write_pending_update_file(parts.pending_file, *described); !written) {
        parts.log_line("[qel] pending update file: " + written.error().message);
    }
}

std::expected<void, Error> check_for_update(UpdateParts& parts, CheckKind kind) {
    // 1. Obtain an updater.
    auto updater = parts.updates.updater(parts.stop);
    if (!updater) {
        return std::unexpected(std::move(updater.error()));
    }
    // 2. Check. No newer version: nothing logged, nothing sent, Pending untouched.
    auto checked = (*updater)->check(kind);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // A download deferred by an earlier cycle waits no longer unless this one defers it again.
    if (parts.requests) {
        parts.requests->await_unmetered(false);
    }
    for (const std::string& note : checked->notes) {
        parts.log_line(note);
    }
    for (const HeldRelease& held : checked->held) {
        parts.log_line("[qel] update " + held.version + ": " + held.text);
    }
    // An asked check answers once: a drop has already said that no update waits.
    bool told_none = false;
    auto tell_none = [&] {
        if (!std::exchange(told_none, true)) {
            parts.write_line(UPDATE_NONE_NOTICE);
        }
    };
    // A halted release is taken by nobody new: one that waits to be installed is dropped.
    for (const HeldRelease& held : checked->held) {
        if (held.reason != HoldReason::Halted) {
            continue;
        }
        bool dropped = false;
        {
            std::lock_guard lock(parts.pending.mutex);
            if (parts.pending.update && parts.pending.update->update.version == held.version) {
                parts.pending.update.reset();
                dropped = true;
            }
        }
        if (dropped) {
            parts.log_line("[qel] update " + held.version + ": the downloaded update is dropped");
            describe_pending(parts);
            parts.updates.keep_only(std::nullopt);
            tell_none();
        }
    }
    if (!checked->offer) {
        if (kind == CheckKind::Manual) {
            if (auto version = pending_version(parts.pending)) {
                parts.write_line("update-ready " + *version);
            } else {
                tell_none();
            }
        }
        return {};
    }
    UpdateInfo& announced = *checked->offer;
    if (parts.rolled_back && parts.rolled_back(announced.version)) {
        parts.log_line("[qel] update check: " + announced.version +
                       " was rolled back on this computer; waiting for a newer version");
        if (kind == CheckKind::Manual) {
            tell_none();
        }
        return {};
    }
    // 3 and 4. A version that is already pending is not downloaded again.
    if (pending_version(parts.pending) != announced.version) {
        // 5. Download; the facility returns the bytes only once their signature has passed.
        // Pending keeps what it holds until then, and after a failure.
        ProgressNotices progress(announced.version, parts.write_line);
        const DownloadHooks hooks{
            .may_start = [&](std::uint64_t bytes) { return may_start(parts, kind, bytes); },
            .progress = [&](std::uint64_t done,
                            std::uint64_t total) { progress.report(done, total); },
        };
        auto download = (*updater)->download(announced, hooks);
        if (!download) {
            return std::unexpected(std::move(download.error()));
        }
        for (const std::string& note : download->notes) {
            parts.log_line(note);
        }
        if (download->deferred) {
            defer_download(parts, announced.version, *download->deferred);
            // What is pending is still there to install.
            if (auto version = pending_version(parts.pending)) {
                parts.write_line("update-ready " + *version);
            }
            return {};
        }
        progress.complete();
        // 6. The verified download replaces whatever is pending.
        std::string version = announced.version;
        {
            std::lock_guard lock(parts.pending.mutex);
            parts.pending.update = PendingUpdate{std::move(announced), std::move(download->file),
                                                 std::move(download->delta)};
        }
        parts.log_line("[qel] update " + version + " downloaded");
        describe_pending(parts);
        // What an update pending before, or an earlier attempt, left is no longer needed.
        parts.updates.keep_only(version);
    }
    // 7. Announce what is pending now: an install request may have taken it in the meantime.
    // The Pending lock is released before the backend's is taken.
    if (auto version = pending_version(parts.pending)) {
        parts.write_line("update-ready " + *version);
    }
    // 8.
    return {};
}

bool restore_pending(UpdateParts& parts) {
    if (parts.pending_file.empty() || pending_version(parts.pending)) {
        return false;
    }
    auto record = read_pending_update_file(parts.pending_file);
    if (!record) {
        describe_pending(parts);
        return false;
    }
    std::expected<PendingUpdate, Error> restored = [&]() -> std::expected<PendingUpdate, Error> {
        try {
            return parts.updates.restore(*record);
        } catch (const std::exception& error) {
            return std::unexpected(Error(error.what()));
        }
    }();
    if (!restored) {
        parts.log_line("[qel] update " + record->update.version +
                       ": the download kept from before is not used: " + restored.error().message);
        describe_pending(parts);
        return false;
    }
    {
        std::lock_guard lock(parts.pending.mutex);
        parts.pending.update = std::move(*restored);
    }
    parts.log_line("[qel] update " + record->update.version + " downloaded before, checked again");
    describe_pending(parts);
    return true;
}

void run_update_loop(UpdateParts& parts, Sleeper& sleeper) {
    if (restore_pending(parts)) {
        // Offered again at once, once the service has had its say: a release halted or
        // superseded since is dropped or replaced by that cycle. Without an answer, what was
        // verified is offered all the same.
        bool announced = false;
        UpdateParts first = parts;
        first.write_line = [&](std::string_view line) {
            announced = announced || line.starts_with("update-ready ");
            parts.write_line(line);
        };
        if (auto cycle = guarded_cycle(first, CheckKind::Scheduled);
            !cycle && !parts.stop.stop_requested()) {
            parts.log_line("[qel] update check: " + cycle.error().message);
            if (!cycle.error().detail.empty()) {
                parts.log_line("[qel] update check: " + cycle.error().detail);
            }
        }
        if (auto version = pending_version(parts.pending); version && !announced) {
            parts.write_line("update-ready " + *version);
        }
    }
    if (!sleeper.wait(FIRST_CHECK_DELAY)) {
        return;
    }
    for (;;) {
        const CheckKind kind =
            parts.requests && parts.requests->take() ? CheckKind::Manual : CheckKind::Scheduled;
        // A cycle cut short because the application quits is no failure to report.
        if (auto cycle = guarded_cycle(parts, kind); !cycle && !parts.stop.stop_requested()) {
            parts.log_line("[qel] update check: " + cycle.error().message);
            if (!cycle.error().detail.empty()) {
                parts.log_line("[qel] update check: " + cycle.error().detail);
            }
        }
        // The interval runs from the end of the cycle, however long the cycle took.
        if (!sleeper.wait(CHECK_INTERVAL)) {
            return;
        }
    }
}

}  // namespace qel::update
