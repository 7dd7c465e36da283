#pragma once
// What a system-wide install shares among everyone who runs it, beside its bundle: the
// versions rolled back on the install, which no one may install there again, and the versions
// that some person's instance has committed, which no other person's stale probation may roll
// back. Per-user installs have neither: their probation lives in the user's record alone.
//
//   <folder>/<bundle>.rolled-back   root's, 0644: one version a line. Only the swap helper, as
//                                   root, writes it, and it lists a version before the rollback
//                                   exchanges the bundles.
//   <folder>/<bundle>.committed/    root's, 01777: an empty file for each version committed,
//                                   made by the instance that committed it. Its presence is
//                                   what makes an install shared. The helper removes the file
//                                   of a version it installs, so that no file made before the
//                                   install counts.
//
// Everything is reached through the descriptor of the folder that holds the bundle, without
// following a link, and only regular files and folders are read.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel::update {

// Any thread. The names beside the bundle `bundle_name`.
std::string rolled_back_list_name(std::string_view bundle_name);
std::string commits_folder_name(std::string_view bundle_name);

// Any thread. Whether the bundle `bundle_name` in the open folder `folder` is a shared install:
// its commits folder is a folder of root's with the sticky bit.
bool is_shared_install(int folder, std::string_view bundle_name);

// Any thread. The versions rolled back on the install, as listed; none when there is no list
// or it is not a regular file. Lines that are not versions are left out.
std::vector<std::string> read_rolled_back_list(int folder, std::string_view bundle_name);

// Any thread. Whether `version` is listed as rolled back on the install.
bool listed_as_rolled_back(int folder, std::string_view bundle_name, std::string_view version);

// Any thread. Whether some instance committed `version` on a shared install.
bool committed_on_install(int folder, std::string_view bundle_name, std::string_view version);

// Any thread; as the user. Records that this instance committed `version` on the shared
// install; done already is no failure.
std::expected<void, Error> mark_committed(int folder, std::string_view bundle_name,
                                          std::string_view version);

// The swap helper, as root. Adds `version` to the rolled-back list: a new file, flushed, then
// renamed over the list, and the folder flushed.
std::expected<void, Error> add_to_rolled_back_list(int folder, std::string_view bundle_name,
                                                   std::string_view version);

// The swap helper, as root, before it installs `version`: the commits folder made where it is
// missing (root's, 01777), and any file of `version` in it removed.
std::expected<void, Error> prepare_commits_folder(int folder, std::string_view bundle_name,
                                                  std::string_view version);

}  // namespace qel::update
