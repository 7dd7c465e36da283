#pragma once
// Reading the version marker (common/version_marker.h) from an executable's bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "semver/version.h"

namespace qel::update {

// Any thread. The version that the executable `bytes` was compiled with, read from its version
// marker without running it. Fails when no marker is found, when a marker's text is not a
// SemVer version, or when two markers name different versions.
std::expected<semver::Version, Error> read_version_marker(std::span<const std::uint8_t> bytes);

// What a shell was built as, from its identity marker.
struct BuildIdentity {
    std::string identifier;
    std::string endpoint;  // the update endpoint, with its placeholders
    std::string pubkey;    // base64 of the minisign public-key file
};

// Any thread. The identity that the executable `bytes` was built with, none when it carries no
// identity marker (a build older than the marker). Fails when a marker lacks a field or two
// markers differ.
std::expected<std::optional<BuildIdentity>, Error> read_identity_marker(
    std::span<const std::uint8_t> bytes);

}  // namespace qel::update
