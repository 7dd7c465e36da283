#pragma once
// The content store from which clients update by parts: every release's bundle as zstd
// objects named by their content, patches from the contents of earlier releases, and an index
// per version that lists them (update/signature/bundle_index.h).
//
//   <store>/files/<sha256>.zst       a file's content; the SHA-256 of the uncompressed bytes
//   <store>/patches/<from>-<to>.zst  content <to> made from content <from> (zstd --patch-from)
//   <store>/index/<version>.json     the bundle's entries, with the sizes of those downloads
//
// A client resolves objects and patches relative to its index's URL (../files/, ../patches/),
// so the three folders are served side by side. The store is kept from release to release:
// an object or a patch, once there, is never written again.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "semver/version.h"
#include "update/signature/bundle_index.h"

namespace qel::release {

// How many earlier releases, the most recent by version, a release carries patches from.
inline constexpr std::size_t PATCHED_RELEASES = 3;

// What writing a release into the store did.
struct StoreReport {
    std::filesystem::path index;           // <store>/index/<version>.json
    std::size_t files = 0;                 // regular files in the bundle
    std::size_t objects_written = 0;       // objects new to the store
    std::size_t patches_listed = 0;        // patches the index offers
    std::size_t patches_written = 0;       // of those, new to the store
    std::uint64_t bytes_written = 0;       // of the new objects and patches
    std::vector<semver::Version> earlier;  // the releases patched from, the latest first
};

// Main thread (it waits for the zstd tool). Writes the bundle `folder` (a staged bundle, or a
// link to one) into `store` as release `version`: an object for every file content the store
// lacks, written whole or not at all (release/partial_file.h); for every file of at most
// MAX_PATCHED_FILE_BYTES whose path held other content (of at most as much) in one of the
// PATCHED_RELEASES latest releases before `version` that the store has an index of, a patch
// made by the zstd tool and kept when it is smaller than the object, after it was decoded back
// as a client decodes it; then index/<version>.json, which replaces an index of that version.
// Folders are made where missing. Fails on the first thing that cannot be read or written.
// Objects and patches are compressed at zstd's `level` (1 to 19): the default takes long once
// and saves every user's download; a lower one suits trial releases and tests.
inline constexpr int DEFAULT_STORE_LEVEL = 19;
std::expected<StoreReport, Error> write_release_store(const std::filesystem::path& folder,
                                                      const semver::Version& version,
                                                      const std::filesystem::path& store,
                                                      int level = DEFAULT_STORE_LEVEL);

// Any thread. The text of `index`: one entry a line in the order given, each member in a fixed
// order, so that the same index gives the same bytes.
std::string index_text(const update::BundleIndex& index);

// Any thread. The SHA-256 of the file at `path`, as 64 lower-case hex digits.
std::expected<std::string, Error> file_sha256(const std::filesystem::path& path);

}  // namespace qel::release
