#pragma once
// The swap helper's install: what qel-ai-swap does as administrator when the user may not
// replace the bundle. It trusts nothing the user could have changed: it acts only on a bundle
// in folders that root alone can change, reached through descriptors it opened itself; it
// verifies the package with its own compiled-in key while copying it to a file of its own;
// it unpacks that file itself into a folder that only it may write, and gives the new bundle
// the owner of the old one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "swap/delta_input.h"
#include "swap/replace_options.h"

namespace qel::update {

// What the helper was built with: the maker's public key (base64 of the minisign public-key
// file) and the version of the application it came with.
struct HelperBuild {
    std::string_view pubkey;
    std::string_view version;
};

// What the helper is asked to do: install a package or a small update (delta_input.h), or put
// the previous bundle back.
enum class HelperVerb { Install, InstallDelta, RollBack };

// What the helper is asked to do: its command line "install <bundle> <version> <signature>",
// "install-delta <bundle> <version> <index signature>", or "rollback <bundle> <version>" (the
// version of the previous bundle kept beside the bundle).
struct HelperRequest {
    std::filesystem::path bundle;
    PackageSignature signature;
    HelperVerb verb = HelperVerb::Install;
};

// The largest input taken, package or small update: the disk beside the bundle is not the
// caller's to fill.
inline constexpr std::uint64_t MAX_HELPER_PACKAGE_BYTES = std::uint64_t{2} << 30;

// Any thread. Pure. The request in `arguments` (the command line after the program's name):
// "install" or "install-delta", an absolute bundle path, a version and a signature, each of them
// bounded. Fails with the reason, which the helper prints after its usage line.
std::expected<HelperRequest, Error> read_helper_request(std::span<const char* const> arguments);

// Caller's thread, in a process whose other threads do not use the working folder (it is
// moved for the unpack and put back); blocks on `input` and the disk. Replaces the bundle
// `request.bundle` with what is read from `input` (a descriptor, up to its end): the package,
// or for InstallDelta the small update as delta_helper_input writes it:
//
// 1. the bundle's path (symbolic links resolved) is opened one folder at a time from the root,
//    each folder held to belong to root and be closed to writes by group and others (a folder
//    with the sticky bit excepted) (open_root_only_folder); everything after goes through the
//    descriptor of the folder that holds the bundle;
// 2. the bundle must be a folder that others than its owner may not change, holding the
//    programs qel-ai-desktop and qel-ai-swap;
// 3. the version asked for must be newer than the helper's own and than the installed
//    bundle's, read from the version marker of its swap helper;
// 4. a package is copied to a private file beside the bundle, its signature checked on the way
//    (by `build.pubkey`, its trusted comment naming the version asked for); it is never held in
//    memory;
// 5. a package is unpacked from that file into a fresh 0700 folder beside the bundle. A small
//    update's index is read from the input and verified first, by `build.pubkey` and naming the
//    version asked for, then its pieces, each within what the index allows and copied into a
//    file without a name in the holding folder (read_delta_helper_input);
//    the new tree is assembled in the fresh folder from them and from the installed bundle,
//    every file checked against its size and SHA-256 as it is written and the tree against the
//    index (assemble_bundle). Every entry is then given the bundle's owner and group and closed
//    to writes by group and others, the top folder 0755;
// 6. put_in_place (bundle_swap.h) swaps it in, flushes included; the old bundle is kept,
//    root-owned as it was, under previous_name() beside the bundle (keep_previous). Where the
//    bundle path is a link into versions/ (version_folders.h), the tree becomes the folder of
//    its version there and the links move instead (install_version).
//
// A version listed as rolled back on the install is refused after step 3 (install_record.h).
//
// For RollBack, after step 1 the bundle and the previous bundle beside it must both pass
// step 2, with the same owner, and the previous one's swap helper must carry the version asked
// for; a version committed on the install is refused, and the version rolled back is listed
// before they are exchanged back and the bundle rolled back deleted (restore_previous), or the
// previous link renamed over the bundle path (restore_previous_version).
//
// On failure the old bundle is in place and the folders made here are gone, unless the old
// bundle could not be put back: then it is under recovery_name() beside the bundle, else in
// the holding folder, and the message (LEFT_AT_PREFIX) says where.
std::expected<void, Error> install_as_helper(int input, const HelperRequest& request,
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
