#pragma once
// The folder a maker uploads: the release laid out as the static host must serve it.

#include <expected>
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace qel::release {

// Main thread; blocks on the disk. Writes into `out_dir` the manifest `manifest_file` at the
// path of the update endpoint that the package's shell asks (its query left out, as a static
// host ignores it) and the package `package_file` at the path of the URL that the manifest
// gives for it, each below a folder named after its host when the two hosts differ. Fails when
// the package's shell names no endpoint, its path holds placeholders (a static host cannot
// serve that), or the manifest gives no URL ending in the package's name. Existing files at
// those paths are replaced.
//
// When the package's platform entry names an index, the index is laid out at the path of its
// URL, taken from `store` (default: the folder "store" beside the package) as
// index/<name of the URL's file>, and beside the index's folder, as a client fetches them,
// files/<sha256>.zst of each file it lists and patches/<from>-<to>.zst of each patch, linked
// from the store where the two share a file system, else copied. Fails when the store lacks
// one of them. With more than one host among the endpoint, the package and the index, each
// tree goes below a folder named after its host. Fails, before anything is written, when one
// of those hosts is not a domain name (dot-separated labels of 1 to 63 characters of a-z, 0-9
// and '-', none at a label's ends, at most 253 characters, one trailing dot allowed) or an IP
// address, and when a path would lead outside `out_dir`.
std::expected<void, Error> write_upload_folder(
    const std::filesystem::path& manifest_file, const std::filesystem::path& package_file,
    const std::filesystem::path& out_dir,
    const std::optional<std::filesystem::path>& store = std::nullopt);

}  // namespace qel::release
