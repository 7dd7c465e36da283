#pragma once
// The pending update as the backend can read it: pending-update.json in the data folder, with
// the version, date and release notes of the downloaded update, and where its download is kept,
// so that the next start offers it again without fetching it. It exists only while an update is
// pending; the notices on the backend's input stay as they are.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "update/contract/updater.h"
#include "update/task/pending.h"

namespace qel::update {

inline constexpr std::string_view PENDING_UPDATE_FILE = "pending-update.json";

// Pure; any thread. {"version": "1.6.0", "pub_date": "2024-05-01T12:00:00Z", "notes": "...",
// "file": "<the package file, or the small update's folder>", "download": {"url": "...",
// "signature": "...", "size": 123, "index": {"url": "...", "signature": "..."}, "small": false}}
// and LF, with null for a date, notes, size or index that the service did not announce.
std::string pending_update_json(const PendingRecord& pending);

// Any thread. Replaces `file` whole with the update's description: written to a new private file
// (0600) beside it, then renamed over it, so a reader sees the old or the new one, never a part.
// A file left half-written by a failure is removed.
std::expected<void, Error> write_pending_update_file(const std::filesystem::path& file,
                                                     const PendingRecord& pending);

// Any thread. The pending update that `file` describes, or why it cannot be read (no file, not
// JSON, a field missing or of the wrong type). What it names is checked by whoever uses it.
std::expected<PendingRecord, Error> read_pending_update_file(const std::filesystem::path& file);

// Any thread. Removes `file` if it exists; errors are dropped.
void remove_pending_update_file(const std::filesystem::path& file);

}  // namespace qel::update
