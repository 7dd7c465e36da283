#pragma once
// Verification of an update package against its minisign signature.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "common/error.h"

namespace qel::update {

// A package and what it is checked against.
struct SignedPackage {
    std::span<const std::uint8_t> package;
    std::string_view signature_text;
    std::string_view pubkey;
    std::string_view announced_version;
    bool require_signed_version = true;
};

// Any thread. Checks that `update.package` carries a valid minisign signature by the maker's key.
//
// `signature_text` is the manifest's `signature`: base64 of a minisign signature file (an
// untrusted comment, the signature line, the trusted comment, the global signature).
// `pubkey` is the `pubkey` setting: base64 of a minisign public-key file. Both the "Ed"
// (package signed directly) and "ED" (BLAKE2b-512 of the package signed) algorithms are
// accepted; the key identifier is checked before any signature arithmetic, and both the
// package signature and the global signature over the trusted comment are always checked.
//
// The trusted comment's "version:" field must name `announced_version` (leading "v"s aside,
// compared as versions when both parse). When the field is absent, the package passes only
// if `require_signed_version` is false.
//
// On failure the error's message is the text that the update log shows.
std::expected<void, Error> verify_update(const SignedPackage& update);

}  // namespace qel::update
