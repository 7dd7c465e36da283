#pragma once
// The self-update facility's install operation: verify the package once more, then put its
// content in place of the application bundle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.h"
#include "update/bundle/bundle_replace.h"

namespace qel::update {

// What the package's signature is checked against, as after the download.
struct SignatureCheck {
    std::string_view signature_text;     // the manifest's `signature`
    std::string_view pubkey;             // the `pubkey` setting
    std::string_view announced_version;  // the version the update service announced
    bool require_signed_version = true;
};

// Caller's thread (the backend watcher); blocks like replace_bundle. Verifies `package`
// (verify_update); only a package that passes replaces the bundle at `bundle`. A replacement
// that needs administrator rights hands the signature and the announced version on to the
// swap helper, which checks them against the key it was built with and always requires the
// signed version. Fails with the verification's or the replacement's message; after a failed
// verification nothing on disk has been touched.
std::expected<void, Error> install_bundle(std::span<const std::uint8_t> package,
                                          const SignatureCheck& signature,
                                          const std::filesystem::path& bundle,
                                          const ReplaceOptions& options = {});

// Any thread. The signature check of the package file `file` as FileCheck wants it: a
// streamed BLAKE2b-512 for an "ED" signature; for an "Ed" one, the file mapped at the end.
FileCheck signature_check(int file, const SignatureCheck& signature);

// Any thread; blocks while it reads. The package file `file`, read from its start in blocks,
// checked against `signature` (verify_update's messages).
std::expected<void, Error> verify_package_file(int file, const SignatureCheck& signature);

// Caller's thread (the backend watcher); blocks like replace_bundle. As install_bundle, from the
// package file `package`: checked as it is unpacked (replace_bundle_file), so that a file
// changed after its download was verified is refused, and never whole in memory.
std::expected<void, Error> install_bundle_file(int package, const SignatureCheck& signature,
                                               const std::filesystem::path& bundle,
                                               const ReplaceOptions& options = {});

// Caller's thread (the backend watcher); blocks like replace_bundle. Checks the small update's
// index against its signature again (verify_bundle_index, by `pubkey`, naming `version`), then
// replaces the bundle with the tree assembled from it (replace_bundle_delta).
std::expected<void, Error> install_delta(const DeltaDownload& delta, std::string_view pubkey,
                                         std::string_view version,
                                         const std::filesystem::path& bundle,
                                         const ReplaceOptions& options = {});

}  // namespace qel::update
