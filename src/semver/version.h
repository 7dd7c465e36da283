#pragma once
// Semantic Versioning 2.0.0. CONTRACT HEADER: the SemVer work implements and may extend it.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::semver {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build-metadata identifiers

    // Strict SemVer 2.0.0 (no leading "v"); none when the text is not a version.
    static std::optional<Version> parse(std::string_view text);
    // The canonical text, e.g. "1.6.0-rc.1+b7".
    std::string to_string() const;
};

// Precedence per SemVer 2.0.0 section 11 (build metadata ignored).
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace qel::semver
