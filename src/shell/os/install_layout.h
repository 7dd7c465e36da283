#pragma once
// Where the running bundle lives, and the path it is started and updated through.
//
// A copy installed for everyone keeps each version in a folder of its own that never moves
// while it exists, and starts and updates through a link that names the current one:
//
//   <root>/qel-ai -> versions/1.6.0        the path everyone runs, and that updates replace
//   <root>/qel-ai.previous -> versions/1.5.12
//   <root>/versions/1.5.12/, <root>/versions/1.6.0/
//
// An instance runs its own version's folder (the kernel resolves the link when the program
// starts) for its whole life: another person's update or rollback only moves the links, and a
// version folder is removed only once no instance holds it (hold_version_folder). A copy of
// one person's own is the bundle folder itself, replaced in place.

#include <filesystem>

namespace qel::shell {

// Any thread. The bundle path for the bundle folder `executable_dir` (the running program's
// folder, links resolved): the link <root>/qel-ai when `executable_dir` is <root>/versions/<v>
// and that link leads into <root>/versions, else `executable_dir` itself.
std::filesystem::path bundle_path_of(const std::filesystem::path& executable_dir);

// Main thread, first thing at start. When `executable_dir` is a version folder of a copy for
// everyone, takes a shared lock (flock) on it for the life of the process and its children
// that keep the descriptor, so that no update removes it meanwhile. Does nothing otherwise,
// and nothing when the lock cannot be had.
void hold_version_folder(const std::filesystem::path& executable_dir);

}  // namespace qel::shell
