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

// Where a release's index is and what it must be signed with.
struct DeltaSource {
    std::string index_url;
    std::string index_signature;  // base64 of the .minisig file
    std::string pubkey;           // base64 of the minisign public-key file
    std::string version;          // the announced version
};

// Any thread; blocks on `fetch`. Gets the index and reads it only once its signature and
// version hold (verify_bundle_index); plans against the bundle at `installed`; downloads each
// piece and decodes it to check it. A patch that cannot be had or does not give its content
// falls back to the object, with the cause on one `log` line; an object that fails fails the
// whole delta with the cause, and the caller takes the full package. `may_fetch`, when given,
// is asked with the plan's download bytes before the first piece; false ends the delta there
// (DOWNLOAD_NOT_STARTED).
std::expected<DeltaDownload, Error> download_delta(
    const DeltaSource& source, const std::filesystem::path& installed, const Fetcher& fetch,
    const std::function<void(std::string_view)>& log,
    const std::function<bool(std::uint64_t bytes)>& may_fetch = {});

}  // namespace qel::update
