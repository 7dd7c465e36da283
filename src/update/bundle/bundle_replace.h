#pragma once
// Replacing the application bundle on disk with the content of an update package.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "swap/replace_options.h"
#include "update/delta/delta_update.h"

namespace qel::update {

// How the detail of that failure begins when the swap helper ran, as administrator, and refused.
inline constexpr std::string_view HELPER_REFUSED = "the swap helper refused";

// Caller's thread (the backend watcher); blocks until the bundle is replaced or the attempt
// has been undone, a password dialog included. Puts the content of `package`, a verified
// gzip-compressed tar archive, at `bundle` in place of the bundle there:
//
// - the package is unpacked into a fresh folder on the bundle's device, flushed to disk, then
//   exchanged with the bundle in one atomic rename; where the file system cannot exchange,
//   the bundle is moved aside and the new one moved in, and the old one put back if that
//   fails; the bundle's folder is flushed after (put_in_place, bundle_swap.h);
// - when the user may not replace the bundle, the swap helper does it as administrator: it is
//   handed the package bytes and `options.signature`, verifies them with its compiled-in key
//   and unpacks them itself, and gives the new bundle the old one's owner (helper_install.h);
// - on success "touch" marks the bundle changed and the old bundle is kept beside it under
//   previous_name() (bundle_swap.h), in place of any kept before, until the new version is
//   committed or rolled back (restore_previous_bundle).
//
// The bundle path always holds a whole bundle, old or new, except for the moment between
// the two moves. On failure the old bundle is in place and the temporary folders are gone; if
// it could not be put back it is left under "<name> (previous version)" beside the bundle,
// else in the home folder (not by the helper, whose home is root's), else in the holding
// folder, and the message says where.
std::expected<void, Error> replace_bundle(std::span<const std::uint8_t> package,
                                          const std::filesystem::path& bundle,
                                          const ReplaceOptions& options = {});

// A check of the package's bytes as they are unpacked, begun afresh for each unpack: `add`
// takes every byte of the file in order, `finish` gives the verdict once all are in. A package
// that fails it is not swapped in.
struct FileChecker {
    std::function<void(std::span<const std::uint8_t>)> add;
    std::function<std::expected<void, Error>()> finish;
};
struct FileCheck {
    std::function<std::expected<FileChecker, Error>()> begin;
};

// Caller's thread (the backend watcher); blocks like replace_bundle. As replace_bundle, from the
// package file `package` (a descriptor, read from its start, never whole into memory): the
// package is unpacked as it is read, every byte passing `check`, and only a package that passes
// is swapped in. When the user may not replace the bundle, the swap helper reads the same file
// as its standard input and checks the signature itself.
std::expected<void, Error> replace_bundle_file(int package, const FileCheck& check,
                                               const std::filesystem::path& bundle,
                                               const ReplaceOptions& options = {});

// The message when a small update's new bundle does not come out as its index lists it; the
// cause is the detail. Nothing has changed on disk then, and the full package is the way on.
inline constexpr const char* DELTA_MISMATCH = "The small update does not match its index";

// Caller's thread (the backend watcher); blocks like replace_bundle. As replace_bundle, with
// the new bundle assembled from the installed bundle and `delta`'s checked downloads
// (assemble_bundle, bundle_assemble.h) instead of unpacked; a tree that does not come out as
// the index lists it fails with DELTA_MISMATCH. When the user may not replace the bundle, the
// swap helper is handed the index, its signature and the downloads (delta_helper_input), and
// checks and assembles them itself as administrator.
std::expected<void, Error> replace_bundle_delta(const DeltaDownload& delta,
                                                const std::filesystem::path& bundle,
                                                const ReplaceOptions& options = {});

// Caller's thread; blocks on the disk, and on a password dialog for a root-owned bundle. Puts
// the previous bundle kept beside `bundle` back in its place (restore_previous, bundle_swap.h)
// and deletes the bundle it replaces. When the user may not do that, the previous bundle's own
// swap helper does it as administrator ("rollback <bundle> <previous_version>"), with the
// checks of an install but no version floor.
std::expected<void, Error> restore_previous_bundle(const std::filesystem::path& bundle,
                                                   std::string_view previous_version,
                                                   const ReplaceOptions& options = {});

}  // namespace qel::update
