#pragma once
// Reading the version marker (common/version_marker.h) from an executable's bytes.

#include <cstdint>
#include <expected>
#include <span>

#include "common/error.h"
#include "semver/version.h"

namespace qel::update {

// Any thread. The version that the executable `bytes` was compiled with, read from its version
// marker without running it. Fails when no marker is found, when a marker's text is not a
// SemVer version, or when two markers name different versions.
std::expected<semver::Version, Error> read_version_marker(std::span<const std::uint8_t> bytes);

}  // namespace qel::update
