#pragma once
// Verification of an update package against its minisign signature.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// `pubkey` is the `pubkey` setting: base64 of a minisign public-key file, or of several,
// separated by commas or white space; the signature's key identifier picks the key, and a
// signature by any of them holds. Both the "Ed"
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

// Any thread. The key identifiers of the keys of a `pubkey` setting, in its order, and the key
// identifier of a signature (the manifest's `signature` form), as minisign prints them: the
// eight bytes as one little-endian number in upper-case hexadecimal ("key 4A1F07...").
std::expected<std::vector<std::string>, Error> public_key_ids(std::string_view pubkey_setting);
std::expected<std::string, Error> signature_key_id(std::string_view signature_text);

// The same checks for a package that streams past in pieces, for a caller that must not hold
// the whole of it (the swap helper, which runs as root). One owner at a time, any thread.
class PackageVerification {
public:
    // Reads the key and the signature and checks the key identifier, so that a package that
    // this key cannot have signed is refused before its first byte is read. `update.package`
    // is not used.
    static std::expected<PackageVerification, Error> begin(const SignedPackage& update);

    PackageVerification(PackageVerification&&) noexcept;
    PackageVerification& operator=(PackageVerification&&) noexcept;
    ~PackageVerification();

    // Whether the signature covers the package itself ("Ed") rather than its BLAKE2b-512
    // ("ED"): then finish() needs the whole package, and add() does nothing.
    bool needs_whole_package() const;

    // The next piece of the package.
    void add(std::span<const std::uint8_t> bytes);

    // The verdict, with verify_update's messages: the package signature, the global signature
    // and the signed version. `whole_package` is the package when needs_whole_package().
    std::expected<void, Error> finish(std::span<const std::uint8_t> whole_package = {});

private:
    struct State;
    explicit PackageVerification(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace qel::update
