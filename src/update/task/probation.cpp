/*
 * Carries a newly installed version from its restart to a commit or a rollback. The state lives in
 * a record in the data folder, which functions here open for themselves and save after a change,
 * so it outlasts the process. begin_probation fills it before the restart, count_launch takes one
 * launch off at the next start, and ProbationJudge then watches the running backend and calls the
 * commit or rollback action it was given. On a shared install, marks kept beside the bundle also
 * count, and a commit there by one instance stops a rollback by another.
 */
#include "update/task/probation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "semver/version.h"
#include "shell/os/posix_fd.h"
#include "swap/bundle_swap.h"
#include "swap/install_record.h"
#include "update/bundle/bundle_process.h"
#include "update/bundle/bundle_replace.h"
#include "update/bundle/probation_record.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SWAP_PROGRAM = "qel-ai-swap";
constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(200);

fs::path previous_bundle(const fs::path& bundle) {
    return bundle.parent_path() / previous_name(bundle);
}

// The descriptor only anchors lookups by name inside the bundle's parent folder; O_PATH needs no
// read permission on that folder. Callers must test valid() before using it.
shell::UniqueFd folder_of(const fs::path& bundle) {
    return shell::UniqueFd(::open(bundle.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A folder that cannot be opened counts as not committed, so roll_back then goes on.
bool committed_by_anyone(const fs::path& bundle, std::string_view version) {
    const shell::UniqueFd folder = folder_of(bundle);
    return folder.valid() &&
           committed_on_install(folder.get(), bundle.filename().native(), version);
}

// Whether `pid` is a live process other than this one that runs `executable`.
bool runs_elsewhere(int pid, const fs::path& executable) {
    // Zero and negative numbers would address process groups, so they are ruled out before kill.
    // Signal 0 delivers nothing and only tests whether the process exists and may be signalled.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) != 0) {
        return false;
    }
    std::error_code error;
    // The number may meanwhile belong to an unrelated process, so its executable has to match too.
    // A link that cannot be read counts as no match.
    const fs::path running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && running == executable;
}

}  // namespace

std::expected<void, Error> begin_probation(const fs::path& data_dir, const fs::path& bundle,
                                           std::string_view version, std::string_view previous,
                                           const std::vector<std::string>& shell_arguments,
                                           const std::function<void(std::string_view)>& log) {
    const fs::path kept = previous_bundle(bundle);
    std::error_code error;
    // Checked before the record is created: without the kept bundle a rollback would have nothing
    // to put back, and the watch is started from that same folder.
    if (!fs::is_directory(kept, error)) {
        return std::unexpected(Error("no previous version was kept at " + kept.native()));
    }
    auto file = ProbationFile::open(data_dir, OpenMode::Create);
    if (!file) {
        return std::unexpected(file.error());
    }
    ProbationRecord& record = (*file)->record();
    record.version = std::string(version);
    record.previous = std::string(previous);
    record.launches_left = PROBATION_LAUNCHES;
    // The restart keeps this process number, so count_launch in the new version finds its own pid
    // here and does not take itself for another instance.
    record.shell_pid = static_cast<int>(::getpid());
    record.watched = false;
    // The watch holds a pidfd of this process, which the restart keeps. It is the user's and
    // refuses to run as root; a shell run by root leaves the probation to the launch count.
    shell::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    if (::geteuid() == 0) {
        log("[qel] update " + std::string(version) +
            ": no watch for a shell run as root; the next launches judge it");
    } else if (pidfd.valid()) {
        // The helper comes from the kept bundle, so the program that watches does not depend on
        // the version being judged.
        const fs::path helper = kept / SWAP_PROGRAM;
        std::vector<std::string> command = {helper.native(),      "watch",
                                            bundle.native(),      data_dir.native(),
                                            std::string(version), "3"};
        command.insert(command.end(), shell_arguments.begin(), shell_arguments.end());
        if (auto started = start_detached(helper, command, pidfd.get()); started) {
            record.watched = true;
        } else {
            log("[qel] update " + std::string(version) +
                ": the watch did not start: " + started.error().message);
        }
    } else {
        log("[qel] update " + std::string(version) +
            ": the watch did not start: " + std::system_category().message(errno));
    }
    // Saved after the attempt to start the watch, so that `watched` tells how it went. A watch
    // that did not start is logged and is not an error.
    return (*file)->save();
}

LaunchVerdict count_launch(const fs::path& data_dir, const fs::path& executable,
                           std::string_view version) {
    auto file = ProbationFile::open(data_dir, OpenMode::Existing);
    // A record that cannot be opened and one that does not exist both give None, so neither holds
    // up the start.
    if (!file || !*file) {
        return LaunchVerdict::None;
    }
    ProbationRecord& record = (*file)->record();
    if (record.version != version) {
        return LaunchVerdict::None;
    }
    // Answered before the count is touched: opening the application again while it is running uses
    // up no launch.
    if (runs_elsewhere(record.shell_pid, executable)) {
        return LaunchVerdict::Elsewhere;
    }
    // The count is saved before the verdict is returned, so a launch that crashes later has
    // already been counted.
    record.launches_left -= 1;
    record.shell_pid = static_cast<int>(::getpid());
    if (!(*file)->save()) {
        // A count that cannot be kept cannot judge; the running shell still does.
        return LaunchVerdict::OnProbation;
    }
    // With 2 launches left, this launch leaves 1 and goes on under probation; the next leaves 0
    // and is told to roll back before starting.
    return record.launches_left <= 0 ? LaunchVerdict::RollBack : LaunchVerdict::OnProbation;
}

std::expected<void, Error> roll_back(const fs::path& data_dir, const fs::path& bundle,
                                     std::string_view version, const std::string& cause,
                                     const ReplaceOptions& options) {
    auto file = ProbationFile::open(data_dir, OpenMode::Existing);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (!*file || (*file)->record().version != version) {
        return std::unexpected(Error(std::string(version) + " is not on probation"));
    }
    ProbationRecord& record = (*file)->record();
    // A commit by any instance on the install outranks this one's judgement: the probation here
    // ends as committed, and the caller gets an error because nothing was rolled back.
    if (committed_by_anyone(bundle, version)) {
        record.commit();
        (void)(*file)->save();
        return std::unexpected(Error(std::string(version) +
                                     " was committed on this install by an instance that ran it; "
                                     "it stays"));
    }
    // Recorded first: a rollback cut short between here and the exchange is never taken
    // again, and the next launch finds no launch left and finishes it.
    const ProbationRecord before = record;
    record.begin_roll_back();
    if (auto saved = (*file)->save(); !saved) {
        return saved;
    }
    // If the exchange fails, the copy taken above undoes the early mark, so the version is on
    // probation again with its former launch count. The result of that second save is dropped in
    // favour of the error that matters, the failed restore.
    if (auto restored = restore_previous_bundle(bundle, record.previous, options); !restored) {
        record = before;
        (void)(*file)->save();
        return restored;
    }
    // The cause is kept in the record until take_rollback_notice collects it.
    record.roll_back(cause);
    return (*file)->save();
}

std::expected<void, Error> commit(const fs::path& data_dir, const fs::path& bundle,
                                  std::string_view version) {
    auto file = ProbationFile::open(data_dir, OpenMode::Existing);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (!*file || (*file)->record().version != version) {
        return std::unexpected(Error(std::string(version) + " is not on probation"));
    }
    (*file)->record().commit();
    // The end of probation must be on disk before the previous bundle is removed. If this save
    // fails, that bundle is still there for a rollback.
    if (auto saved = (*file)->save(); !saved) {
        return saved;
    }
    // False for an install that is not shared and for a version already committed there, so the
    // mark is written only where it is missing. Failing to write it does not fail the commit.
    if (judges_for_install(bundle, version)) {
        (void)commit_on_install(bundle, version);
    }
    const fs::path kept = previous_bundle(bundle);
    if (const shell::UniqueFd folder = folder_of(bundle); folder.valid()) {
        remove_tree_at(folder.get(), kept.filename().native());
    }
    std::error_code error;
    // The outcome is judged by looking at the disk, not by the removal's result. symlink_status
    // examines the entry itself, so a dangling link still counts as present, and so does an entry
    // whose state cannot be determined.
    if (fs::symlink_status(kept, error).type() != fs::file_type::not_found) {
        return std::unexpected(Error("the previous version at " + kept.native() +
                                     " stays until the next update replaces it"));
    }
    return {};
}

void release_watch(const fs::path& data_dir, std::string_view version) {
    auto file = ProbationFile::open(data_dir, OpenMode::Existing);
    // The record is saved only when there is a watch to release; the launch count and the
    // probation itself stay as they are.
    if (file && *file && (*file)->record().version == version && (*file)->record().watched) {
        (*file)->record().watched = false;
        (void)(*file)->save();
    }
}

bool rolled_back_here(const fs::path& data_dir, std::string_view version) {
    auto file = ProbationFile::open(data_dir, OpenMode::Existing);
    return file && *file && (*file)->record().is_bad(version);
}

bool rolled_back_on_install(const fs::path& bundle, std::string_view version) {
    const shell::UniqueFd folder = folder_of(bundle);
    return folder.valid() &&
           listed_as_rolled_back(folder.get(), bundle.filename().native(), version);
}

bool judges_for_install(const fs::path& bundle, std::string_view version) {
    const shell::UniqueFd folder = folder_of(bundle);
    return folder.valid() && is_shared_install(folder.get(), bundle.filename().native()) &&
           !committed_on_install(folder.get(), bundle.filename().native(), version);
}

std::expected<void, Error> commit_on_install(const fs::path& bundle, std::string_view version) {
    const shell::UniqueFd folder = folder_of(bundle);
    if (!folder.valid()) {
        return std::unexpected(
            Error(bundle.parent_path().native() + ": " + std::system_category().message(errno)));
    }
    return mark_committed(folder.get(), bundle.filename().native(), version);
}

std::optional<RollbackNotice> take_rollback_notice(const fs::path& data_dir) {
    auto file = ProbationFile::open(data_dir, OpenMode::Existing);
    if (!file || !*file || (*file)->record().rolled_back.empty()) {
        return std::nullopt;
    }
    ProbationRecord& record = (*file)->record();
    // Both fields are emptied as they are moved out, so once the record is saved a later call
    // finds no version and returns nullopt.
    RollbackNotice notice{std::exchange(record.rolled_back, {}), std::exchange(record.cause, {})};
    (void)(*file)->save();
    return notice;
}

bool on_probation(const fs::path& data_dir, std::string_view version) {
    auto file = ProbationFile::open(data_dir, OpenMode::Existing);
    return file && *file && (*file)->record().version == version;
}

ProbationJudge::ProbationJudge(Actions actions, std::chrono::milliseconds commit_delay,
                               std::chrono::milliseconds ready_limit)
    : m_actions(std::move(actions)), m_commit_delay(commit_delay), m_ready_limit(ready_limit) {}

// The wait in run() does not test m_ready, so this does not end it early; the judge sees the flag
// at its next look, up to 200 ms later. The end of the backend and a stand-down do end the wait.
void ProbationJudge::backend_ready() {
    std::lock_guard lock(m_mutex);
    m_ready = true;
    m_changed.notify_all();
}

void ProbationJudge::backend_ended() {
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

void ProbationJudge::stand_down() {
    std::lock_guard lock(m_mutex);
    m_stood_down = true;
    m_changed.notify_all();
}

void ProbationJudge::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> loaded;
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Returns on a stop request, on either flag, or after the interval, which makes the rest
        // of the loop a poll. The mutex is released while waiting and held again afterwards.
        m_changed.wait_for(lock, stop, LOOK_INTERVAL, [this] { return m_ended || m_stood_down; });
        // Tested before m_ended: on a quit the backend ends as well, and that must not be judged
        // as a failure.
        if (stop.stop_requested() || m_stood_down) {
            return;
        }
        if (m_ended) {
            // The actions run without the mutex. A rollback can block on the disk or a password
            // dialog, and the threads that report backend events would otherwise wait for it.
            lock.unlock();
            m_actions.roll_back("its backend ended during probation");
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!m_ready) {
            // The limit runs from the start of run(), and the verdict falls at the first look at
            // or past it. With a limit of 60000 ms the cause reads "within 60 s".
            if (now - started >= m_ready_limit) {
                lock.unlock();
                m_actions.roll_back("its backend gave no ready line within " +
                                    std::to_string(m_ready_limit.count() / 1000) + " s");
                return;
            }
            continue;
        }
        if (!loaded) {
            // The page query is also made unlocked, so the backend may end meanwhile; going back
            // to the wait tests m_ended again before anything is committed. Once the page has
            // loaded, it is not asked about again.
            lock.unlock();
            const bool page_loaded = m_actions.page_loaded();
            lock.lock();
            if (page_loaded) {
                loaded = Clock::now();
            }
            continue;
        }
        // The delay counts from when the load was noticed. With a delay of 30 s and a load seen at
        // 5 s, the commit comes at the first look at or after 35 s, and the time actually elapsed
        // is passed on.
        if (now - *loaded >= m_commit_delay) {
            lock.unlock();
            m_actions.commit(std::chrono::duration_cast<std::chrono::milliseconds>(now - *loaded));
            return;
        }
    }
}

}  // namespace qel::update
