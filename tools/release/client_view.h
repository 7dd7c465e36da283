#pragma once
// The installed client's view of a release, through the shell's own update contract library:
// the one place where this tool calls it, so that the tool and the client cannot disagree.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "semver/version.h"

namespace qel::release {

// What a client is configured with, as far as an update check goes.
struct ClientSettings {
    std::string endpoint;  // https URL with {{target}}, {{arch}}, {{current_version}}
    std::string pubkey;    // base64 of the minisign public-key file
    semver::Version current_version;
    std::string ca_file;  // extra trusted CA certificates, or empty
};

// An update the client would take: the manifest's version and the entry for its platform.
struct Offer {
    std::string version;  // canonical
    std::string url;
    std::string signature;
    std::optional<std::uint64_t> package_size;  // the entry's `size`, when it states one
    // The release's signed index, when the platform entry names one the client takes.
    std::optional<std::string> index_url;
    std::optional<std::string> index_signature;  // base64 of the .minisig file
    std::string index_problem;                   // why the client cannot use the entry's index
    nlohmann::json manifest;                     // the whole manifest as received
};

// One update cycle's outcome: no offer (the service answered 204, or its version is not
// newer), or an offer and its downloaded, verified package.
struct Cycle {
    std::optional<Offer> offer;
    std::vector<std::uint8_t> package;
};

// A failed cycle: the client's message, with the offer when the check had passed.
struct CycleFailure {
    Error error;
    std::optional<Offer> offer;
};

// Any thread. "linux-x86_64-app", then "linux-x86_64": the platform keys a client looks up.
std::vector<std::string> client_platform_keys();

// Main thread; blocks on the network. Checks, downloads and verifies as a client does.
std::expected<Cycle, CycleFailure> run_client_cycle(const ClientSettings& settings);

// Any thread. The manifest text as the client would read it, after it came from the service,
// with the client's rules on version, platform entry and package URL. None when the version
// is not newer than `current`.
std::expected<std::optional<Offer>, Error> read_offer(std::string_view manifest_text,
                                                      const semver::Version& current);

// Any thread. The client's check of package bytes against an offer's size, when it states
// one, and its signature.
std::expected<void, Error> verify_offer(std::span<const std::uint8_t> package, const Offer& offer,
                                        std::string_view pubkey);

// Main thread; blocks on the network. The manifest body that the endpoint serves to
// `settings.current_version`, for explaining a failure; none when it cannot be had.
std::optional<nlohmann::json> fetch_manifest(const ClientSettings& settings);

// What a client's small update from an installed bundle came to.
struct SmallUpdate {
    std::uint64_t downloaded_bytes = 0;  // all of it, a patch that failed included
    std::uint64_t index_bytes = 0;
    std::uint64_t patch_bytes = 0;   // of the patches used
    std::uint64_t object_bytes = 0;  // of the objects used
    std::size_t copied_files = 0, patched_files = 0, fetched_files = 0;
    std::size_t entries = 0;  // of the index, each of them in the assembled bundle as listed
};

// Main thread; blocks on the network when online, and while it writes. Takes the offer's small
// update as a client of `settings` takes it from the bundle at `installed`: the index read once
// its signature holds, the plan, each download checked, the bundle assembled into a temporary
// folder (removed afterwards) and checked against the index, every file's SHA-256 read again.
// Online the offer's index URL is asked; with `store` (offline), the store's index/, files/ and
// patches/ stand in for the host. The client's lines go to `log`. Fails with the client's
// message.
std::expected<SmallUpdate, Error> run_small_update(
    const Offer& offer, const ClientSettings& settings, const std::filesystem::path& installed,
    const std::optional<std::filesystem::path>& store,
    const std::function<void(std::string_view)>& log);

// Any thread. Fails when `text` is not an absolute https URL.
std::expected<void, Error> check_https_url(std::string_view text);

// Any thread. Fails when `text` is not an RFC 3339 date-time.
std::expected<void, Error> check_date(std::string_view text);

// Any thread. Fails with the client's message when it would not read `text` as a manifest, or
// would not read its rollout fields.
std::expected<void, Error> check_client_reads(std::string_view text);

// Whom a release reaches at a given time, as a client reads its manifest.
struct RolloutReach {
    bool halted = false;
    bool scheduled = false;              // the manifest has a rollout schedule
    double percent = 100;                // of installations, now
    std::optional<double> next_percent;  // the next step, if one is to come
    std::string next_at;                 // its time, RFC 3339 in UTC
};

// Any thread. The manifest's rollout fields read with the client's reader, judged at `now`;
// the reader's error when a client could not read them (it would take the release to nobody).
std::expected<RolloutReach, Error> rollout_reach(const nlohmann::json& manifest,
                                                 std::chrono::sys_seconds now);

// Any thread. The client's RFC 3339 reader and writer (UTC, whole seconds).
std::expected<std::chrono::sys_seconds, Error> read_rfc3339(std::string_view text);
std::string write_rfc3339(std::chrono::sys_seconds time);

}  // namespace qel::release
