/*
 * Finds pages in a table of Brotli-compressed bytes and unpacks them on request. A get looks the
 * path up with compressed, runs the bytes through decompress and labels the result by the path's
 * extension; a failure in either of the first two steps gives none. Nothing is cached, so each get
 * decodes the page afresh.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "config/app_context.h"

namespace qel::config {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decompresses a whole Brotli stream (RFC 7932); none when the stream is damaged, truncated
// or followed by stray bytes.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::nullopt;
    }
    std::string out;
    // The unpacked size isn't known beforehand, so output is gathered in pieces: 40,000 bytes take
    // at least three rounds, 16,384 + 16,384 + 7,232.
    std::array<std::uint8_t, 16384> chunk{};
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    for (;;) {
        // The output window starts over each round, while next_in and available_in carry on where
        // the decoder left them.
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is looked at, because the round that reports success can also
        // deliver the last bytes.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) {
                    return std::nullopt;
                }
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: truncated
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

}  // namespace

std::string media_type_for_path(std::string_view path) {
    struct Entry {
        std::string_view extension, media_type;
    };
    static constexpr std::array<Entry, 8> TYPES{{
        {".html", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".txt", "text/plain"},
    }};
    // Only the last path segment counts: "/v1.2/readme" has no extension and falls through to the
    // generic type, while "/v1.2/LOGO.PNG" gives ".png".
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string extension(name.substr(dot));
        // Taking unsigned char matters: tolower is undefined for the negative values that a plain
        // char can hold.
        std::ranges::transform(extension, extension.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const Entry& entry : TYPES) {
            if (entry.extension == extension) {
                return std::string(entry.media_type);
            }
        }
    }
    return "application/octet-stream";
}

std::optional<std::span<const std::uint8_t>> AssetTable::compressed(std::string_view path) const {
    // The match is exact, including case and the leading slash; with duplicate paths the first
    // entry wins.
    for (const EmbeddedPage& page : m_pages) {
        if (page.path == path) {
            return page.compressed;
        }
    }
    return std::nullopt;
}

std::optional<Asset> AssetTable::get(std::string_view path) const {
    const auto stored = compressed(path);
    if (!stored) {
        return std::nullopt;
    }
    auto bytes = decompress(*stored);
    if (!bytes) {
        return std::nullopt;
    }
    return Asset{std::move(*bytes), media_type_for_path(path)};
}

std::vector<std::string> AssetTable::paths() const {
    std::vector<std::string> out;
    for (const EmbeddedPage& page : m_pages) {
        // Copies each path, in table order, without checking that its page unpacks.
        out.emplace_back(page.path);
    }
    return out;
}

}  // namespace qel::config
