#pragma once
// The update task and the install request on the running application: the self-update
// facility, Pending, the backend's input and standard error, put together for them.

#include <stop_token>

#include "shell/application.h"

namespace qel::app {

// The update task's thread. Runs the update loop until `stop` is requested.
void run_update_task(const shell::AppHandle& app, std::stop_token stop);

// The watcher's thread: what "QEL_UPDATE_INSTALL" runs while the main window exists. After a
// successful install it stops the backend and restarts the application; it returns then only
// when the restart failed.
void install_update(const shell::AppHandle& app);

}  // namespace qel::app
