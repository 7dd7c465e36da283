#pragma once
// The folder that an update replaces, found from the running executable's path.

#include <expected>
#include <filesystem>

#include "common/error.h"

namespace qel::update {

// Any thread. Pure: looks only at the path's text. The executable's folder is the bundle,
// except in a macOS application bundle, where the executable sits in "Contents/MacOS" and the
// ".app" folder two levels above it is the bundle. Fails with "Failed to determine updater
// package extract path." when the path has no such parent folder.
std::expected<std::filesystem::path, Error> bundle_path_for(
    const std::filesystem::path& executable);

}  // namespace qel::update
