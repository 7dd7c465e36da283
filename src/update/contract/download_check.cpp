/*
 * Judges a download from its size, its first bytes and its content type, and words the refusal.
 * The overloads taking a whole body pass its own size on to those taking a head and a size, so
 * bodies in memory and in files get the same verdict and the same text. The verdict rests on the
 * bytes or the size alone; the content type is only quoted. Each refusal ends with the description
 * of what came, whose quoted parts go through one escaping routine. Nothing is kept between calls.
 */
#include "update/contract/download_check.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace qel::update {
namespace {

// The most of the body and of its content type that a message quotes.
constexpr std::size_t QUOTED_BYTES = 48;
constexpr std::size_t QUOTED_TYPE = 80;

constexpr std::array<std::uint8_t, 2> GZIP_MAGIC{0x1f, 0x8b};
constexpr std::array<std::uint8_t, 4> ZSTD_MAGIC{0x28, 0xb5, 0x2f, 0xfd};

// Printable ASCII as it is, anything else (line ends, control bytes, other bytes) as \xNN, so
// that what a service sent can neither break the log line nor pass for a line of our own.
// `total` is the size of what `bytes` begins, for the "..." of a quote that stops short.
std::string printable(std::span<const std::uint8_t> bytes, std::size_t limit, std::uint64_t total) {
    std::string text;
    // The limit counts input bytes, not output: 48 quoted bytes can grow to 192 characters when
    // each is escaped. The minimum is needed because first() must not be asked for more than the
    // span holds.
    for (std::uint8_t byte : bytes.first(std::min(bytes.size(), limit))) {
        // The backslash and the quote are escaped too, so a quote in the body cannot seem to end
        // the quotation, and a literal \x0a in it reads differently from an escaped line feed.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
            text += static_cast<char>(byte);
        } else {
            // Backslash, x, two hex digits and the terminating null.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    // With a 4096-byte head of a larger body and a limit of 48, total exceeds 48 and the dots
    // follow; a 20-byte body quoted whole gets none.
    if (total > std::min<std::uint64_t>(bytes.size(), limit)) {
        text += "...";
    }
    return text;
}

bool begins_with(std::span<const std::uint8_t> body, std::span<const std::uint8_t> magic) {
    // The size test comes first because std::equal reads as many bytes of the body as the magic
    // has.
    return body.size() >= magic.size() && std::equal(magic.begin(), magic.end(), body.begin());
}

// A JSON text's first byte after white space.
bool begins_as_json_object(std::span<const std::uint8_t> body) {
    auto first = std::ranges::find_if(body, [](std::uint8_t byte) {
        return byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n';
    });
    // An empty or all-blank head has no such byte and is refused, so the end test must precede the
    // dereference.
    return first != body.end() && *first == '{';
}

std::string_view what_is_asked(DownloadKind kind) {
    switch (kind) {
        case DownloadKind::Package:
            return "an update package (a gzip-compressed tar)";
        case DownloadKind::Index:
            return "a bundle index (a JSON object)";
        case DownloadKind::Piece:
            return "a piece of the small update (a zstd frame)";
    }
    return "what was asked for";
}

}  // namespace

std::string describe_download(std::span<const std::uint8_t> body, std::string_view content_type) {
    return describe_download(body, body.size(), content_type);
}

std::string describe_download(std::span<const std::uint8_t> head, std::uint64_t size,
                              std::string_view content_type) {
    const auto type =
        std::span(reinterpret_cast<const std::uint8_t*>(content_type.data()), content_type.size());
    std::string text = size == 0 ? std::string("an empty body")
                                 : std::to_string(size) + (size == 1 ? " byte" : " bytes");
    text += content_type.empty() ? std::string(" without a content type")
                                 : " of " + printable(type, QUOTED_TYPE, type.size());
    if (size != 0) {
        text += ", beginning \"" + printable(head, QUOTED_BYTES, size) + "\"";
    }
    return text;
}

std::expected<void, Error> check_download(DownloadKind kind, std::span<const std::uint8_t> body,
                                          std::string_view content_type) {
    return check_download(kind, body, body.size(), content_type);
}

std::expected<void, Error> check_download(DownloadKind kind, std::span<const std::uint8_t> head,
                                          std::uint64_t size, std::string_view content_type) {
    bool plausible = false;
    switch (kind) {
        case DownloadKind::Package:
            plausible = begins_with(head, GZIP_MAGIC);
            break;
        case DownloadKind::Index:
            plausible = begins_as_json_object(head);
            break;
        case DownloadKind::Piece:
            plausible = begins_with(head, ZSTD_MAGIC);
            break;
    }
    if (plausible) {
        return {};
    }
    return std::unexpected(Error("The download is not " + std::string(what_is_asked(kind)) +
                                 ": the service sent " +
                                 describe_download(head, size, content_type)));
}

std::expected<void, Error> check_download_size(std::span<const std::uint8_t> body,
                                               std::uint64_t stated_size,
                                               std::string_view content_type) {
    return check_download_size(body, body.size(), stated_size, content_type);
}

std::expected<void, Error> check_download_size(std::span<const std::uint8_t> head,
                                               std::uint64_t size, std::uint64_t stated_size,
                                               std::string_view content_type) {
    // Subtracting the half rounds the lower bound up and cannot overflow, as doubling the size
    // could: for 5 stated bytes it is 5 - 2 = 3, so 3 to 5 pass. A stated size of 0 admits only an
    // empty body.
    if (size <= stated_size && size >= stated_size - stated_size / 2) {
        return {};
    }
    return std::unexpected(Error("The download is not the update package of " +
                                 std::to_string(stated_size) +
                                 " bytes that the manifest states: the service sent " +
                                 describe_download(head, size, content_type)));
}

}  // namespace qel::update
