#pragma once
// Semantic Versioning 2.0.0: parsing, canonical text and ordering.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel::semver {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build-metadata identifiers

    // Any thread. Strict SemVer 2.0.0 (no leading "v"); none when the text is not a version.
    static std::optional<Version> parse(std::string_view text);
    // Any thread. As parse(), but a failure says what is wrong with the text.
    static std::expected<Version, Error> parse_or_error(std::string_view text);
    // Any thread. The canonical text, e.g. "1.6.0-rc.1+b7".
    std::string to_string() const;

    // Equal in every part, pre-release and build metadata included.
    friend bool operator==(const Version&, const Version&) = default;
};

// Any thread. `text` without the "v"s it starts with: "v1.6.0" (and "vv1.6.0") give "1.6.0".
// The update service and signed comments may write a version so; parse() takes none.
std::string_view without_leading_v(std::string_view text);

// Any thread. Precedence per SemVer 2.0.0 section 11 (build metadata ignored).
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Any thread. Precedence, then build metadata as the tie-break: no metadata ranks below any,
// and identifiers compare one by one as pre-release identifiers do (numeric ones as numbers
// and below alphanumeric ones, alphanumeric ones as ASCII text, a shorter list lower).
// Zero only for versions that are equal in every part.
std::strong_ordering compare_with_build(const Version& a, const Version& b);

// Any thread. Whether `candidate` counts as newer than `current` for an update offer.
inline bool is_newer(const Version& candidate, const Version& current) {
    return compare_with_build(candidate, current) == std::strong_ordering::greater;
}

}  // namespace qel::semver
