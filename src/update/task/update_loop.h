#pragma once
// The update task: a check 20 seconds after start, then one 3 hours after the end of each
// cycle, and one whenever the backend asks ("QEL_UPDATE_CHECK"). A newer version is downloaded,
// verified and kept in Pending, and every cycle that finds the announced version pending tells
// the backend "update-ready <version>". A pending version that its maker has halted since is
// dropped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "update/contract/updater.h"
#include "update/task/pending.h"

namespace qel::update {

// What a download brings: the whole package, or a small update's index and downloads.
struct Download {
    Download() = default;
    Download(std::filesystem::path package) : file(std::move(package)) {}

    // The package file, its signature verified; or, for a small update, its download folder.
    std::filesystem::path file;
    std::shared_ptr<const DeltaDownload> delta;
    // Set when DownloadHooks::may_start refused: the bytes the download would have fetched.
    // Nothing else is set then.
    std::optional<std::uint64_t> deferred;
    // Diagnostic lines for the log: what the small update took, or why it fell back.
    std::vector<std::string> notes;
};

// What the update task asks of a download while it runs.
struct DownloadHooks {
    // Called once, before the first large request (the package; a small update's pieces once
    // its index is read), with the bytes the download will fetch; false defers the download:
    // nothing more is fetched and Download::deferred holds those bytes.
    std::function<bool(std::uint64_t bytes)> may_start;
    // After every chunk: the bytes fetched so far and in all (unthrottled).
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// One updater, obtained for one cycle.
class UpdateClient {
public:
    virtual ~UpdateClient() = default;
    // The calling task's thread; blocks on the network. The update to take, if any, and the
    // newer releases held back (Updater::check); or an error with the text that the update log
    // shows.
    virtual std::expected<CheckOutcome, Error> check(CheckKind kind) = 0;
    // The calling task's thread; blocks on the network. The package, only once its signature
    // has been verified, or the small update once its index and downloads have been checked;
    // or a deferred download (hooks.may_start); or an error (transport, HTTP status,
    // signature). The hooks are called on the calling thread.
    virtual std::expected<Download, Error> download(const UpdateInfo& update,
                                                    const DownloadHooks& hooks) = 0;
};

// What the update task and the install request need of the self-update facility. Tests
// supply their own.
class UpdateProvider {
public:
    virtual ~UpdateProvider() = default;
    // Any thread. A fresh updater from the compiled-in settings, or an error (for instance
    // when the settings name no endpoint). A request of `stop` abandons its transfers.
    virtual std::expected<std::unique_ptr<UpdateClient>, Error> updater(std::stop_token stop) = 0;
    // The watcher's thread; blocks until the bundle has been replaced or the attempt undone.
    // Verifies the pending update's package (or index) once more, then replaces the
    // application bundle with its content. `log` takes diagnostic lines (a fallback's cause).
    virtual std::expected<void, Error> install(
        const PendingUpdate& pending, const std::function<void(std::string_view)>& log) = 0;
    // The update task's thread; blocks while it reads. The update that `record` describes
    // (read_pending_update_file), downloaded before the last quit, checked again from its
    // files (the package against its signature; a small update's index and pieces) without
    // fetching anything; or why it cannot be offered. None by default.
    virtual std::expected<PendingUpdate, Error> restore(const PendingRecord& record) {
        (void)record;
        return std::unexpected(Error("no downloads are kept"));
    }
    // Any thread. The downloads of every release but `version`'s are no longer needed (none:
    // no release's). Nothing by default.
    virtual void keep_only(std::optional<std::string_view> version) { (void)version; }
};

// 20 seconds. Test builds may shorten it with the QEL_FIRST_CHECK_DELAY_MS build setting.
extern const std::chrono::milliseconds FIRST_CHECK_DELAY;
inline constexpr std::chrono::milliseconds CHECK_INTERVAL = std::chrono::hours(3);

// The notice a check asked for by the backend sends when nothing newer is there, and any check
// when it drops a halted update that was pending.
inline constexpr std::string_view UPDATE_NONE_NOTICE = "update-none";

// On a metered connection a scheduled cycle starts no download larger than this (1 MiB).
inline constexpr std::uint64_t METERED_DOWNLOAD_LIMIT = std::uint64_t{1} << 20;

// The notice of a download that a metered connection deferred, followed by the version and the
// bytes it would fetch: sent once per version.
inline constexpr std::string_view UPDATE_DEFERRED_NOTICE = "update-deferred metered";

// Checks asked for by the backend, waiting for the update task, and the wake of a download
// deferred on a metered connection. Application state.
class CheckRequests {
public:
    // Any thread. Asks for a check now; asks made before the task takes them count once.
    void ask();
    // The update task's thread. Whether a check has been asked since the last call.
    bool take();
    // Any thread. The connection is no longer metered: while a download waits for that
    // (await_unmetered), the task's wait ends at once for a scheduled cycle; else nothing.
    void unmetered();
    // The update task's thread. Whether a deferred download waits for an unmetered connection.
    void await_unmetered(bool waiting);
    // The update task's thread. Waits until `deadline` (true), a check is asked or a deferred
    // download may start (true), or `stop` is requested (false).
    bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_asked;
    bool m_pending = false;
    bool m_awaiting_unmetered = false;
    bool m_unmetered = false;
};

// The update task's waits. The application waits on the steady clock; tests replace it.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // The update task's thread. Waits `duration`; false ends the loop.
    virtual bool wait(std::chrono::milliseconds duration) = 0;
};

// Waits on the steady clock until the time is up, or `requests` ends the wait (true), or
// `stop` is requested (false, at once, also in the middle of a wait).
class SteadySleeper : public Sleeper {
public:
    explicit SteadySleeper(std::stop_token stop, CheckRequests* requests = nullptr)
        : m_stop(std::move(stop)), m_requests(requests) {}
    bool wait(std::chrono::milliseconds duration) override;

private:
    std::stop_token m_stop;
    CheckRequests* m_requests;
};

// What a cycle and an install reach of the application.
struct UpdateParts {
    UpdateProvider& updates;
    Pending& pending;
    // Sends one line to the backend (the LF is added there); errors are dropped.
    std::function<void(std::string_view)> write_line;
    // Writes one diagnostic line to standard error (the LF is added there).
    std::function<void(std::string_view)> log_line;
    // Where the pending update's version, date and notes are kept for the backend to read while
    // it is pending (pending_file.h); empty for none.
    std::filesystem::path pending_file = {};
    // Requested when the application quits: a cycle then ends at once, its check or download
    // abandoned, and logs nothing.
    std::stop_token stop = {};
    // Checks the backend asks for; none: only the schedule's.
    CheckRequests* requests = nullptr;
    // Whether an announced version was rolled back on this computer: such a version is never
    // downloaded nor announced; only a newer one is taken. None: every version is taken.
    std::function<bool(std::string_view version)> rolled_back = {};
    // Any thread. Whether the connection is metered now; none: never.
    std::function<bool()> metered = {};
    // The version whose deferred download the backend has been told of, kept from cycle to
    // cycle so that it is told once.
    std::string deferral_told = {};
};

// The update task's thread. One cycle: obtain an updater, check, drop a pending update whose
// release is halted now (logged, "update-none" sent), pass over a version rolled back here
// (logging "[qel] update check: <version> was rolled back on this computer; waiting for a newer
// version"), download what is new and not yet pending (telling the backend its progress,
// progress_notices.h), keep it in Pending (and describe it in `pending_file`), announce the
// pending version. On a metered connection a scheduled cycle defers a download larger than
// METERED_DOWNLOAD_LIMIT, telling the backend "update-deferred metered <version> <bytes>" and
// logging it once per version, and `requests` wakes the task when the connection is no
// longer metered; a manual cycle downloads all the same. Each newer release held back is logged
// ("[qel] update <version>: <why>"). A manual check that finds nothing newer announces what is
// pending, else sends "update-none", once in the cycle. The error's message is what the loop logs,
// its detail a second line.
std::expected<void, Error> check_for_update(UpdateParts& parts,
                                            CheckKind kind = CheckKind::Scheduled);

// The update task's or the watcher's thread. Brings `parts.pending_file` in line with Pending:
// the pending update's description, or no file when nothing is pending. A file that cannot be
// written is logged ("[qel] pending update file: <message>"). Nothing when the path is empty.
void describe_pending(UpdateParts& parts);

// The update task's thread. With nothing pending, puts the update that `parts.pending_file`
// describes back in Pending when the provider can restore it from its download
// (UpdateProvider::restore), and logs "[qel] update <version> downloaded before, checked again";
// else logs why not ("[qel] update <version>: the download kept from before is not used:
// <message>") and removes the file. Whether an update was restored.
bool restore_pending(UpdateParts& parts);

// The update task's thread. First restores a pending update kept from before (restore_pending);
// one restored is offered ("update-ready") at once, after a scheduled cycle that may drop it
// (halted) or replace it (a newer release), or whatever that cycle's outcome. Then waits
// FIRST_CHECK_DELAY, then runs cycles CHECK_INTERVAL apart,
// measured from the end of each; a wait that ends early because a check was asked runs a
// manual cycle at once (one woken for a deferred download, a scheduled cycle), logging "[qel]
// update check: <message>" for a failed one, and
// "[qel] update check: <detail>" after it when the error has a detail.
// Returns only when `sleeper` says so (the application's on a stop request).
void run_update_loop(UpdateParts& parts, Sleeper& sleeper);

}  // namespace qel::update
