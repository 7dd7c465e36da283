#pragma once
// Signing a release (its package and its index) with the minisign tool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "semver/version.h"

namespace qel::release {

// Main thread (it waits for a child process). Signs each of `files` (the package, and the
// release's bundle index) with the secret key file `secret_key` by running `minisign` once
// (prehashed, its default), with the trusted comment "version:<version>" that the client
// requires, and writes "<file>.minisig" beside each; their paths, in the order of `files`.
// A failure leaves none of them.
//
// minisign reads the key's password itself, once, from the terminal or from the first line of
// standard input; a key made with -W has none. The key file is only ever named to minisign:
// this program neither reads, copies nor prints it. Fails with minisign's exit status.
std::expected<std::vector<std::filesystem::path>, Error> sign_files(
    const std::vector<std::filesystem::path>& files, const std::filesystem::path& secret_key,
    const semver::Version& version);

// Any thread. The version named by the "version:" field of a minisign signature file's trusted
// comment, or none.
std::optional<std::string> signed_version_in(std::string_view minisig_text);

}  // namespace qel::release
