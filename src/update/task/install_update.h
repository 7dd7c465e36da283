#pragma once
// The install request: what the backend watcher runs for "QEL_UPDATE_INSTALL".

#include <string>
#include <string_view>

#include "update/task/update_loop.h"

namespace qel::update {

// The notice for a failed install on the backend's input: "update-failed <reason>". The
// reason's CR and LF become spaces, so the notice stays one line. Pure; any thread.
std::string update_failed_notice(std::string_view reason);

inline constexpr std::string_view NOTHING_DOWNLOADED = "nothing downloaded";

enum class InstallOutcome {
    NothingPending,  // answered "update-failed nothing downloaded"
    Failed,          // reported, and the update put back in Pending
    Installed,       // the bundle holds the new version; the caller stops and restarts
};

// The watcher's thread. Takes the update out of Pending and has the facility verify and
// install it. After Installed the caller stops the backend and restarts the application. Answers
// "update-failed nothing downloaded" when nothing is pending; after a failed install logs "[qel]
// update install: <message>", answers "update-failed <message>" (one line) and puts the taken
// update back, over whatever Pending holds by then; a small update that the swap helper
// refused is not put back (a retry would be refused again), and that is logged. Either way the
// pending update's file then describes what Pending holds (describe_pending): after Installed,
// normally nothing. After Installed, `installed_version` (when given) gets the version installed.
InstallOutcome install_update(UpdateParts& parts, std::string* installed_version = nullptr);

}  // namespace qel::update
