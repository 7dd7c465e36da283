#pragma once
// Folders that belong to this user alone: the single-instance rendezvous outside a runtime
// folder, the application's data folder with the backend's log, and its cache folder.

#include <expected>
#include <filesystem>

#include "common/error.h"

namespace qel::shell {

// Any thread. Creates `dir` and any missing parent, each new folder with mode 0700 (what XDG
// asks of the folders an application makes for its user); folders that exist are left as they
// are. An error when `dir` cannot be made or is not a folder.
std::expected<void, Error> create_private_dirs(const std::filesystem::path& dir);

// Any thread. Whether `dir` itself, not a link to it, is a folder of this user that nobody else
// may enter.
bool is_private_dir(const std::filesystem::path& dir);

// What make_private_dir does when `dir` itself is a link to a folder.
enum class FolderLink {
    Follow,      // the folder it leads to is narrowed: a place the user chose for it
    LeaveAlone,  // the folder it leads to is not this application's to change
};

// Any thread. create_private_dirs, then an existing folder of this user that others may enter
// is narrowed to its owner. A folder of another user is left as it is, and so is a link's
// folder when `link` says so.
std::expected<void, Error> make_private_dir(const std::filesystem::path& dir,
                                            FolderLink link = FolderLink::Follow);

}  // namespace qel::shell
