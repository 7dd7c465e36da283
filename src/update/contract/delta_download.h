#pragma once
// Fetching a small update: the signed index of a release and the objects and patches it names,
// resolved against the index's URL and each checked against the index as it arrives. Its own
// file so that what only reads and decodes a downloaded delta (the swap helper) links no URL
// parser and no HTTP client.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "update/contract/download_check.h"
#include "update/delta/delta_update.h"

namespace qel::update {

// Any thread. The URL of the object of `sha256` and of the patch from `from` to `to`, both
// relative to the index's URL ("../files/<sha256>.zst", "../patches/<from>-<to>.zst").
std::expected<std::string, Error> object_url(std::string_view index_url, std::string_view sha256);
std::expected<std::string, Error> patch_url(std::string_view index_url, std::string_view from,
                                            std::string_view to);

// Gets the body at `url`, failing beyond `limit` bytes, on a status other than 200, or when it
// is plainly not a `kind` (check_download).
using Fetcher = std::function<std::expected<std::vector<std::uint8_t>, Error>(
    const std::string& url, std::uint64_t limit, DownloadKind kind)>;

// Stores the body at `url` as the file `name` of the small update's folder, continuing a part
// of it stored before where it can; fails as a Fetcher does. The bytes of the file.
using FileFetcher = std::function<std::expected<std::uint64_t, Error>(
    const std::string& url, std::uint64_t limit, DownloadKind kind, const std::string& name)>;

// Any thread. A FileFetcher that gets each body whole through `fetch` and writes it as a new
// private file of the folder `folder` (a descriptor): for pieces that are small or at hand
// (tests, the release tool's check of a store).
FileFetcher store_fetched(const Fetcher& fetch, int folder);

// Where a release's index is and what it must be signed with, and where its pieces go.
struct DeltaSource {
    std::string index_url;
    std::string index_signature;  // base64 of the .minisig file
    std::string pubkey;           // base64 of the minisign public-key file
    std::string version;          // the announced version
    // The release's private download folder (a descriptor): each piece is stored there under
    // its name on the service ("<sha256>.zst", "<from>-<to>.zst"), the index as "index.json".
    int folder = -1;
};

// The name in the download folder of the small update's index, as it was signed.
inline constexpr std::string_view DELTA_INDEX_FILE = "index.json";

// What the caller hears of a small update while it is had.
struct DeltaHooks {
    // Diagnostic lines: a patch that failed, and what was taken instead.
    std::function<void(std::string_view)> log = {};
    // Once the index is read and the plan made, before any piece is fetched; false stops there
    // (DeltaDownload::stopped). None: go on.
    std::function<bool(const DeltaPlan&)> proceed = {};
};

// Any thread; blocks on `fetch` and `fetch_file`. Gets the index (kept as "index.json" in the
// folder) and reads it only once its signature and version hold (verify_bundle_index); plans
// against the bundle at `installed`; has each piece in a file of the folder and decodes it to
// check it. A piece file already there that gives its content is taken as it is, and one cut
// short is continued, so an interrupted small update fetches only what it lacks. A patch that
// cannot be had or does not give its content falls back to the object, with the cause on one
// `log` line; an object that fails fails the whole delta with the cause, and the caller takes
// the full package.
std::expected<DeltaDownload, Error> download_delta(const DeltaSource& source,
                                                   const std::filesystem::path& installed,
                                                   const Fetcher& fetch,
                                                   const FileFetcher& fetch_file,
                                                   const DeltaHooks& hooks);

}  // namespace qel::update
