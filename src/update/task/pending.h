#pragma once
// The downloaded, verified and not yet installed update, as application state. Registered
// empty at start; the update task fills it, the install request takes it out and, after a
// failed install, puts it back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "update/contract/updater.h"
#include "update/delta/delta_update.h"

namespace qel::update {

struct PendingUpdate {
    UpdateInfo update;
    // The package file, its signature verified; or, for a small update, its download folder.
    std::filesystem::path file;
    // Instead of the package: a small update's verified index and checked downloads.
    std::shared_ptr<const DeltaDownload> delta = {};
};

// A pending update as pending-update.json describes it for the next start: the update's
// announcement and where its download is.
struct PendingRecord {
    UpdateInfo update;           // version, date, notes, package URL, size and signature, index
    std::filesystem::path file;  // PendingUpdate::file
    bool small = false;          // a small update's folder, not a package
};

// The lock is held only to copy the version, to replace the content or to take it out and
// put it back: never across a network operation, a wait, a verification, a write to the
// backend or an install, and never together with the Backend lock.
struct Pending {
    std::mutex mutex;
    std::optional<PendingUpdate> update;
    // Held while the pending update's file is brought in line with `update` (describe_pending),
    // so that the file follows the last change whichever thread made it. Taken before `mutex`.
    std::mutex file_mutex;
};

}  // namespace qel::update
