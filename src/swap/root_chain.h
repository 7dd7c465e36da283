#pragma once
// Folders and programs that only root can change: what the swap helper, which runs as root,
// may act on, and what the shell may ask pkexec to run as root.

#include <expected>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "shell/os/posix_fd.h"

namespace qel::update {

// Any thread. Opens the folder `path`, an absolute path, one component at a time from the
// root, each with O_PATH | O_DIRECTORY | O_NOFOLLOW (a symbolic link anywhere fails), and
// checks each folder on the way, the root and `path` included: it belongs to root, and neither
// its group nor others may change its entries, unless its sticky bit keeps them from moving
// what is not theirs. Returns the descriptor of `path`: through it a caller reaches what the
// folder holds, whatever is renamed above it later. Fails naming the first folder that fails.
std::expected<shell::UniqueFd, Error> open_root_only_folder(const std::filesystem::path& path);

// Any thread. The folder `name` of the open folder `folder` (whose path is `folder_path`, for
// messages), opened as open_root_only_folder opens each folder on its way and held to the same
// checks.
std::expected<shell::UniqueFd, Error> open_root_only_subfolder(
    int folder, const std::filesystem::path& folder_path, const std::string& name);

// Any thread. Checks that only root can change the program at `path` or what that path
// names: the folders that lead to it pass open_root_only_folder, and the program is a regular
// file of root's that neither its group nor others may write. Symbolic links are resolved
// first; returns the path without them, the one to run.
std::expected<std::filesystem::path, Error> root_only_program(const std::filesystem::path& path);

}  // namespace qel::update
