#pragma once
// The signed index of a release's bundle: every entry, with what it must be, so that a client
// can build the new bundle from the files it already has and the objects it downloads, and
// prove the result before it swaps.
//
//   {"version": "1.6.0",
//    "entries": [{"path": "qel-ai-desktop", "kind": "file", "mode": "0755", "size": 4321,
//                 "sha256": "<64 lower-case hex digits>", "object_size": 1234,
//                 "patches": [{"from": "<SHA-256 of an earlier content>", "size": 56}]},
//                {"path": "resources", "kind": "folder", "mode": "0755"},
//                {"path": "app", "kind": "link", "target": "resources/app"}]}
//
// Paths are relative to the bundle's top folder, "/"-separated, without "", "." or ".."
// components; every folder above an entry is an entry of its own, listed before it.
// A file's `object_size` (the bytes of its compressed object) and `patches` (from which earlier
// contents a patch to it is published, and the patch's bytes) are optional: they let a client
// choose the smaller download and know its size before it asks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "semver/version.h"

namespace qel::update {

// A published patch to a file's content from an earlier content.
struct IndexPatch {
    std::string from;  // the earlier content's SHA-256
    std::uint64_t size = 0;
};

struct IndexEntry {
    enum class Kind { File, Folder, Link };
    std::string path;
    Kind kind = Kind::File;
    unsigned mode = 0;       // permission bits (files and folders), never set-ID or sticky
    std::uint64_t size = 0;  // files
    std::string sha256;      // files: the content's SHA-256, 64 lower-case hex digits
    std::string target;      // links
    std::optional<std::uint64_t> object_size;  // files: the compressed object's bytes, if known
    std::vector<IndexPatch> patches;           // files
};

struct BundleIndex {
    semver::Version version;
    std::vector<IndexEntry> entries;
};

// The largest index read: a bundle of a few thousand files takes well under a megabyte.
inline constexpr std::size_t MAX_INDEX_BYTES = std::size_t{16} << 20;

// Any thread. Pure. The index in `text`, or why it is not one, naming the entry at fault.
std::expected<BundleIndex, Error> read_bundle_index(std::string_view text);

// Any thread. The index in `text` once its minisign signature `signature_text` (the
// manifest's form: base64 of the .minisig file) by `pubkey` holds and its trusted comment
// names `announced_version`, with the package's rules and messages (verify_update); the index's
// own version must be that version too. Nothing of the text is read before the signature holds.
std::expected<BundleIndex, Error> verify_bundle_index(std::string_view text,
                                                      std::string_view signature_text,
                                                      std::string_view pubkey,
                                                      std::string_view announced_version);

}  // namespace qel::update
