/*
 * Turns a small update into an uncompressed tar stream and reads such a stream back. Writing goes
 * index first, then copied paths, then pieces, with libarchive's output blocks passed to a
 * caller's sink. Reading goes the same way round: the index text is held to its signature, a
 * lookup of what it permits is built from it, and each later entry is checked against that lookup
 * before its data is taken. Paths and the index stay in memory, while pieces travel in blocks
 * through files without a name. Both directions depend on the same entry names, so a change to one
 * side needs the same change on the other.
 */
#include "swap/delta_input.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "update/signature/bundle_index.h"

namespace qel::update {

namespace {

using shell::UniqueFd;

// Compared with the whole name of the first entry. The three prefixes below end in a slash, so
// that cutting off a prefix's length leaves just the hash part of a name.
constexpr std::string_view INDEX_NAME = "index.json";
constexpr std::string_view COPIES = "copies/";
constexpr std::string_view OBJECTS = "objects/";
constexpr std::string_view PATCHES = "patches/";

// How much of the input file is read at a time.
constexpr std::size_t READ_BLOCK_BYTES = std::size_t{1} << 16;

struct ReadArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
// Freeing a writer that is still open also closes it, which may send more blocks to the sink
// callback. Whatever the callback uses must therefore outlive the writer.
struct WriteArchiveFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// libarchive's own text comes first; where it has set none, the error number is put into words
// instead. The handle must still be alive, since the text belongs to it.
Error archive_failure(archive* handle, std::string_view what) {
    const char* text = archive_error_string(handle);
    return Error("the small update's input: " + std::string(what) + ": " +
                 (text != nullptr && *text != '\0'
                      ? std::string(text)
                      : std::system_category().message(archive_errno(handle))));
}

Error input_error(const std::string& text) {
    return Error("the small update's input: " + text);
}

// Only lower-case digits pass, so a content has a single spelling and string comparison is enough
// to find it or to notice that it came twice.
bool is_sha256(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Passes each block that libarchive writes on to the sink; a sink that fails stops the writer.
struct SinkState {
    const InputSink* sink;
    // Keeps the sink's own error, because libarchive can carry back only a number and a text.
    std::optional<Error> failure;
};

// Called by libarchive, from a write, a header or the close. It reports the full size on success,
// since the sink takes a block whole or fails. The message goes through "%s" because it may itself
// hold percent signs.
la_ssize_t sink_block(archive* writer, void* state, const void* block, std::size_t size) {
    auto& sink = *static_cast<SinkState*>(state);
    if (auto taken = (*sink.sink)({static_cast<const std::uint8_t*>(block), size}); !taken) {
        sink.failure = taken.error();
        archive_set_error(writer, EIO, "%s", taken.error().message.c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(size);
}

std::expected<void, Error> write_data(archive* writer, const std::string& name,
                                      std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const la_ssize_t written = archive_write_data(writer, bytes.data(), bytes.size());
        // Zero counts as a failure too: nothing would be cut from the remaining bytes, and the
        // loop would never end. Empty data does not get here and is a success.
        if (written <= 0) {
            return std::unexpected(archive_failure(writer, name));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// A tar header stands before its data and states the size, so the caller must know the exact size
// now and then write that many bytes. A mere warning from libarchive also fails the entry.
std::expected<void, Error> add_header(archive* writer, const std::string& name,
                                      std::uint64_t size) {
    const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    if (!entry) {
        throw std::bad_alloc();
    }
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
        return std::unexpected(archive_failure(writer, name));
    }
    return {};
}

std::expected<void, Error> add_file(archive* writer, const std::string& name,
                                    std::span<const std::uint8_t> bytes) {
    if (auto added = add_header(writer, name, bytes.size()); !added) {
        return added;
    }
    return write_data(writer, name, bytes);
}

// The piece file `file` of `size` bytes as the entry `name`, read in blocks from its start.
std::expected<void, Error> add_piece(archive* writer, const std::string& name, int file,
                                     std::uint64_t size) {
    if (auto added = add_header(writer, name, size); !added) {
        return added;
    }
    std::vector<std::uint8_t> buffer(READ_BLOCK_BYTES);
    for (std::uint64_t offset = 0; offset < size;) {
        // The last block is cut to what remains: a piece of 150000 bytes is read as 65536, 65536
        // and 18928.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        // Reads by position, not from the descriptor's own offset: storing a piece leaves that
        // offset at the end of the file, and the descriptor may be shared.
        const ssize_t got = ::pread(file, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A file that ends before `size` sets no errno, so EIO stands in for it. The entry cannot
        // simply be shortened, as its header has already promised `size` bytes.
        if (got <= 0) {
            return std::unexpected(input_error(
                name +
                " cannot be read: " + std::system_category().message(got < 0 ? errno : EIO)));
        }
        if (auto written = write_data(writer, name, {buffer.data(), static_cast<std::size_t>(got)});
            !written) {
            return written;
        }
        offset += static_cast<std::uint64_t>(got);
    }
    return {};
}

// A new file without a name in the folder `folder` (-1: in memory), for one piece.
std::expected<UniqueFd, Error> unnamed_file(int folder) {
    UniqueFd file(folder < 0 ? ::memfd_create("piece", MFD_CLOEXEC)
                             : ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file.valid() && folder >= 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // A file system without unnamed files: a named one, unlinked at once.
        for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
            // The names run ".piece-4312-0", ".piece-4312-1" and so on for process 4312. O_EXCL
            // makes a name that is already there fail with EEXIST, which leads to the next one
            // instead of opening somebody's file.
            const std::string name =
                ".piece-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
            file.reset(::openat(folder, name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (file.valid()) {
                ::unlinkat(folder, name.c_str(), 0);
            } else if (errno != EEXIST) {
                // With another error a different name would not help; errno is left as it is for
                // the message below.
                break;
            }
        }
    }
    if (!file.valid()) {
        return std::unexpected(input_error(std::string("cannot store a piece: ") +
                                           std::system_category().message(errno)));
    }
    return file;
}

// The size of the current entry `name`, which must be a plain file of at most `bound` bytes.
std::expected<std::uint64_t, Error> plain_file_size(archive_entry* entry, const std::string& name,
                                                    std::uint64_t bound) {
    // A hard link can look like a regular file by its type, so its link target is asked for
    // separately. The size must be stated, because the readers count up to it.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        !archive_entry_size_is_set(entry)) {
        return std::unexpected(input_error(name + " is not a plain file"));
    }
    const la_int64_t size = archive_entry_size(entry);
    // The sign is tested before the cast, which would turn a negative size into a huge one. A size
    // equal to `bound` is still accepted.
    if (size < 0 || static_cast<std::uint64_t>(size) > bound) {
        return std::unexpected(input_error(name + " is larger than the index allows"));
    }
    return static_cast<std::uint64_t>(size);
}

// The data of the current entry `name`, which must be a plain file of at most `bound` bytes.
std::expected<std::vector<std::uint8_t>, Error> read_data(archive* reader, archive_entry* entry,
                                                          const std::string& name,
                                                          std::uint64_t bound) {
    const auto size = plain_file_size(entry, name, bound);
    if (!size) {
        return std::unexpected(size.error());
    }
    // Allocated only after the stated size was held to `bound`, so an entry cannot ask for more
    // memory than its caller allows.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const la_ssize_t got =
            archive_read_data(reader, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            return std::unexpected(archive_failure(reader, name));
        }
        // The data ended before the stated size. Without this the loop would ask again forever.
        if (got == 0) {
            return std::unexpected(input_error(name + " is cut short"));
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// The data of the current entry `name`, a plain file of at most `bound` bytes, copied into a new
// unnamed file of `folder` in blocks.
std::expected<DeltaDownload::Piece, Error> read_piece(archive* reader, archive_entry* entry,
                                                      const std::string& name, std::uint64_t bound,
                                                      int folder) {
    const auto checked_size = plain_file_size(entry, name, bound);
    if (!checked_size) {
        return std::unexpected(checked_size.error());
    }
    const std::uint64_t size = *checked_size;
    auto file = unnamed_file(folder);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::vector<std::uint8_t> buffer(READ_BLOCK_BYTES);
    // Memory use stays at one block whatever the piece's size. A piece of zero bytes skips the
    // loop and gives an empty file.
    for (std::uint64_t filled = 0; filled < size;) {
        const la_ssize_t got = archive_read_data(
            reader, buffer.data(),
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - filled)));
        if (got < 0) {
            return std::unexpected(archive_failure(reader, name));
        }
        if (got == 0) {
            return std::unexpected(input_error(name + " is cut short"));
        }
        if (auto written = shell::write_all(
                file->get(), std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                              static_cast<std::size_t>(got)));
            !written) {
            return std::unexpected(
                input_error(name + " cannot be stored: " + written.error().message()));
        }
        filled += static_cast<std::uint64_t>(got);
    }
    // The patch base is left empty here and filled in by take_entry, which knows the entry's kind.
    // The descriptor is shared and closes with its last holder.
    return DeltaDownload::Piece{std::nullopt, std::make_shared<const UniqueFd>(std::move(*file)),
                                size};
}

// What the verified index allows after it: by content, the first file entry that holds it;
// the contents that patches are made from.
struct Allowed {
    // The pointers lead into the index given to the constructor, so that index must stay in place
    // and unchanged while this is in use.
    std::map<std::string, const IndexEntry*> contents;
    std::set<std::string> bases;

    explicit Allowed(const BundleIndex& index) {
        for (const IndexEntry& entry : index.entries) {
            if (entry.kind != IndexEntry::Kind::File) {
                continue;
            }
            // Two files with the same content share one key, and the first one's sizes and patches
            // are those that later entries are checked against.
            contents.try_emplace(entry.sha256, &entry);
            for (const IndexPatch& patch : entry.patches) {
                bases.insert(patch.from);
            }
        }
    }
};

// One entry after the index, taken into `delta`.
std::expected<void, Error> take_entry(archive* reader, archive_entry* entry,
                                      const std::string& name, const Allowed& allowed,
                                      DeltaDownload& delta, int piece_folder) {
    const std::string_view view = name;
    if (view.starts_with(COPIES)) {
        const std::string sha256(view.substr(COPIES.size()));
        // Patch bases are accepted besides the new contents: a base may exist only in the
        // installed bundle, yet its path is needed to apply the patch.
        if (!is_sha256(sha256) ||
            (!allowed.contents.contains(sha256) && !allowed.bases.contains(sha256))) {
            return std::unexpected(input_error(name + " is not a content of the index"));
        }
        // One byte below PATH_MAX leaves room for the terminating zero that system calls expect.
        auto path = read_data(reader, entry, name, PATH_MAX - 1);
        if (!path) {
            return std::unexpected(path.error());
        }
        std::string text(path->begin(), path->end());
        // A zero byte inside would make a C call see a shorter path than the one stored here.
        if (text.empty() || text.find('\0') != std::string::npos) {
            return std::unexpected(input_error(name + " is not a path"));
        }
        if (!delta.copies.emplace(sha256, std::move(text)).second) {
            return std::unexpected(input_error(name + " is given twice"));
        }
        return {};
    }

    std::string sha256;
    std::optional<std::string> patch_from;
    std::uint64_t bound = 0;
    if (view.starts_with(OBJECTS)) {
        sha256 = view.substr(OBJECTS.size());
        const auto listed = allowed.contents.find(sha256);
        if (!is_sha256(sha256) || listed == allowed.contents.end()) {
            return std::unexpected(input_error(name + " is not a content of the index"));
        }
        // The limit comes from the sizes in the verified index, not from the entry's own header.
        bound = max_object_bytes(listed->second->size, listed->second->object_size);
    } else if (view.starts_with(PATCHES)) {
        // Split at the first dash: "patches/ab12-cd34", with hashes shortened, is the patch from
        // "ab12" to "cd34". The target is looked up first, since patches are listed under the
        // content they produce.
        const std::string_view hashes = view.substr(PATCHES.size());
        const std::size_t dash = hashes.find('-');
        sha256 = dash == std::string_view::npos ? std::string() : hashes.substr(dash + 1);
        const auto listed = allowed.contents.find(sha256);
        if (listed == allowed.contents.end()) {
            return std::unexpected(input_error(name + " is not a patch of the index"));
        }
        const std::string_view from = hashes.substr(0, dash);
        // The base must be listed for this very target; being a base of some other file is not
        // enough. The match also supplies the size limit.
        for (const IndexPatch& patch : listed->second->patches) {
            if (patch.from == from) {
                patch_from = patch.from;
                bound = patch.size;
            }
        }
        if (!patch_from) {
            return std::unexpected(input_error(name + " is not a patch of the index"));
        }
    } else {
        return std::unexpected(input_error("unexpected entry " + name));
    }
    // Pieces are keyed by the content they produce, so an object and a patch for one content
    // clash, as do two patches from different bases. Tested before reading, so that a duplicate is
    // not stored first.
    if (delta.pieces.contains(sha256)) {
        return std::unexpected(input_error(name + ": its content is given twice"));
    }
    auto piece = read_piece(reader, entry, name, bound, piece_folder);
    if (!piece) {
        return std::unexpected(piece.error());
    }
    piece->patch_from = std::move(patch_from);
    delta.pieces.emplace(sha256, std::move(*piece));
    return {};
}

}  // namespace

std::expected<void, Error> write_delta_helper_input(const DeltaDownload& delta,
                                                    const InputSink& sink) {
    // Declared before the writer and so destroyed after it: on an early return the writer's
    // release may still call sink_block with this state.
    SinkState state{&sink, std::nullopt};
    const std::unique_ptr<archive, WriteArchiveFree> writer(archive_write_new());
    if (!writer) {
        throw std::bad_alloc();
    }
    // A sink's failure reaches libarchive as a general write error, so the stored original is
    // preferred when there is one.
    auto failed = [&](std::string_view what) {
        return std::unexpected(state.failure ? *state.failure
                                             : archive_failure(writer.get(), what));
    };
    // The restricted pax format adds an extended header only where the plain one falls short.
    // Patch names need it: the part after "patches/" has 64 + 1 + 64 = 129 characters, and the
    // plain name field holds 100. A last block of 1 byte means that the end is not padded to a
    // full block.
    if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_add_filter_none(writer.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
        archive_write_open(writer.get(), &state, nullptr, sink_block, nullptr) != ARCHIVE_OK) {
        return failed("cannot write");
    }
    if (auto added = add_file(writer.get(), std::string(INDEX_NAME), bytes_of(delta.index_text));
        !added) {
        return state.failure ? failed("") : std::unexpected(added.error());
    }
    for (const auto& [sha256, path] : delta.copies) {
        if (auto added = add_file(writer.get(), std::string(COPIES) + sha256, bytes_of(path));
            !added) {
            return state.failure ? failed("") : std::unexpected(added.error());
        }
    }
    for (const auto& [sha256, piece] : delta.pieces) {
        // Must match how take_entry takes names apart: base, dash, target for a patch, and the
        // hash alone for an object.
        const std::string name = piece.patch_from
                                     ? std::string(PATCHES) + *piece.patch_from + "-" + sha256
                                     : std::string(OBJECTS) + sha256;
        if (!piece.file) {
            return std::unexpected(input_error(name + " has no file"));
        }
        if (auto added = add_piece(writer.get(), name, piece.file->get(), piece.size); !added) {
            return state.failure ? failed("") : std::unexpected(added.error());
        }
    }
    // Closed by hand because closing writes the archive's end and what is still buffered; an error
    // from that would be lost in the deleter.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return failed("cannot write");
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, Error> delta_helper_input(const DeltaDownload& delta) {
    std::vector<std::uint8_t> bytes;
    // This sink cannot refuse a block, so a failure here comes from a piece or from libarchive,
    // and the bytes gathered so far are dropped.
    const InputSink append = [&](std::span<const std::uint8_t> block) {
        bytes.insert(bytes.end(), block.begin(), block.end());
        return std::expected<void, Error>();
    };
    if (auto written = write_delta_helper_input(delta, append); !written) {
        return std::unexpected(written.error());
    }
    return bytes;
}

std::expected<DeltaDownload, Error> read_delta_helper_input(int input,
                                                            std::string_view signature_text,
                                                            std::string_view pubkey,
                                                            std::string_view version,
                                                            int piece_folder) {
    const std::unique_ptr<archive, ReadArchiveFree> reader(archive_read_new());
    if (!reader) {
        throw std::bad_alloc();
    }
    // Only tar is enabled and no decompression filter, so a compressed input is not recognised.
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), input, READ_BLOCK_BYTES) != ARCHIVE_OK) {
        return std::unexpected(archive_failure(reader.get(), "cannot read"));
    }
    archive_entry* entry = nullptr;
    // The order of the tests matters: the entry is valid only after a header was read, and a null
    // name must not be compared. Empty input ends here as well.
    if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK ||
        archive_entry_pathname(entry) == nullptr || archive_entry_pathname(entry) != INDEX_NAME) {
        return std::unexpected(input_error("it does not begin with the index"));
    }
    // The size limit is a fixed one, because at this point no verified index exists to take one
    // from.
    auto index_bytes = read_data(reader.get(), entry, std::string(INDEX_NAME), MAX_INDEX_BYTES);
    if (!index_bytes) {
        return std::unexpected(index_bytes.error());
    }
    DeltaDownload delta;
    delta.index_text.assign(index_bytes->begin(), index_bytes->end());
    delta.index_signature = signature_text;
    // Nothing after the index is read before it is known to be the release's own.
    auto index = verify_bundle_index(delta.index_text, signature_text, pubkey, version);
    if (!index) {
        return std::unexpected(index.error());
    }
    // Moved to its final place before Allowed is built, since Allowed keeps pointers to the
    // entries inside it.
    delta.index = std::move(*index);
    const Allowed allowed(delta.index);
    for (;;) {
        const int next = archive_read_next_header(reader.get(), &entry);
        // The end of the archive is the only way to succeed. Whether every content of the index
        // was supplied is not judged here.
        if (next == ARCHIVE_EOF) {
            return delta;
        }
        if (next != ARCHIVE_OK) {
            return std::unexpected(archive_failure(reader.get(), "cannot read"));
        }
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr) {
            return std::unexpected(input_error("an entry without a name"));
        }
        // The entry belongs to the reader and is reused for the next header, so its data has to be
        // taken within this call. The first refusal ends the reading, and the pieces gathered so
        // far go with `delta`.
        if (auto taken = take_entry(reader.get(), entry, name, allowed, delta, piece_folder);
            !taken) {
            return std::unexpected(taken.error());
        }
    }
}

}  // namespace qel::update
