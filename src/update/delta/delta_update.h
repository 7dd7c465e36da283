#pragma once
// Small updates: the new bundle built from the installed bundle's files and the downloads that
// the release's signed index names, each checked against the index before it is used.
//
// Beside its full package a release publishes, side by side on a static host:
//   index/<version>.json          the signed index (bundle_index.h)
//   files/<sha256>.zst            each file's content, zstd-compressed, named by its SHA-256
//   patches/<from>-<to>.zst       zstd patches (made with --patch-from) from earlier contents
// and a client resolves files/ and patches/ against the index's URL.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/os/posix_fd.h"
#include "update/signature/bundle_index.h"

namespace qel::update {

// Any thread. The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The regular files of an installed bundle, by content. Only hints: whatever is taken from
// the bundle later is checked against its SHA-256 again as it is read.
struct InstalledFiles {
    std::map<std::string, std::string> path_by_hash;  // a path inside the bundle per content
    std::map<std::string, std::string> hash_by_path;
};

// Any thread. The regular file at `path` below the folder `folder`, opened for reading without
// following a symbolic link anywhere on the way and without leaving the folder.
std::expected<shell::UniqueFd, Error> open_installed(int folder, const std::string& path);

// A regular file mapped for reading, as a base that a patch refers to: its pages stay the
// file's, not the process's own memory. Move-only.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // Any thread. The regular file at `path` below the folder `folder`, opened without
    // following a link and without leaving the folder, and mapped whole.
    static std::expected<MappedFile, Error> open_beneath(int folder, const std::string& path);

    std::span<const std::uint8_t> bytes() const { return {m_address, m_size}; }

private:
    const std::uint8_t* m_address = nullptr;
    std::size_t m_size = 0;
};

// Any thread; reads every regular file of the bundle at `bundle`. Links are not followed.
std::expected<InstalledFiles, Error> read_installed_files(const std::filesystem::path& bundle);

// How one content that the installed bundle lacks is had: a patch from an installed content,
// or its whole object.
struct DeltaFetch {
    std::string path;    // the first entry that holds the content, for messages
    std::string sha256;  // the content's
    std::uint64_t size = 0;
    std::optional<std::string> patch_from;  // an installed content with a published patch
    std::optional<std::uint64_t> patch_bytes;
    std::optional<std::uint64_t> object_bytes;
};

struct DeltaPlan {
    std::vector<DeltaFetch> fetches;  // one per distinct content that is not installed
    // Where each installed content that the new bundle holds is read from.
    std::map<std::string, std::string> copies;  // SHA-256 -> path inside the installed bundle
    std::size_t copied_files = 0;
    std::uint64_t copied_bytes = 0;
    // What the downloads take as far as the index tells (patches where chosen); a download
    // whose size the index does not give counts as the file's size.
    std::uint64_t download_bytes = 0;
};

// Any thread. Pure. For every file of `index`: copied when the installed bundle has its
// content; else patched when a patch from the content installed at the same path is published
// and smaller than the object; else downloaded whole.
DeltaPlan plan_delta(const BundleIndex& index, const InstalledFiles& installed);

// Receives a content's bytes in order as they are decoded; an error stops the decoding.
using ContentSink = std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>;

// Any thread. Decodes `object` (one zstd frame) into `sink`, requiring exactly `size` bytes
// whose SHA-256 is `sha256`. Fails naming `path` with what is wrong (not zstd, truncated, too
// long, another content). Only a frame of zstd's current format is decoded: bytes that do not
// begin with its magic number (28 B5 2F FD), a skippable frame or one of zstd's pre-1.0
// formats among them, are refused before libzstd sees them.
std::expected<void, Error> decode_object(std::span<const std::uint8_t> object,
                                         std::string_view path, std::uint64_t size,
                                         std::string_view sha256, const ContentSink& sink);

// Any thread. The same for a zstd patch made against `base`.
std::expected<void, Error> decode_patch(std::span<const std::uint8_t> patch,
                                        std::span<const std::uint8_t> base, std::string_view path,
                                        std::uint64_t size, std::string_view sha256,
                                        const ContentSink& sink);

// Any thread; blocks while it reads. The same, with the object or patch read in blocks from
// the start of the file `file` (through pread, so that several readers may share it): never
// whole in memory.
std::expected<void, Error> decode_object_file(int file, std::string_view path, std::uint64_t size,
                                              std::string_view sha256, const ContentSink& sink);
std::expected<void, Error> decode_patch_file(int file, std::span<const std::uint8_t> base,
                                             std::string_view path, std::uint64_t size,
                                             std::string_view sha256, const ContentSink& sink);

// A download kept in a file of its own, shared by the copies of the delta that name it.
using PieceFile = std::shared_ptr<const shell::UniqueFd>;

// Any thread. A piece file holding `bytes`: an unnamed file in memory, for tests and for
// callers that have the bytes already.
std::expected<PieceFile, Error> piece_file_of(std::span<const std::uint8_t> bytes);

// Any thread. Pure. The most bytes that the object of a content of `size` bytes may take: the
// index's `object_size` when it gives one, else a little more than the content (a zstd frame of
// incompressible data is a little larger than its content).
std::uint64_t max_object_bytes(std::uint64_t size, std::optional<std::uint64_t> object_size);

// A downloaded delta: the verified index and one checked download per content the installed
// bundle lacks.
struct DeltaDownload {
    std::string index_text;
    std::string index_signature;  // base64 of the .minisig file
    BundleIndex index;
    struct Piece {
        std::optional<std::string> patch_from;  // none: the whole object
        PieceFile file;                         // as downloaded, compressed
        std::uint64_t size = 0;                 // of the file
    };
    std::map<std::string, Piece> pieces;        // by the SHA-256 of the content it gives
    std::map<std::string, std::string> copies;  // SHA-256 -> path inside the installed bundle
    std::uint64_t downloaded_bytes = 0;         // the index's included
    // The download stopped after its plan, at the caller's word: no piece was fetched.
    bool stopped = false;
    std::size_t copied_files = 0, patched_files = 0, fetched_files = 0;
};

// Any thread; blocks while it reads. Passes the content of the file entry `entry` to `sink`:
// copied from the installed bundle at the descriptor `installed` when `delta` lists it there,
// else decoded from its piece (a patch against the installed base, or the object); checked
// against the entry's size and SHA-256 as it goes. Nothing is read from the installed bundle
// through a symbolic link or from outside it.
std::expected<void, Error> write_content(const DeltaDownload& delta, int installed,
                                         const IndexEntry& entry, const ContentSink& sink);

}  // namespace qel::update
