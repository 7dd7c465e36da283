#pragma once
// The folder a maker uploads: the release laid out as the static host must serve it.

#include <expected>
#include <filesystem>

#include "common/error.h"

namespace qel::release {

// Main thread; blocks on the disk. Writes into `out_dir` the manifest `manifest_file` at the
// path of the update endpoint that the package's shell asks (its query left out, as a static
// host ignores it) and the package `package_file` at the path of the URL that the manifest
// gives for it, each below a folder named after its host when the two hosts differ. Fails when
// the package's shell names no endpoint, its path holds placeholders (a static host cannot
// serve that), or the manifest gives no URL ending in the package's name. Existing files at
// those paths are replaced.
std::expected<void, Error> write_upload_folder(const std::filesystem::path& manifest_file,
                                               const std::filesystem::path& package_file,
                                               const std::filesystem::path& out_dir);

}  // namespace qel::release
