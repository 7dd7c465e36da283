#pragma once
// The install request: what the backend watcher runs for "QEL_UPDATE_INSTALL".

#include "update/task/update_loop.h"

namespace qel::shell {
class AppHandle;
}

namespace qel::update {

enum class InstallOutcome {
    NothingPending,  // answered "update-failed nothing downloaded"
    Failed,          // reported, and the update put back in Pending
    Installed,       // the bundle holds the new version; the caller stops and restarts
};

// The watcher's thread. Takes the update out of Pending and has the facility verify and
// install it. Answers "update-failed nothing downloaded" when nothing is pending; after a
// failed install logs "[qel] update install: <message>", answers "update-failed <message>"
// (one line) and puts the taken update back, over whatever Pending holds by then.
InstallOutcome install_update(UpdateParts& parts);

// The watcher's thread: install_update with the application's facility, Pending, backend and
// standard error. After a successful install it stops the backend and restarts the
// application, and does not return.
void install_update(const shell::AppHandle& app);

}  // namespace qel::update
