#pragma once
// What the update service sent, looked at before any signature is checked: a download that is
// plainly not what was asked for (an HTML page, a text saying "403 Forbidden", an empty body,
// far fewer bytes than the manifest states) is refused with a line that names what came, rather
// than with a signature error that sends the maker looking at their keys.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel::update {

// A download's failure when its caller chose not to fetch what it would have fetched.
inline constexpr std::string_view DOWNLOAD_NOT_STARTED = "the download was not started";

// What a download is asked for as.
enum class DownloadKind {
    Package,  // a gzip-compressed tar of the bundle
    Index,    // a release's bundle index: a JSON object
    Piece,    // a small update's object or patch: a zstd frame
};

// Any thread. Pure. Fails when `body` plainly cannot be a `kind`: it is empty, or does not
// begin as every one of its kind begins (gzip's or zstd's magic bytes, an index's "{"). The
// message names what came: "The download is not an update package: the service sent 162
// bytes of text/html, beginning \"<html><head>...\"". `content_type` is the answer's
// Content-Type, empty when it had none.
std::expected<void, Error> check_download(DownloadKind kind, std::span<const std::uint8_t> body,
                                          std::string_view content_type);

// Any thread. Pure. Fails when `body`, a package whose manifest states `stated_size` bytes, is
// less than half that size or larger than it: a page or a cut-off transfer rather than the
// package. A body a little short is left to the signature check. The message names what came,
// as check_download's does: "The download is not the update package of 1048576 bytes that the
// manifest states: the service sent 162 bytes of ...".
std::expected<void, Error> check_download_size(std::span<const std::uint8_t> body,
                                               std::uint64_t stated_size,
                                               std::string_view content_type);

// Any thread. Pure. What the service sent, in a form fit for one log line: its size, its
// content type and its first bytes, printable and bounded ("162 bytes of text/html,
// beginning \"<html>...\"").
std::string describe_download(std::span<const std::uint8_t> body, std::string_view content_type);

// Any thread. Pure. The same three for a body kept in a file rather than in memory: `head` is
// its first bytes (the first DOWNLOAD_HEAD_BYTES, or all of it when it is shorter), `size` the
// whole body's.
inline constexpr std::size_t DOWNLOAD_HEAD_BYTES = 4096;
std::expected<void, Error> check_download(DownloadKind kind, std::span<const std::uint8_t> head,
                                          std::uint64_t size, std::string_view content_type);
std::expected<void, Error> check_download_size(std::span<const std::uint8_t> head,
                                               std::uint64_t size, std::uint64_t stated_size,
                                               std::string_view content_type);
std::string describe_download(std::span<const std::uint8_t> head, std::uint64_t size,
                              std::string_view content_type);

}  // namespace qel::update
