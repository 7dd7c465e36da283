#pragma once
// Probation of an installed update: the record written before the restart, the launch count
// that a new shell takes before anything else, the judge that commits the new version or rolls
// it back while it runs, and the rollback and commit themselves. The record and the bundle
// steps are the bundle library's (probation_record.h, bundle_replace.h); the swap helper's
// watch (probation_watch.h) judges the restart from outside the new version.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "swap/replace_options.h"

namespace qel::update {

// 30 seconds after the page loaded with the backend still running. Test builds may shorten it
// with the QEL_PROBATION_COMMIT_MS build setting.
extern const std::chrono::milliseconds PROBATION_COMMIT_DELAY;
// A backend that has given no ready line by then fails the probation.
inline constexpr std::chrono::milliseconds PROBATION_READY_LIMIT = std::chrono::seconds(60);

// Any thread. Writes the probation of `version`, which replaced `previous` in `bundle`, for
// the process `shell_pid` that restarts into it, and starts the watch: the previous bundle's
// swap helper, detached, with a pidfd of this process and `shell_arguments` to start the
// previous version with. Fails, writing nothing, when no previous bundle was kept. A watch
// that cannot start leaves the probation to the launch count and the running shell.
std::expected<void, Error> begin_probation(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& bundle,
                                           std::string_view version, std::string_view previous,
                                           const std::vector<std::string>& shell_arguments,
                                           const std::function<void(std::string_view)>& log);

enum class LaunchVerdict {
    None,         // nothing on probation for this version
    OnProbation,  // a launch counted; the running shell judges it
    Elsewhere,    // another process runs this version on probation; this launch hands over
    RollBack,     // no launch left: roll back before starting
};

// Main thread, first thing at start. Counts this launch of `version` (the running shell's,
// from `executable`) down.
LaunchVerdict count_launch(const std::filesystem::path& data_dir,
                           const std::filesystem::path& executable, std::string_view version);

// Any thread; blocks on the disk and, for a root-owned bundle, a password dialog. Puts the
// previous bundle back in place of `version` in `bundle`, records `version` as rolled back for
// `cause` and ends its probation. Nothing else in the data folder is touched. Fails, with the
// record unchanged, when the previous bundle cannot be put back or `version` is not on
// probation.
// The version is recorded as bad, with no launch left, before the bundles are exchanged: a
// rollback cut short in between is never offered again and is finished by the next launch. On
// a shared install a version that some instance committed is not rolled back: its probation
// here ends as committed, and the error says why.
std::expected<void, Error> roll_back(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& bundle, std::string_view version,
                                     const std::string& cause, const ReplaceOptions& options = {});

// Any thread. Commits `version`: its probation ends and the previous bundle beside `bundle` is
// removed; on a shared install, the commit is recorded for everyone (commit_on_install). A previous
// bundle that the user may not remove (a root-owned install) is left, and the next install replaces
// it; the error says so, with the probation ended all the same.
std::expected<void, Error> commit(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& bundle, std::string_view version);

// Any thread. On an ordinary quit of `version` on probation: the watch leaves it, and the next
// launch's count goes on judging it.
void release_watch(const std::filesystem::path& data_dir, std::string_view version);

// Any thread. Whether `version` was rolled back here; a damaged or missing record says no.
bool rolled_back_here(const std::filesystem::path& data_dir, std::string_view version);

// A system-wide install, which several people may run (install_record.h): its rollbacks and
// commits belong to the install, not to one person's record.
//
// Any thread. Whether `version` was rolled back on the install of `bundle` by anyone.
bool rolled_back_on_install(const std::filesystem::path& bundle, std::string_view version);
// Any thread. Whether this instance, running `version` from the shared install of `bundle`,
// is to judge it for everyone: no instance has committed it there yet.
bool judges_for_install(const std::filesystem::path& bundle, std::string_view version);
// Any thread. Records that an instance committed `version` on the shared install of `bundle`.
std::expected<void, Error> commit_on_install(const std::filesystem::path& bundle,
                                             std::string_view version);

// Any thread. The rollback not yet told (its version and cause), taken out of the record.
struct RollbackNotice {
    std::string version;
    std::string cause;
};
std::optional<RollbackNotice> take_rollback_notice(const std::filesystem::path& data_dir);

// Whether `version` is on probation in the record now, and not yet judged by a running shell.
bool on_probation(const std::filesystem::path& data_dir, std::string_view version);

// The running shell's judgement of its own probation: a rollback at once when the backend ends
// or gives no ready line within the ready limit; a commit once the ready line came, the page
// loaded, and the commit delay passed after that without the backend ending.
class ProbationJudge {
public:
    struct Actions {
        // Whether the backend's page has loaded in the main window (the page itself, not the
        // images, fonts or scripts it asks for); asked every 200 ms.
        std::function<bool()> page_loaded;
        // The commit, `since_load` after the page loaded.
        std::function<void(std::chrono::milliseconds since_load)> commit;
        std::function<void(const std::string& cause)> roll_back;
    };
    ProbationJudge(Actions actions, std::chrono::milliseconds commit_delay,
                   std::chrono::milliseconds ready_limit);

    // Any thread. The backend's ready line came; its end.
    void backend_ready();
    void backend_ended();
    // Any thread. The application quits: no judgement any more.
    void stand_down();
    // The judge's own thread. Returns after the judgement, on stand_down or on `stop`.
    void run(std::stop_token stop);

private:
    Actions m_actions;
    std::chrono::milliseconds m_commit_delay, m_ready_limit;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_ready = false, m_ended = false, m_stood_down = false;
};

}  // namespace qel::update
