#pragma once
// Writing and updating the static release manifest that the update service serves.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "semver/version.h"

namespace qel::release {

// The release's signed bundle index, for clients that update by parts.
struct ManifestIndex {
    std::string url;           // https URL of index/<version>.json in the served store
    std::string minisig_text;  // the whole .minisig file of the index
};

struct ManifestRelease {
    semver::Version version;
    std::optional<std::string> notes;    // none: kept when the version is unchanged, else dropped
    std::string pub_date;                // RFC 3339
    std::string platform_key;            // "linux-x86_64" or "linux-x86_64-app"
    std::string url;                     // https URL of the package
    std::string minisig_text;            // the whole .minisig file
    std::optional<ManifestIndex> index;  // none: the platform entry names no index
};

// Any thread. The manifest text for `release`, starting from `existing` (the current
// manifest's text, or none for a new one): version, notes and date are replaced, the platform
// entry is set (with "index": {"url", "signature"} when the release has one), and every other
// platform's entry is kept. Fails with a message naming the
// field at fault when the release or the existing manifest is not one the client would read.
std::expected<std::string, Error> update_manifest(std::optional<std::string_view> existing,
                                                  const ManifestRelease& release);

// Any thread. The current time as RFC 3339 in UTC, whole seconds ("2024-05-01T12:00:00Z").
std::string rfc3339_now();

// Any thread. Standard base64 with padding, as the client decodes it.
std::string base64_encode(std::string_view bytes);

// Any thread. The bytes of standard base64 with padding, or none when `text` is not that.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qel::release
