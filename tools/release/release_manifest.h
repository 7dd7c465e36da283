#pragma once
// Writing and updating the static release manifest that the update service serves.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "semver/version.h"

namespace qel::release {

// The release's signed bundle index, for clients that update by parts.
struct ManifestIndex {
    std::string url;           // https URL of index/<version>.json in the served store
    std::string minisig_text;  // the whole .minisig file of the index
};

// One step of a release's rollout: from `at` (RFC 3339, UTC), `percent` of installations.
struct RolloutStepText {
    double percent = 0;
    std::string at;
};

// What a manifest run changes of the release's rollout fields.
struct RolloutChange {
    std::optional<std::vector<RolloutStepText>> schedule;  // none: kept as it is
    enum class Halt { Keep, Halt, Resume } halt = Halt::Keep;

    bool any() const { return schedule.has_value() || halt != Halt::Keep; }
};

// Any thread. The steps of a --rollout option, "1@2024-05-01T12:00:00Z,10@+1d,100@+3d": each a
// percent from 0 to 100, "@", and an RFC 3339 time, "now", or "+<n>h" / "+<n>d" from `now`.
// Fails naming the step at fault; the client's reader checks the order when it is written.
std::expected<std::vector<RolloutStepText>, Error> parse_rollout_option(
    std::string_view text, std::chrono::sys_seconds now);

struct ManifestRelease {
    semver::Version version;
    std::optional<std::string> notes;  // none: kept when the version is unchanged, else dropped
    std::string pub_date;              // RFC 3339
    std::string platform_key;          // "linux-x86_64" or "linux-x86_64-app"
    std::string url;                   // https URL of the package
    std::string minisig_text;          // the whole .minisig file
    std::optional<std::uint64_t> package_size;  // bytes of the package; none: no `size` written
    std::optional<ManifestIndex> index;         // none: the platform entry names no index
    // The rollout fields: a release of another version than the manifest's starts without
    // them (out to everyone), the same version keeps them; then this change applies.
    RolloutChange rollout = {};
};

// Any thread. The manifest text for `release`, starting from `existing` (the current
// manifest's text, or none for a new one): version, notes and date are replaced, the platform
// entry is set (with "size" when the package's size is given, and "index": {"url",
// "signature"} when the release has one), and every other
// platform's entry is kept. Fails with a message naming the
// field at fault when the release or the existing manifest is not one the client would read.
std::expected<std::string, Error> update_manifest(std::optional<std::string_view> existing,
                                                  const ManifestRelease& release);

// Any thread. The existing manifest `existing` with only its rollout fields changed: a new
// schedule (`rollout`), a halt (`halted`: true, nobody new takes the release) or its end (the
// field removed). Fails when the manifest or the result is not one the client would read.
std::expected<std::string, Error> amend_rollout(std::string_view existing,
                                                const RolloutChange& change);

// Any thread. The current time as RFC 3339 in UTC, whole seconds ("2024-05-01T12:00:00Z").
std::string rfc3339_now();

// Any thread. Standard base64 with padding, as the client decodes it.
std::string base64_encode(std::string_view bytes);

// Any thread. The bytes of standard base64 with padding, or none when `text` is not that.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qel::release
