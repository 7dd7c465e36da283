#pragma once
// The update task and the install request on the running application: the self-update
// facility, Pending, the backend's input and standard error, put together for them.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "shell/application.h"
#include "update/task/probation.h"
#include "update/task/update_loop.h"

namespace qel::app {

// The judge of this version's probation, while it runs one; the application's state record.
struct Probation {
    std::mutex mutex;
    std::shared_ptr<update::ProbationJudge> judge;
};

// Main thread, first thing in main, before the toolkit or anything else of this version: counts
// this launch of a version on probation down; at zero puts the previous version back and starts
// it in this process's place (it returns only when there is nothing to do, or that failed).
void judge_launch(char** argv);

// Main thread, before the backend starts. The rollback that the previous version has to tell
// about, taken out of the record, its "[qel]" line written: the version rolled back and its
// cause.
std::optional<update::RollbackNotice> take_rollback(const shell::AppHandle& app);

// Main thread (the setup step). When this version is on probation: the judge, in Probation, and
// its thread, returned to be kept with the application's other threads; else none.
std::jthread start_probation_judge(const shell::AppHandle& app);

// The watcher's thread. The backend's ready line, and its end, for the probation's judge.
void probation_backend_ready(const shell::AppHandle& app);
void probation_backend_ended(const shell::AppHandle& app);

// Main thread, at the exit event: the judge stands down, and an ordinary quit of a version on
// probation releases the watch, so that its end is not taken for a failure.
void end_probation_judgement(const shell::AppHandle& app);

// The update task's thread. Runs the update loop until `stop` is requested.
void run_update_task(const shell::AppHandle& app, std::stop_token stop);

// Main thread: the network monitor's change. A connection no longer metered wakes the update
// task for a download that it deferred.
void connection_metered(update::CheckRequests& requests, bool metered);

// The watcher's thread: what "QEL_UPDATE_CHECK" runs. The update task checks at once, or
// right after the check it is in.
void ask_for_update_check(const shell::AppHandle& app);

// The watcher's thread: what "QEL_UPDATE_CHANNEL <name>" runs. Keeps the channel in the data
// folder for the next checks, or logs why not ("[qel] update channel: ...").
void choose_update_channel(const shell::AppHandle& app, const std::string& name);

// The watcher's thread: what "QEL_UPDATE_INSTALL" runs while the main window exists. After a
// successful install it stops the backend and restarts the application; it returns then only
// when the restart failed. The installed version is on probation from then on (probation.h).
void install_update(const shell::AppHandle& app);

}  // namespace qel::app
