/*
 * Turns files into checksummed zstd frames and turns frames back into bytes in memory, both as
 * streams through buffers of the sizes zstd suggests. Compression reads a file piece by piece and
 * writes each piece of output straight to a descriptor, so neither side is held whole.
 * Decompression collects its result in a vector under the caller's size limit. The two directions
 * share no state: each call creates its own zstd context, which a smart pointer frees on every
 * return path.
 */
#include "release/zstd_codec.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shell/os/posix_fd.h"

namespace qel::release {
namespace {

// The piece of input each compressing thread takes at a time.
constexpr int JOB_BYTES = 4 << 20;

struct CompressorDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecompressorDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using Compressor = std::unique_ptr<ZSTD_CCtx, CompressorDeleter>;
using Decompressor = std::unique_ptr<ZSTD_DCtx, DecompressorDeleter>;

// `code` must be a result for which ZSTD_isError is true; zstd returns sizes and errors in the
// same type.
Error zstd_failure(std::string_view what, std::size_t code) {
    return Error(std::string(what) + ": " + ZSTD_getErrorName(code));
}

}  // namespace

// `out` is written from its current position and stays open for the caller. A failure midway
// leaves the part of the frame already written in it, so the caller must discard that output.
std::expected<void, Error> compress_file(const std::filesystem::path& source, int out, int level) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(source, error);
    std::ifstream in(source, std::ios::binary);
    if (error || !in) {
        return std::unexpected(Error("cannot read " + source.string() + ": " +
                                     (error ? error.message() : std::strerror(errno))));
    }
    Compressor context(ZSTD_createCCtx());
    if (!context) {
        return std::unexpected(Error("cannot compress " + source.string() + ": out of memory"));
    }
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    // Adds a checksum of the content to the frame, which lets decompress() fail on damaged data
    // instead of returning it.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    // A libzstd without threads refuses workers and compresses on this thread. The level's own
    // job size (32 MiB) would leave the shell to one worker; 4 MiB jobs cost 0.1 % in size.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers,
                           static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    // Job size matters only with at least one worker. hardware_concurrency() may return 0 when the
    // count is unknown, hence the minimum of 1 above. With 4 MiB jobs a 40 MiB file splits into
    // 10.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_jobSize, JOB_BYTES);
    // The size must be pledged before the first input, as the frame header that records it is
    // written first.
    ZSTD_CCtx_setPledgedSrcSize(context.get(), size);
    std::vector<char> input(ZSTD_CStreamInSize());
    std::vector<char> output(ZSTD_CStreamOutSize());
    std::uintmax_t read = 0;
    bool done = false;
    while (!done) {
        in.read(input.data(), static_cast<std::streamsize>(input.size()));
        const std::size_t count = static_cast<std::size_t>(in.gcount());
        read += count;
        // Catches a file that grew since its size was taken. One that shrank passes here, but zstd
        // then reports an error when the frame ends short of the pledged size.
        if (in.bad() || read > size) {
            return std::unexpected(Error(source.string() + " changed while it was compressed"));
        }
        // eof() is set only when a read comes up short. A file that exactly fills the buffer
        // therefore takes a second read of 0 bytes, which ends the frame with an empty chunk; an
        // empty file does so on its first read.
        const ZSTD_EndDirective mode = in.eof() ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer chunk{input.data(), count, 0};
        bool flushed = false;
        while (!flushed) {
            ZSTD_outBuffer to{output.data(), output.size(), 0};
            const std::size_t left = ZSTD_compressStream2(context.get(), &to, &chunk, mode);
            if (ZSTD_isError(left)) {
                return std::unexpected(zstd_failure("cannot compress " + source.string(), left));
            }
            if (auto written = shell::write_all(out, std::string_view(output.data(), to.pos));
                !written) {
                return std::unexpected(Error("cannot write the compressed " + source.string() +
                                             ": " + written.error().message()));
            }
            // While more input follows, it is enough that zstd has taken the chunk, and output may
            // stay inside the context. At the end, only 0 means that the whole frame has been
            // written out.
            flushed = mode == ZSTD_e_end ? left == 0 : chunk.pos == chunk.size;
        }
        done = mode == ZSTD_e_end;
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, Error> decompress(std::span<const std::uint8_t> compressed,
                                                           std::span<const std::uint8_t> prefix,
                                                           std::uint64_t max_bytes) {
    Decompressor context(ZSTD_createDCtx());
    if (!context) {
        return std::unexpected(Error("cannot decompress: out of memory"));
    }
    // A frame that needs a larger window fails here as it would for a client.
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, CLIENT_WINDOW_LOG_MAX);
    std::vector<std::uint8_t> content;
    std::vector<std::uint8_t> output(ZSTD_DStreamOutSize());
    ZSTD_inBuffer from{compressed.data(), compressed.size(), 0};
    std::size_t left = 0;
    bool frame_start = true;
    while (true) {
        // A prefix serves one frame only.
        if (frame_start && !prefix.empty()) {
            // zstd keeps a reference to the prefix, not a copy, so its bytes must stay unchanged
            // until the frame is decoded.
            if (const std::size_t set =
                    ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size());
                ZSTD_isError(set)) {
                return std::unexpected(zstd_failure("cannot decompress", set));
            }
        }
        ZSTD_outBuffer to{output.data(), output.size(), 0};
        left = ZSTD_decompressStream(context.get(), &to, &from);
        if (ZSTD_isError(left)) {
            return std::unexpected(zstd_failure("cannot decompress", left));
        }
        // Checked before the append, so `content` never exceeds the limit, whatever size the frame
        // header claims. Content of exactly `max_bytes` passes.
        if (content.size() + to.pos > max_bytes) {
            return std::unexpected(
                Error("the content is larger than " + std::to_string(max_bytes) + " bytes"));
        }
        content.insert(content.end(), output.begin(), output.begin() + to.pos);
        frame_start = left == 0;
        // A full output buffer may leave more to flush once the input is all taken.
        if (from.pos == from.size && to.pos < to.size) {
            break;
        }
    }
    if (left != 0) {
        return std::unexpected(Error("cannot decompress: the data ends within a frame"));
    }
    return content;
}

}  // namespace qel::release
