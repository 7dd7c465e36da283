#pragma once
// The swap helper's side of a copy for everyone that keeps its versions side by side
// (shell/os/install_layout.h): the bundle path is a link <root>/qel-ai to versions/<current>,
// the previous version is the link qel-ai.previous, and a version folder that no link names is
// removed once no running instance holds its lock. Updates and rollbacks move only the links,
// each in one atomic rename, so a running instance keeps its own version's files for its
// whole life.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "shell/os/posix_fd.h"
#include "swap/bundle_swap.h"
#include "swap/replace_options.h"

namespace qel::update {

inline constexpr std::string_view VERSIONS_FOLDER = "versions";

// A copy for everyone with its versions side by side, reached through descriptors only.
struct VersionedInstall {
    std::filesystem::path link;           // <root>/qel-ai, for messages
    shell::UniqueFd root;                 // <root>, a folder only root may change
    std::string name;                     // "qel-ai"
    shell::UniqueFd versions;             // <root>/versions, root's and closed to others
    std::string current;                  // the folder name in versions/ that the link names
    std::optional<std::string> previous;  // the one qel-ai.previous names, if any
};

// As root. None when `bundle` is no link to versions/<folder> (a bundle folder, or a link to
// one, replaced in place). Otherwise the install, when the folder that holds the link passes
// open_root_only_folder and its versions folder is root's and closed to others; else why not.
std::expected<std::optional<VersionedInstall>, Error> open_versioned_install(
    const std::filesystem::path& bundle);

// As root. Makes the tree in `fresh` (a folder made in `install.versions`, already given its
// owner and modes) the version folder `version` and the current version: flushed, renamed to
// versions/<version>, then qel-ai.previous set to the current version and qel-ai to the new
// one, each a link put in place by one rename; the root folder flushed; then sweep_versions.
// A version folder of that name that is not current is replaced when no instance holds it.
std::expected<void, Error> install_version(VersionedInstall& install, TempFolder& fresh,
                                           const std::string& version,
                                           const ReplaceOptions& options);

// As root. The previous version back as the current one: qel-ai.previous renamed over qel-ai,
// the root folder flushed, then sweep_versions.
std::expected<void, Error> restore_previous_version(VersionedInstall& install);

// As root. Removes each version folder that neither link names and that no running instance
// holds (a shared flock, hold_version_folder); one held is left for a later sweep.
void sweep_versions(const VersionedInstall& install);

}  // namespace qel::update
