#pragma once
// A download into a private file that survives the connection it came over: an interrupted
// transfer is continued from the bytes already on disk (Range with If-Range), one that failed
// for a passing reason is made again after a back-off, and nothing of the body is held whole
// in memory. Its own file because the package and the small update's pieces both use it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "update/contract/http_client.h"
#include "update/contract/retry.h"

namespace qel::update {

// What follows the bytes of a download into a file.
struct FileHooks {
    // What `bytes` has had is void: the file starts again at 0.
    std::function<void()> restart;
    // Every byte of the file in order as it is stored; on a resume, those already on disk
    // first (read back from the file), so a hash fed here covers the whole file.
    std::function<void(std::span<const std::uint8_t>)> bytes;
    // After each chunk: the bytes of the file on disk, and in all when known.
    std::function<void(std::uint64_t have, std::optional<std::uint64_t> total)> progress;
    // When the file is to be had from its first byte, once the service has answered with its
    // length (when it states one): false ends the download there, before its body
    // (DOWNLOAD_NOT_STARTED). None: go on.
    std::function<bool(std::optional<std::uint64_t> total)> start = {};
};

// A download stored whole.
struct StoredFile {
    std::uint64_t size = 0;      // the file's, complete
    std::string content_type;    // of the last response
    std::uint64_t received = 0;  // body bytes that came over the network in this call
};

// A Content-Range value of a 206 or 416 answer: "bytes <first>-<last>/<complete>", with "*"
// for an unknown complete length, or "bytes */<complete>".
struct ContentRange {
    std::optional<std::uint64_t> first;  // none in the unsatisfied form
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> complete;
};

// Any thread. Pure. The Content-Range value read (RFC 9110, 14.4), or none when it is not one
// of the "bytes" unit with last >= first, and last < complete when both are known.
std::optional<ContentRange> parse_content_range(std::string_view value);

// The name of the record that lets a download into `name` be continued: "<name>.resume".
std::string resume_record_name(const std::string& name);

// Any thread; blocks on the network. Stores the body at `url` in the file `name` of the
// folder `folder` (a descriptor of a private 0700 folder): created 0600, opened without
// following links, and refused when it is anything but a regular file of ours. A file already
// there with its "<name>.resume" record (URL, validator, total length) is continued with
// `Range: bytes=<size>-` and `If-Range: <ETag, else Last-Modified>`; a 200 instead of 206, a
// Content-Range that does not fit, a changed validator or no validator at all start the file
// again from byte 0 (hooks.restart). The record stays beside the complete file, so asking
// again costs one request and no body. Transient failures (connection reset or refused,
// time-out, a cut-off body, 5xx, 429 with its Retry-After in seconds or as an HTTP date) are
// tried again after exponential back-off with jitter, bounded by `retry`; a stop request of the
// client's settings ends the wait at once. Other statuses fail at once ("Download request
// failed with status: 404 Not Found"). The limit counts the whole file.
std::expected<StoredFile, Error> download_to_file(const HttpClient& client, const std::string& url,
                                                  const HeaderList& headers, int folder,
                                                  const std::string& name, std::uint64_t limit,
                                                  const FileHooks& hooks, const RetryPolicy& retry);

// Any thread. The failure of a download answered with `status`: "Download request failed with
// status: 404 Not Found".
Error download_refused(long status);

}  // namespace qel::update
