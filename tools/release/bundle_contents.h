#pragma once
// What a bundle must hold to be worth shipping, checked the same way on a staged bundle folder
// and on a package.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "semver/version.h"

namespace qel::release {

// The folder that every package entry begins with.
inline constexpr std::string_view PACKAGE_FOLDER = "qel-ai";

// The parts a bundle cannot run or update without, as paths inside the bundle.
inline constexpr std::string_view SHELL_PATH = "qel-ai-desktop";
inline constexpr std::string_view SWAP_HELPER_PATH = "qel-ai-swap";
inline constexpr std::string_view REQUIRED_FILES[] = {SHELL_PATH, "node", SWAP_HELPER_PATH,
                                                      "resources/app/backend.mjs"};

// The regular files of a bundle (paths inside it) and the bytes of its two executables that
// carry a version marker (empty when absent).
struct BundleContents {
    std::set<std::string> files;
    std::vector<std::uint8_t> shell;
    std::vector<std::uint8_t> swap_helper;
};

// Any thread. Checks that `contents` holds every required file and that its shell and swap
// helper were compiled with `announced`. The failure names the part and says what to do.
std::expected<void, Error> check_bundle(const BundleContents& contents,
                                        const semver::Version& announced);

// Any thread. Checks that the key `signing_key_id` that signed the package is among the keys
// the package's shell trusts, as far as its identity marker tells (else its users could never
// verify another update signed the same way). A shell without an identity marker passes. The
// failure says what the maker did wrong and what to do.
std::expected<void, Error> check_trusted_key(std::span<const std::uint8_t> shell,
                                             std::string_view signing_key_id);

// Any thread. Checks that the release keeps the users of the package's shell, as far as its
// identity marker tells: given `endpoint` (the update endpoint the release is served at), it
// asks that one for its next update; and, given `installed` (the shell of the build that users
// have now), it is the same application. A shell without an identity marker passes. The
// failure says what the maker did wrong and what to do.
std::expected<void, Error> check_identity(std::span<const std::uint8_t> shell,
                                          std::string_view endpoint = {},
                                          std::span<const std::uint8_t> installed = {});

// Any thread. Reads the regular files' names and the two executables of a bundle folder.
std::expected<BundleContents, Error> read_bundle_folder(const std::filesystem::path& folder);

// Any thread. Reads the same from a package (gzip tar); the first component of each entry,
// the bundle's folder, is dropped as the client's unpacker does.
std::expected<BundleContents, Error> read_package_contents(std::span<const std::uint8_t> package);

// Any thread. The whole content of a file, or the operating system's message.
std::expected<std::vector<std::uint8_t>, Error> read_file_bytes(const std::filesystem::path& path);

}  // namespace qel::release
