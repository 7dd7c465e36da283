#pragma once
// The update service's release manifest: reading the JSON answer of a check.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "semver/version.h"
#include "url/url.h"

namespace qel::update {

// Where one package can be downloaded, its signature text, and its size in bytes when the
// manifest states it (`size`): a download far off that size is not the package.
struct PlatformEntry {
    std::string url;
    std::string signature;
    std::optional<std::uint64_t> size;
};

struct Manifest {
    semver::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339, as received
    // Single-platform form: the top-level url and signature. Multi-platform form: the entry
    // under the first of the platform keys present in `platforms`, or none when no key is.
    std::optional<PlatformEntry> package;
    bool multi_platform = false;
    nlohmann::json raw;  // the whole answer as received
};

// Containers nested deeper than this make a body unusable: a release manifest needs three
// levels, and a body nested a million deep must not cost a deep recursion later.
inline constexpr std::size_t MAX_MANIFEST_DEPTH = 64;

enum class ManifestFailure {
    NotJson,   // the body is not JSON (or holds a number beyond a double's range): the check stops
    Unusable,  // JSON, but not a usable manifest: the check goes on with the next endpoint
};

struct ManifestError : Error {
    ManifestFailure kind = ManifestFailure::Unusable;

    ManifestError(ManifestFailure failure, std::string text)
        : Error(std::move(text)), kind(failure) {}
};

// Any thread. Reads a response body as a release manifest in one pass, choosing the entry for
// the first of `platform_keys` that the manifest lists. Throws nothing, whatever the body.
// Fails with a decoding message ("error decoding response body: ...", with the position) when
// the body is not JSON, and otherwise with the reason (a missing or mistyped field, a field
// given twice, nesting deeper than MAX_MANIFEST_DEPTH, a version or date that does not parse, a
// `size` that is not a whole number of bytes),
// followed by " at line L column C" for shape errors.
std::expected<Manifest, ManifestError> read_manifest(std::string_view body,
                                                     std::span<const std::string> platform_keys);

// Any thread. Parses an absolute URL; the failure carries the parser's reason.
std::expected<Url, Error> parse_absolute_url(std::string_view text);

// Any thread. Checks an RFC 3339 date-time such as 2024-05-01T12:00:00Z.
std::expected<void, Error> check_rfc3339(std::string_view text);

}  // namespace qel::update
