#pragma once
// The swap helper's install: what qel-ai-swap does as administrator when the user may not
// replace the bundle. It trusts nothing the user could have changed: it verifies the package
// bytes it was handed with its own compiled-in key, unpacks them itself into folders that
// only it may write, and gives the new bundle the owner of the old one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "update/bundle/bundle_replace.h"

namespace qel::update {

// What the helper was built with: the maker's public key (base64 of the minisign public-key
// file) and the version of the application it came with.
struct HelperBuild {
    std::string_view pubkey;
    std::string_view version;
};

// Caller's thread; blocks on the disk. Replaces the bundle at `bundle` with `package`:
//
// 1. the bundle (symbolic links resolved) and every folder above it must belong to root or to
//    the bundle's owner and be closed to writes by group and others (a folder with the sticky
//    bit excepted, as its other users cannot move what is not theirs);
// 2. the package must carry `signature` by `build.pubkey`, its trusted comment must name
//    `signature.version`, and that version must be newer than `build.version`;
// 3. it is unpacked into a fresh 0700 folder beside the bundle, every entry then given the
//    bundle's owner and group and closed to writes by group and others, the top folder 0755;
// 4. put_in_place (bundle_swap.h) swaps it in, flushes included; the old bundle is deleted.
//
// On failure the old bundle is in place and the folders made here are gone, unless the old
// bundle could not be put back: then it is under recovery_name() beside the bundle, else in
// the holding folder, and the message (LEFT_AT_PREFIX) says where.
std::expected<void, Error> install_as_helper(std::span<const std::uint8_t> package,
                                             const std::filesystem::path& bundle,
                                             const PackageSignature& signature,
                                             const HelperBuild& build,
                                             const ReplaceOptions& options = {});

// The helper's standard output, one line: "swapped", "failed", or "left <path>" when the old
// bundle could not be put back and is at <path>.
//
// Any thread. Pure. The line for the outcome of install_as_helper.
std::string helper_outcome_line(const std::expected<void, Error>& outcome);

// Any thread. Pure. The outcome that the helper's exit status and output report:
// success only for status 0 and "swapped"; the LEFT_AT_PREFIX message for "left <path>";
// PRIVILEGED_FAILURE for anything else.
std::expected<void, Error> helper_outcome(int exit_status, std::string_view output);

}  // namespace qel::update
