#pragma once
// zstd for the content store: compressing its objects, and decoding objects and patches the
// way a client does, so that nothing is published that a client could not decode.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error.h"

namespace qel::release {

// The window a client allows when it decodes (ZSTD_d_windowLogMax): 128 MiB.
inline constexpr int CLIENT_WINDOW_LOG_MAX = 27;

// The largest file that gets patches. A patch references its earlier content as a prefix, and
// the zstd tool sizes the window to the larger of the two files, so below this both fit the
// window a client allows.
inline constexpr std::uint64_t MAX_PATCHED_FILE_BYTES = std::uint64_t{64} << 20;

// Any thread. Compresses the file `source` into the open file `out` as one zstd frame, at zstd's
// `level` on every core, with the content size in the frame header.
std::expected<void, Error> compress_file(const std::filesystem::path& source, int out, int level);

// Any thread. The content of the zstd frames `compressed`, decoded as a client decodes: with
// windowLogMax CLIENT_WINDOW_LOG_MAX and, for a patch, its earlier content `prefix` referenced
// (ZSTD_DCtx_refPrefix). Fails with zstd's message, or when the content exceeds `max_bytes`.
std::expected<std::vector<std::uint8_t>, Error> decompress(std::span<const std::uint8_t> compressed,
                                                           std::span<const std::uint8_t> prefix,
                                                           std::uint64_t max_bytes);

}  // namespace qel::release
