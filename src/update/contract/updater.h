#pragma once
// The self-update facility: asks the update service for a newer version, downloads the
// package and verifies its signature. Installing it is the bundle replacement's work.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "semver/version.h"
#include "update/contract/download_check.h"
#include "update/contract/file_download.h"
#include "update/contract/http_client.h"
#include "update/contract/manifest.h"
#include "update/contract/retry.h"
#include "update/contract/rollout.h"

namespace qel::update {

// The largest release manifest accepted: a manifest is a few hundred bytes, and a check must
// not hold megabytes of an answer in memory. Packages have the HTTP client's own limit.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = std::uint64_t{1} << 20;

// The channel every installation follows besides its own: a beta user also takes a newer
// stable release.
inline constexpr std::string_view STABLE_CHANNEL = "stable";

// Any thread. Whether `name` can be a channel: 1 to 32 of a-z, 0-9, "-", "_" and ".", starting
// with a letter or digit (it goes into the endpoint's URL as it is).
bool is_channel_name(std::string_view name);

// A check on the schedule follows each release's rollout; one the user asked for takes a
// release as soon as it is out to anyone. Neither takes a halted release.
enum class CheckKind { Scheduled, Manual };

// The facility's settings as a value, so tests can point it at a local service.
struct UpdaterSettings {
    std::vector<std::string> endpoints;  // https URLs, with {{placeholders}}
    std::string pubkey;                  // base64 of a minisign public-key file
    bool require_signed_version = true;
    semver::Version current_version;
    std::string target;  // the compiled-in update target, "linux"
    std::string arch;    // the compiled-in update architecture, "x86_64"
    std::string bundle_type = "app";
    // The {{channel}} of the endpoints; a channel other than stable asks the stable one too.
    std::string channel = std::string(STABLE_CHANNEL);
    // This installation's id, for its place in a release's rollout; never sent. Empty: only a
    // release out to everyone is taken on the schedule.
    std::string install_id;
    // The time a rollout is judged at; none for the system clock at the check.
    std::optional<std::chrono::sys_seconds> now;
    HeaderList headers;                     // extra request headers; none in the shipped build
    std::filesystem::path executable_path;  // the running executable, for the bundle path
    HttpSettings http;                      // CA file, User-Agent, time-outs, size limit
    // How a request that failed for a passing reason is tried again: the manifest check's, the
    // small update's fetches and the download into a file.
    RetryPolicy retry;

    // "linux-x86_64-app", then "linux-x86_64".
    std::vector<std::string> platform_keys() const;
};

// Any thread. The folder that an install replaces: the executable's folder, or the ".app"
// folder two levels above it when that folder lies inside "Contents/MacOS".
std::expected<std::filesystem::path, Error> bundle_path_for(
    const std::filesystem::path& executable_path);

// Any thread. The canonical version text with control bytes, DEL, non-ASCII bytes and "+"
// percent-encoded, as it goes into a request URL ("1.5.12+b7" gives "1.5.12%2Bb7").
std::string encode_version_for_url(std::string_view version);

// An available update: what the check found and what the download and install need.
struct UpdateInfo {
    std::string version;          // canonical, never with a leading "v"
    std::string current_version;  // canonical
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339, as announced
    std::string download_url;
    std::string signature;  // base64 of the minisign signature file
    // The package's size in bytes, when the manifest states it: a download far smaller or
    // larger is refused before its signature is checked (check_download_size).
    std::optional<std::uint64_t> package_size;
    // The release's signed index, when the platform entry names one ("index": {"url",
    // "signature"}): the small update's way in. Why an entry's index cannot be used, if so.
    std::optional<std::string> index_url;
    std::optional<std::string> index_signature;
    std::string index_problem;
    nlohmann::json raw_json;
    // Settings carried along for the download and the install.
    std::string pubkey;
    bool require_signed_version = true;
    HeaderList headers;
    std::filesystem::path bundle_path;
};

// Why a newer release that the service names is not taken now.
enum class HoldReason {
    Halted,      // its maker has halted it: nobody new takes it
    NotYet,      // its rollout has not reached this installation yet
    Unreadable,  // its rollout fields cannot be read: not taken, to be safe
};

struct HeldRelease {
    std::string version;  // canonical
    HoldReason reason = HoldReason::NotYet;
    std::string text;  // what the log says of it, after "[qel] update <version>: "
};

// What a check found: the release to take, if any, and the newer ones held back.
struct CheckOutcome {
    std::optional<UpdateInfo> offer;
    std::vector<HeldRelease> held;
    // Lines for the log: a channel whose check failed while another answered.
    std::vector<std::string> notes;
};

// Any thread. The first step of a check: `endpoint` with its placeholders ({{target}},
// {{arch}}, {{bundle_type}}, {{current_version}}, {{channel}}) filled in from `settings`, as a
// serialized URL.
std::expected<std::string, Error> endpoint_url(std::string_view endpoint,
                                               const UpdaterSettings& settings);

// Any thread. The last step of a check: what a client with `settings` takes from a manifest it
// has read. Nothing unless its version is newer than the current one; a newer one is held back
// when halted, when its rollout fields cannot be read, and, on the schedule, while its rollout
// has not reached this installation. An error when it has no package for the platform keys,
// or a package URL that is not https. The bundle path is left empty: the updater fills it in.
std::expected<CheckOutcome, Error> decide_offer(Manifest manifest, const UpdaterSettings& settings,
                                                CheckKind kind = CheckKind::Scheduled);

class Updater {
public:
    // Any thread. Fails without endpoints, with a non-https endpoint, or when the bundle path
    // cannot be determined. Without a User-Agent, sets "qel-ai-updater/<current version>".
    static std::expected<Updater, Error> create(UpdaterSettings settings);

    // Any thread; blocks on the network. Asks the endpoints in order, for the settings' channel
    // and, for another channel than stable, for the stable one as well (the same URL is asked
    // once), and takes the newest release offered. An endpoint's request that fails for a
    // passing reason (see RetryPolicy) is made again before the endpoint counts as failed. Fails
    // when the chosen package URL does not use https. When an endpoint answered with a status other
    // than 200 and 204, a failure's detail names the last such status and the URL asked ("the
    // update service answered 500 Internal Server Error to <url>"). A channel that fails while
    // another answers is a note.
    std::expected<CheckOutcome, Error> check(CheckKind kind = CheckKind::Scheduled) const;

    // Any thread; blocks on the network. The package stored as `name` in `folder` (a
    // descriptor of a private folder; see download_to_file), returned only once its signature
    // holds over the whole file: the bytes are verified as they are stored, and for an "Ed"
    // signature, which needs the whole package at once, the file is mapped rather than read into
    // memory. check_download and check_download_size judge the file's first bytes and its size.
    // A download that fails a check is removed with its resume record, so that the next one
    // starts afresh. `progress` and `start` as FileHooks::progress and FileHooks::start.
    using Progress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;
    std::expected<StoredFile, Error> download(
        const UpdateInfo& update, int folder, const std::string& name, const Progress& progress,
        const std::function<bool(std::optional<std::uint64_t>)>& start = {}) const;

    // Any thread; blocks on the network. The body at `url` when the service answers 200 with
    // at most `limit` bytes and it may be a `kind` (check_download); else the transport's
    // message, "... failed with status: ..." or what the service sent instead. A failure that
    // may pass is tried again as the settings' retry policy says.
    std::expected<std::vector<std::uint8_t>, Error> fetch(const std::string& url,
                                                          std::uint64_t limit,
                                                          DownloadKind kind) const;

    // Any thread; blocks on the network. A small update's object or patch stored as `name` in
    // `folder` (at most `limit` bytes, check_download on its first bytes), continued where an
    // earlier download of it stopped and tried again as the retry policy says.
    std::expected<StoredFile, Error> fetch_file(const std::string& url, std::uint64_t limit,
                                                DownloadKind kind, int folder,
                                                const std::string& name,
                                                const Progress& progress) const;

    // Any thread. The package in the open file `file` (read from offset 0 in blocks, never
    // whole into memory; mapped for an "Ed" signature) checked against `update`'s signature, as
    // after a download.
    static std::expected<void, Error> verify_file(int file, const UpdateInfo& update);

private:
    Updater(UpdaterSettings settings, std::filesystem::path bundle_path)
        : m_settings(std::move(settings)), m_bundle_path(std::move(bundle_path)) {}

    // One channel's check: the endpoints in order, as described at check().
    std::expected<CheckOutcome, Error> check_channel(const UpdaterSettings& settings,
                                                     CheckKind kind) const;

    UpdaterSettings m_settings;
    std::filesystem::path m_bundle_path;
};

}  // namespace qel::update
