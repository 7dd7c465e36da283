#pragma once
// The update task and the install request on the running application: the self-update
// facility, Pending, the backend's input and standard error, put together for them.

#include <stop_token>
#include <string>

#include "shell/application.h"

namespace qel::app {

// The update task's thread. Runs the update loop until `stop` is requested.
void run_update_task(const shell::AppHandle& app, std::stop_token stop);

// The watcher's thread: what "QEL_UPDATE_CHECK" runs. The update task checks at once, or
// right after the check it is in.
void ask_for_update_check(const shell::AppHandle& app);

// The watcher's thread: what "QEL_UPDATE_CHANNEL <name>" runs. Keeps the channel in the data
// folder for the next checks, or logs why not ("[qel] update channel: ...").
void choose_update_channel(const shell::AppHandle& app, const std::string& name);

// The watcher's thread: what "QEL_UPDATE_INSTALL" runs while the main window exists. After a
// successful install it stops the backend and restarts the application; it returns then only
// when the restart failed.
void install_update(const shell::AppHandle& app);

}  // namespace qel::app
