/*
 * Works out which files of a new bundle can be copied from the installed one and which must be
 * fetched, then rebuilds each file's content. read_installed_files hashes the old bundle,
 * plan_delta matches those hashes against the index, and write_content later turns a copy, an
 * object or a patch into bytes for a sink. Content is keyed by its lowercase SHA-256 hex
 * throughout, so plan and download meet on that text. All rebuilt bytes pass through
 * CheckedContent, which hands them on before the digest is known: a sink's output counts only once
 * the whole call has succeeded.
 */
#include "update/delta/delta_update.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "shell/os/posix_fd.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

// One read's worth, 1 MiB: the memory for hashing or copying a file stays the same however large
// the file is.
constexpr std::size_t BLOCK = std::size_t{1} << 20;

Error os_failure(std::string_view what, int error) {
    return Error(std::string(what) + ": " + std::generic_category().message(error));
}

// SHA-256 through libsodium, which the signature check links already. Its SHA-256 is plain C
// with no choice of implementation at run time, so it needs no sodium_init; the state is a
// plain struct, so nothing is allocated.
class Sha256 {
public:
    Sha256() { crypto_hash_sha256_init(&m_state); }
    void add(std::span<const std::uint8_t> bytes) {
        crypto_hash_sha256_update(&m_state, bytes.data(), bytes.size());
    }
    // Finishes the state, so it can be called once, with no add() after it. The text is 64
    // lowercase digits, high half of each byte first (0x3c gives "3c"); comparisons with the index
    // are plain string comparisons, so the case matters.
    std::string hex() {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&m_state, digest);
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string text;
        for (unsigned char byte : digest) {
            text += DIGITS[byte >> 4];
            text += DIGITS[byte & 15];
        }
        return text;
    }

private:
    crypto_hash_sha256_state m_state;
};

// A file below `folder`, opened for reading without following a symbolic link anywhere on the
// way and without leaving the folder; only a regular file is returned.
std::expected<shell::UniqueFd, Error> open_beneath(int folder, const std::string& path) {
    // Zeroed as a whole because openat2 refuses a non-zero mode when no file is being created.
    open_how how{};
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat below
    // then turns such a file away.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    shell::UniqueFd file(
        static_cast<int>(::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how)));
    if (!file.valid()) {
        return std::unexpected(os_failure("cannot read " + path, errno));
    }
    // Asked of the open descriptor, not of the path, so the answer is about the very file that
    // will be read.
    struct stat info{};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected(Error("cannot read " + path + ": not a regular file"));
    }
    return file;
}

// Reads `file` to its end in blocks.
std::expected<void, Error> read_blocks(int file, std::string_view path, const ContentSink& sink) {
    // The sink sees a view into this one buffer, which the next read overwrites: it must use or
    // copy the bytes before it returns.
    std::vector<std::uint8_t> buffer(BLOCK);
    for (;;) {
        const ssize_t got = ::read(file, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_failure("cannot read " + std::string(path), errno));
        }
        if (got == 0) {
            return {};
        }
        // An error from the sink ends the reading and becomes the result, which is how
        // CheckedContent stops a file that is too long.
        if (auto taken = sink({buffer.data(), static_cast<std::size_t>(got)}); !taken) {
            return taken;
        }
    }
}

// Counts and hashes what passes on to `sink`, stopping at the first byte beyond `size`.
class CheckedContent {
public:
    // Path and hash are copied, but the sink is kept by reference and must outlive this object.
    CheckedContent(std::string_view path, std::uint64_t size, std::string_view sha256,
                   const ContentSink& sink)
        : m_path(path), m_size(size), m_sha256(sha256), m_sink(sink) {}

    std::expected<void, Error> add(std::span<const std::uint8_t> bytes) {
        // m_seen never exceeds m_size, so the subtraction cannot wrap, whereas adding the block's
        // size to m_seen might. With size 10 and 8 seen, a block of 3 is refused before any of it
        // is hashed or passed on.
        if (bytes.size() > m_size - m_seen) {
            return std::unexpected(Error(m_path + " is longer than the index says"));
        }
        m_seen += bytes.size();
        m_hash.add(bytes);
        // An empty sink is allowed: the content is then only counted and hashed.
        return m_sink ? m_sink(bytes) : std::expected<void, Error>();
    }

    // Must be called once, after the last add(): only here do a short content and a wrong digest
    // show, by which time the sink has had all the bytes.
    std::expected<void, Error> finish() {
        if (m_seen != m_size) {
            return std::unexpected(Error(m_path + " is shorter than the index says"));
        }
        if (m_hash.hex() != m_sha256) {
            return std::unexpected(Error(m_path + " is not the content the index names"));
        }
        return {};
    }

private:
    std::string m_path;
    std::uint64_t m_size;
    std::string m_sha256;
    const ContentSink& m_sink;
    std::uint64_t m_seen = 0;
    Sha256 m_hash;
};

struct FreeDctx {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Whether `bytes` begin with the magic number of a zstd frame of the current format. The
// release tool writes nothing else; libzstd would also take a skippable frame, or a frame of
// one of zstd's pre-1.0 formats for its legacy decoders, which nothing here needs.
bool is_zstd_frame(std::span<const std::uint8_t> bytes) {
    // The length test comes first so that short or empty input is refused without reading past its
    // end. The bytes are put together as little-endian, the order zstd stores them in, whatever
    // the machine's own order.
    return bytes.size() >= 4 &&
           (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
            std::uint32_t{bytes[3]} << 24) == ZSTD_MAGICNUMBER;
}

// The next bytes of a frame; empty at its end.
using FrameInput = std::function<std::expected<std::span<const std::uint8_t>, Error>()>;

// The whole of `bytes` as one input.
FrameInput whole(std::span<const std::uint8_t> bytes) {
    // The first call gives the bytes, each later one an empty span, which decode_frame takes as
    // the end.
    return [bytes, given = false]() mutable -> std::expected<std::span<const std::uint8_t>, Error> {
        return std::exchange(given, true) ? std::span<const std::uint8_t>() : bytes;
    };
}

// The file `file` from its start, one block at a time.
FrameInput blocks_of(int file, std::string_view path, std::vector<std::uint8_t>& buffer) {
    // The buffer and the path's text are held by reference and must outlive the returned function.
    // Each call overwrites the block given before, so the caller asks for more only when it has
    // used that one up.
    return [file, path, &buffer,
            offset =
                std::uint64_t{0}]() mutable -> std::expected<std::span<const std::uint8_t>, Error> {
        for (;;) {
            // pread with an offset of its own neither uses nor moves the descriptor's position, so
            // a piece file can be decoded again, or straight after it was written, without
            // rewinding.
            const ssize_t got =
                ::pread(file, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(os_failure("cannot read " + std::string(path), errno));
            }
            offset += static_cast<std::uint64_t>(got);
            return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got));
        }
    };
}

// One zstd frame read from `next` decoded into `content`; `window` bounds the memory the frame
// may ask for.
std::expected<void, Error> decode_frame(const FrameInput& next,
                                        std::span<const std::uint8_t> prefix, unsigned window,
                                        std::string_view path, CheckedContent& content) {
    auto first = next();
    if (!first) {
        return std::unexpected(first.error());
    }
    if (!is_zstd_frame(*first)) {
        return std::unexpected(Error(std::string(path) + " is not a zstd frame"));
    }
    std::unique_ptr<ZSTD_DCtx, FreeDctx> context(ZSTD_createDCtx());
    if (!context) {
        throw std::bad_alloc();
    }
    // libzstd refuses a frame whose window is larger than this. The clamp keeps the value in the
    // range it accepts on a 64-bit platform: an empty file's window of 1 becomes 10, which is 1
    // KiB.
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                           static_cast<int>(std::clamp(window, 10u, 31u)));
    // The prefix is the old file that a patch refers back to. libzstd keeps only a reference to
    // it, so the bytes must stay in place until the frame is decoded; plain objects pass none.
    if (!prefix.empty()) {
        const std::size_t referenced =
            ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size());
        if (ZSTD_isError(referenced)) {
            return std::unexpected(Error(std::string(path) + ": " + ZSTD_getErrorName(referenced)));
        }
    }
    std::vector<std::uint8_t> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{first->data(), first->size(), 0};
    bool input_ended = false;
    for (;;) {
        // After the end of the input the loop still calls the decoder, since it may hold decoded
        // bytes that did not fit in the last output buffer.
        if (input.pos == input.size && !input_ended) {
            auto more = next();
            if (!more) {
                return std::unexpected(more.error());
            }
            input = {more->data(), more->size(), 0};
            input_ended = more->empty();
        }
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        const std::size_t left = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(left)) {
            return std::unexpected(
                Error(std::string(path) + " does not decode: " + ZSTD_getErrorName(left)));
        }
        // Checked after every step, so a small frame that expands hugely is stopped as soon as it
        // passes the size in the index, not after it has been decoded whole.
        if (auto taken = content.add({buffer.data(), output.pos}); !taken) {
            return taken;
        }
        if (left == 0) {
            break;  // the frame is complete
        }
        // With all input taken and room left for output, the frame lacks its end.
        if (input_ended && input.pos == input.size && output.pos < output.size) {
            return std::unexpected(Error(std::string(path) + " is cut short"));
        }
    }
    // The frame may end exactly where a block ends, so one more read is needed to tell whether
    // anything follows it.
    if (input.pos == input.size && !input_ended) {
        auto more = next();
        if (!more) {
            return std::unexpected(more.error());
        }
        input = {more->data(), more->size(), 0};
    }
    if (input.pos != input.size) {
        return std::unexpected(Error(std::string(path) + " has bytes after its end"));
    }
    return content.finish();
}

// The smallest power of two above `bytes`, as its exponent: 1000 gives 10 (1024), and 1048576
// gives 21, as 2^20 is not above it. Zero is treated as 1.
unsigned window_for(std::uint64_t bytes) {
    return static_cast<unsigned>(std::bit_width(std::max<std::uint64_t>(bytes, 1)));
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.add(bytes);
    return hash.hex();
}

// Gives callers outside this file the same link and folder checks that the functions here use.
std::expected<shell::UniqueFd, Error> open_installed(int folder, const std::string& path) {
    return open_beneath(folder, path);
}

// The source is left with a null address, so only one of the two objects unmaps the memory.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_address(std::exchange(other.m_address, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        this->~MappedFile();
        m_address = std::exchange(other.m_address, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (m_address != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(m_address), m_size);
    }
}

std::expected<MappedFile, Error> MappedFile::open_beneath(int folder, const std::string& path) {
    // Qualified because the member of the same name would otherwise be found first.
    auto file = qel::update::open_beneath(folder, path);
    if (!file) {
        return std::unexpected(file.error());
    }
    struct stat info{};
    if (::fstat(file->get(), &info) != 0) {
        return std::unexpected(os_failure("cannot read " + path, errno));
    }
    MappedFile mapped;
    // mmap refuses a length of zero, so an empty file is returned as an object with no mapping,
    // which the destructor leaves alone.
    if (info.st_size == 0) {
        return mapped;
    }
    // The mapping stays valid after `file` is closed at the end of this function.
    void* address = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE,
                           file->get(), 0);
    if (address == MAP_FAILED) {
        return std::unexpected(os_failure("cannot read " + path, errno));
    }
    mapped.m_address = static_cast<const std::uint8_t*>(address);
    mapped.m_size = static_cast<std::size_t>(info.st_size);
    return mapped;
}

// Builds both directions of the lookup: content to a path that has it, and path to its content. A
// file that cannot be opened or read is left out, which only costs a larger download; a failure of
// the folder walk itself fails the call.
std::expected<InstalledFiles, Error> read_installed_files(const fs::path& bundle) {
    shell::UniqueFd folder(::open(bundle.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return std::unexpected(os_failure("cannot read " + bundle.native(), errno));
    }
    InstalledFiles installed;
    std::error_code error;
    for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
         it.increment(error)) {
        // is_regular_file follows links, hence the second test. An error set by either test does
        // not end the walk, because increment() sets `error` anew before the loop looks at it.
        if (!it->is_regular_file(error) || it->is_symlink(error)) {
            continue;
        }
        const std::string path = it->path().lexically_relative(bundle).generic_string();
        auto file = open_beneath(folder.get(), path);
        if (!file) {
            continue;  // gone or changed meanwhile: simply not a source
        }
        Sha256 hash;
        if (!read_blocks(file->get(), path, [&](std::span<const std::uint8_t> block) {
                hash.add(block);
                return std::expected<void, Error>();
            })) {
            continue;
        }
        std::string sha256 = hash.hex();
        // The first path found with a content stays its source. This line copies the hash and has
        // to come before the next one, which moves it away.
        installed.path_by_hash.try_emplace(sha256, path);
        installed.hash_by_path.emplace(path, std::move(sha256));
    }
    if (error) {
        return std::unexpected(os_failure("cannot read " + bundle.native(), error.value()));
    }
    return installed;
}

// Chooses for each file of the index, in this order: a copy of an installed file with the same
// content, at whatever path; a patch against the installed file at the same path; the whole
// object.
DeltaPlan plan_delta(const BundleIndex& index, const InstalledFiles& installed) {
    DeltaPlan plan;
    std::set<std::string> planned;
    for (const IndexEntry& entry : index.entries) {
        if (entry.kind != IndexEntry::Kind::File) {
            continue;
        }
        if (auto have = installed.path_by_hash.find(entry.sha256);
            have != installed.path_by_hash.end()) {
            plan.copies.emplace(entry.sha256, have->second);
            // Counts files to be written, so two entries with the same content count twice here,
            // while a content to be fetched is planned once.
            ++plan.copied_files;
            plan.copied_bytes += entry.size;
            continue;
        }
        if (!planned.insert(entry.sha256).second) {
            continue;
        }
        DeltaFetch fetch{entry.path, entry.sha256, entry.size, {}, {}, entry.object_size};
        if (auto old = installed.hash_by_path.find(entry.path);
            old != installed.hash_by_path.end()) {
            for (const IndexPatch& patch : entry.patches) {
                // A patch is usable only if it starts from exactly the installed content, and
                // worthwhile only if smaller than the object. For a file of 5000 bytes with an
                // object of 2000, a patch of 300 is taken and one of 2500 is not; with no object
                // size stated, the 2500 is compared with 5000 and taken.
                if (patch.from == old->second &&
                    patch.size < entry.object_size.value_or(entry.size)) {
                    fetch.patch_from = patch.from;
                    fetch.patch_bytes = patch.size;
                    // Records where the patch's base lies, under the base's own hash:
                    // write_content looks it up there by patch_from.
                    plan.copies.emplace(patch.from, old->first);
                }
            }
        }
        // Without a stated object size the file's full size is counted, so the total is then an
        // estimate.
        plan.download_bytes +=
            fetch.patch_from ? *fetch.patch_bytes : fetch.object_bytes.value_or(fetch.size);
        plan.fetches.push_back(std::move(fetch));
    }
    return plan;
}

std::expected<void, Error> decode_object(std::span<const std::uint8_t> object,
                                         std::string_view path, std::uint64_t size,
                                         std::string_view sha256, const ContentSink& sink) {
    CheckedContent content(path, size, sha256, sink);
    return decode_frame(whole(object), {}, window_for(size), path, content);
}

// A match can reach from the end of the new file back to the start of the base, so the window
// covers both together, with one doubling to spare: a base and a result of 3000000 bytes each give
// 23 + 1, or 16 MiB.
std::expected<void, Error> decode_patch(std::span<const std::uint8_t> patch,
                                        std::span<const std::uint8_t> base, std::string_view path,
                                        std::uint64_t size, std::string_view sha256,
                                        const ContentSink& sink) {
    CheckedContent content(path, size, sha256, sink);
    return decode_frame(whole(patch), base, window_for(base.size() + size) + 1, path, content);
}

std::expected<void, Error> decode_object_file(int file, std::string_view path, std::uint64_t size,
                                              std::string_view sha256, const ContentSink& sink) {
    // Declared before the decoding starts because blocks_of keeps a reference to it; its size is
    // also the size of each read.
    std::vector<std::uint8_t> buffer(ZSTD_DStreamInSize());
    CheckedContent content(path, size, sha256, sink);
    return decode_frame(blocks_of(file, path, buffer), {}, window_for(size), path, content);
}

std::expected<void, Error> decode_patch_file(int file, std::span<const std::uint8_t> base,
                                             std::string_view path, std::uint64_t size,
                                             std::string_view sha256, const ContentSink& sink) {
    std::vector<std::uint8_t> buffer(ZSTD_DStreamInSize());
    CheckedContent content(path, size, sha256, sink);
    return decode_frame(blocks_of(file, path, buffer), base, window_for(base.size() + size) + 1,
                        path, content);
}

// Puts a piece already in memory behind a descriptor, so that write_content handles it like one
// downloaded to disk. The file has no name in any folder and goes away when the last holder of the
// pointer drops it.
std::expected<PieceFile, Error> piece_file_of(std::span<const std::uint8_t> bytes) {
    shell::UniqueFd file(::memfd_create("piece", MFD_CLOEXEC));
    if (!file.valid()) {
        return std::unexpected(os_failure("cannot make a piece file", errno));
    }
    if (auto written = shell::write_all(
            file.get(),
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        !written) {
        return std::unexpected(Error("cannot write a piece file: " + written.error().message()));
    }
    return std::make_shared<const shell::UniqueFd>(std::move(file));
}

// The download limit for an object: its stated size, or else the content's size with room for data
// that does not compress. 6400 bytes give 6400 + 100 + 4096 = 10596, and an empty file 4096.
std::uint64_t max_object_bytes(std::uint64_t size, std::optional<std::uint64_t> object_size) {
    return object_size.value_or(size + size / 64 + 4096);
}

std::expected<void, Error> write_content(const DeltaDownload& delta, int installed,
                                         const IndexEntry& entry, const ContentSink& sink) {
    // Installed content goes first and needs no piece. It is hashed again while being copied,
    // since the file may have changed after read_installed_files saw it.
    if (auto copy = delta.copies.find(entry.sha256); copy != delta.copies.end()) {
        auto file = open_beneath(installed, copy->second);
        if (!file) {
            return std::unexpected(file.error());
        }
        CheckedContent content(entry.path, entry.size, entry.sha256, sink);
        if (auto read = read_blocks(
                file->get(), copy->second,
                [&](std::span<const std::uint8_t> block) { return content.add(block); });
            !read) {
            return read;
        }
        return content.finish();
    }
    const auto piece = delta.pieces.find(entry.sha256);
    if (piece == delta.pieces.end() || !piece->second.file) {
        return std::unexpected(Error("nothing gives the content of " + entry.path));
    }
    const int file = piece->second.file->get();
    if (!piece->second.patch_from) {
        return decode_object_file(file, entry.path, entry.size, entry.sha256, sink);
    }
    // The base is not hashed here: if it has changed since the plan was made, the decoded result
    // fails the size or digest check instead.
    const auto base_path = delta.copies.find(*piece->second.patch_from);
    if (base_path == delta.copies.end()) {
        return std::unexpected(Error("the patch to " + entry.path + " has no base"));
    }
    // Has to stay alive until decode_patch_file returns, because the decoder reads the old bytes
    // straight from this mapping.
    auto base = MappedFile::open_beneath(installed, base_path->second);
    if (!base) {
        return std::unexpected(base.error());
    }
    return decode_patch_file(file, base->bytes(), entry.path, entry.size, entry.sha256, sink);
}

}  // namespace qel::update
