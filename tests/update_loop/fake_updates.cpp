/*
 * Plays the update service and the installer from a script and records what the update task asks
 * and says. Each call of `updater` takes one Cycle off the queue and hands it to a new client,
 * whose check and download follow it and note their calls in the shared FakeUpdates; installs draw
 * on a queue of their own. With an empty queue there is no update to offer, and an install
 * succeeds. The records in FakeUpdates have no lock, unlike those in Lines, so a test should read
 * them when no cycle is running.
 */
#include "fake_updates.h"

#include <future>
#include <memory>

namespace qel::update::test {

bool pending_is_held(Pending& pending) {
    // Asked from another thread: a thread may not try a mutex that it holds itself.
    return !std::async(std::launch::async, [&pending] {
                // A lock gained here is released when the lambda returns, so the probe leaves the
                // mutex as it was.
                std::unique_lock lock(pending.mutex, std::try_to_lock);
                return lock.owns_lock();
            }).get();
}

UpdateInfo announced(std::string version) {
    UpdateInfo info;
    // `version` is moved from here, so the lines below must read `info.version`.
    info.version = std::move(version);
    info.current_version = "1.5.12";
    info.download_url = "https://127.0.0.1/pkg-" + info.version + ".tgz";
    info.signature = "signature of " + info.version;
    return info;
}

std::filesystem::path package_of(const std::string& version) {
    return "/cache/updates/" + version + "/package.tar.gz";
}

// Owns its Cycle but only refers to the FakeUpdates, which must outlive it.
class FakeClient : public UpdateClient {
public:
    FakeClient(FakeUpdates& owner, Cycle cycle) : m_owner(owner), m_cycle(std::move(cycle)) {}

    std::expected<CheckOutcome, Error> check(CheckKind kind) override {
        m_owner.note_held();
        m_owner.check_kinds.push_back(kind);
        // Notes the start of the check, before `takes` is added; without a clock a 0 keeps this
        // list in step with `check_kinds`.
        m_owner.check_times.push_back(m_owner.m_clock ? m_owner.m_clock->now
                                                      : std::chrono::milliseconds{0});
        if (m_owner.m_clock) {
            m_owner.m_clock->now += m_cycle.takes;
        }
        if (!m_cycle.check_error.empty()) {
            return std::unexpected(Error(m_cycle.check_error));
        }
        CheckOutcome outcome;
        if (m_cycle.halted) {
            outcome.held.push_back({*m_cycle.halted, HoldReason::Halted, "halted by its maker"});
        }
        if (m_cycle.announce) {
            outcome.offer = announced(*m_cycle.announce);
        }
        return outcome;
    }

    std::expected<Download, Error> download(const UpdateInfo& update,
                                            const DownloadHooks& hooks) override {
        m_owner.note_held();
        // A refusal returns the size as deferred and leaves no entry in `downloads`; failed
        // downloads do leave one.
        if (m_cycle.size && hooks.may_start && !hooks.may_start(*m_cycle.size)) {
            Download deferred;
            deferred.deferred = m_cycle.size;
            return deferred;
        }
        m_owner.downloads.push_back(update.version);
        for (const std::uint64_t done : m_cycle.chunks_done) {
            hooks.progress(done, m_cycle.size.value_or(0));
        }
        if (m_cycle.during_download) {
            m_cycle.during_download();
        }
        if (!m_cycle.download_error.empty()) {
            return std::unexpected(Error(m_cycle.download_error));
        }
        return package_of(update.version);
    }

private:
    FakeUpdates& m_owner;
    Cycle m_cycle;
};

std::expected<std::unique_ptr<UpdateClient>, Error> FakeUpdates::updater(std::stop_token) {
    Cycle cycle = cycles.empty() ? Cycle{} : std::move(cycles.front());
    if (!cycles.empty()) {
        // Popped only after the move above; a cycle with an `updater_error` is used up as well.
        cycles.pop_front();
    }
    if (!cycle.updater_error.empty()) {
        return std::unexpected(Error(cycle.updater_error));
    }
    return std::make_unique<FakeClient>(*this, std::move(cycle));
}

std::expected<void, Error> FakeUpdates::install(const PendingUpdate& pending,
                                                const std::function<void(std::string_view)>&) {
    note_held();
    installs.push_back(pending);
    // Runs before the outcome is read, so the hook can still script the result of this very
    // install.
    if (during_install) {
        during_install();
    }
    std::string error = install_errors.empty() ? std::string() : install_errors.front();
    if (!install_errors.empty()) {
        install_errors.pop_front();
    }
    if (error.empty()) {
        return {};
    }
    // "message<TAB>detail": an error with its cause apart.
    if (const std::size_t tab = error.find('\t'); tab != std::string::npos) {
        // Splits at the first TAB: "disk full<TAB>code 28" gives the message "disk full" and the
        // detail "code 28".
        return std::unexpected(Error(error.substr(0, tab), error.substr(tab + 1)));
    }
    return std::unexpected(Error(error));
}

std::vector<std::string> Lines::backend() const {
    std::lock_guard lock(m_mutex);
    return m_backend;
}

std::vector<std::string> Lines::log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

void Lines::clear() {
    std::lock_guard lock(m_mutex);
    m_backend.clear();
    m_log.clear();
}

UpdateParts Lines::parts(UpdateProvider& updates, Pending& pending) {
    // The callbacks keep references to this recorder and to `pending`, so both must outlive the
    // returned parts.
    return UpdateParts{
        .updates = updates,
        .pending = pending,
        .write_line =
            [this, &pending](std::string_view line) {
                // The Backend lock is never taken while Pending is held.
                std::string text(line);
                // Marks the line instead of failing at once, so a test comparing lines sees the
                // broken lock order.
                if (pending_is_held(pending)) {
                    text.insert(0, "(Pending held) ");
                }
                std::lock_guard lock(m_mutex);
                m_backend.push_back(std::move(text));
            },
        .log_line =
            [this](std::string_view line) {
                std::lock_guard lock(m_mutex);
                m_log.emplace_back(line);
            },
    };
}

std::optional<std::string> pending_version(Pending& pending) {
    // The caller must not hold this mutex already, as it is not recursive.
    std::lock_guard lock(pending.mutex);
    if (!pending.update) {
        return std::nullopt;
    }
    return pending.update->update.version;
}

}  // namespace qel::update::test
