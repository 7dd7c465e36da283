// The small update's decoders, on any object or patch bytes. The first byte gives the content
// size the index would list (in 64-byte steps), the second says whether the rest is a patch
// against a fixed base. Property: whatever the bytes, no more than the listed size ever
// reaches the file, and a decode that succeeds gave exactly the listed content; bytes that do
// not begin with the magic number of a zstd frame of the current format are refused as such.
// The same bytes read from a file, block by block as a download is, get the same verdict.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "update/delta/delta_update.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "delta property broken: %s\n", what);
    std::abort();
}

const std::vector<std::uint8_t>& base() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> made(4096);
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = static_cast<std::uint8_t>("base content "[i % 13]);
        }
        return made;
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint64_t listed = std::uint64_t{data[0]} * 64;
    const bool patch = (data[1] & 1) != 0;
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    // The listed content: the base's first bytes, so that a patch that copies them can pass.
    const std::span<const std::uint8_t> expected(base().data(), listed);
    const std::string sha256 = qel::update::sha256_hex(expected);

    std::vector<std::uint8_t> written;
    const qel::update::ContentSink sink =
        [&](std::span<const std::uint8_t> block) -> std::expected<void, qel::Error> {
        written.insert(written.end(), block.begin(), block.end());
        if (written.size() > listed) {
            fail("more than the listed size reached the file");
        }
        return {};
    };
    const auto decoded = patch ? qel::update::decode_patch(rest, base(), "x", listed, sha256, sink)
                               : qel::update::decode_object(rest, "x", listed, sha256, sink);
    if (decoded && (written.size() != listed ||
                    !std::equal(written.begin(), written.end(), expected.begin()))) {
        fail("a decode passed with another content");
    }
    if (!decoded && decoded.error().message.empty()) {
        fail("a refusal without a reason");
    }
    const bool current_frame = rest.size() >= 4 && rest[0] == 0x28 && rest[1] == 0xb5 &&
                               rest[2] == 0x2f && rest[3] == 0xfd;
    if (!current_frame && (decoded || decoded.error().message != "x is not a zstd frame")) {
        fail("bytes that are not a zstd frame of the current format were decoded");
    }

    const auto file = qel::update::piece_file_of(rest);
    if (!file) {
        return 0;
    }
    written.clear();
    const auto from_file =
        patch ? qel::update::decode_patch_file((*file)->get(), base(), "x", listed, sha256, sink)
              : qel::update::decode_object_file((*file)->get(), "x", listed, sha256, sink);
    if (from_file.has_value() != decoded.has_value() || (from_file && written.size() != listed)) {
        fail("a file and the same bytes in memory decode otherwise");
    }
    return 0;
}
