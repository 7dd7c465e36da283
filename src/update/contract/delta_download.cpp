/*
 * Gathers what is needed to build a new bundle out of the installed one: the signed index and the
 * pieces that the installed files cannot supply. download_delta gets the index, has plan_delta
 * compare it with the installed files, and then obtains each planned piece as a patch or, where
 * there is no patch or it fails, as a whole object. Index and pieces are stored in the source's
 * folder, the pieces under names made from content hashes, so a later attempt can use them again
 * once they pass their check. Checked pieces are handed on as open files, not as names.
 */
#include "update/contract/delta_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "shell/os/posix_fd.h"
#include "url/url.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

// Resolves `relative` against the index's own URL, so the pieces are sought beside the index: an
// index at /rel/index/1 with "../files/ab.zst" gives /rel/files/ab.zst.
std::expected<std::string, Error> relative_url(std::string_view index_url, std::string relative) {
    const std::optional<Url> base = Url::parse(index_url);
    if (!base) {
        return std::unexpected(Error("the index URL " + std::string(index_url) + " is not a URL"));
    }
    const std::optional<Url> url = Url::parse(relative, &*base);
    if (!url) {
        return std::unexpected(Error("no URL for " + relative));
    }
    return url->href();
}

}  // namespace

std::expected<std::string, Error> object_url(std::string_view index_url, std::string_view sha256) {
    return relative_url(index_url, "../files/" + std::string(sha256) + ".zst");
}

std::expected<std::string, Error> patch_url(std::string_view index_url, std::string_view from,
                                            std::string_view to) {
    return relative_url(index_url,
                        "../patches/" + std::string(from) + "-" + std::string(to) + ".zst");
}

namespace {

// The piece `name` of the folder, opened for reading without following a link.
std::expected<PieceFile, Error> open_piece(int folder, const std::string& name) {
    shell::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        return std::unexpected(
            Error("cannot read " + name + ": " + std::generic_category().message(errno)));
    }
    // O_NOFOLLOW refuses only a link, and a folder can be opened for reading too, so the type is
    // checked on the descriptor itself.
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(Error("cannot read " + name + ": not a regular file"));
    }
    // Shared ownership keeps the file open, and its content readable, for as long as anyone holds
    // the piece, even after its name is removed from the folder.
    return std::make_shared<const shell::UniqueFd>(std::move(file));
}

// Gives 0 when the size cannot be read, which earlier_piece then treats as a short file.
std::uint64_t file_size(int file) {
    struct stat info{};
    return ::fstat(file, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// A piece left in the folder by an earlier attempt: taken when it gives its content; kept to
// be continued when it is shorter than the index says the piece is; else removed, so that it
// is fetched afresh.
std::optional<PieceFile> earlier_piece(
    int folder, const std::string& name, std::optional<std::uint64_t> expected_size,
    const std::function<std::expected<void, Error>(int)>& check) {
    // Whatever keeps the file from being opened, absence included, means that there is no earlier
    // piece, not that the download fails.
    auto file = open_piece(folder, name);
    if (!file) {
        return std::nullopt;
    }
    if (check((*file)->get())) {
        return *file;
    }
    // With an expected size of 1000, a file of 400 bytes that fails its check stays, while one of
    // 1000 is wrong rather than short and goes together with its ".resume" file. Without an
    // expected size a short file cannot be told from a wrong one, so it goes too.
    if (!expected_size || file_size((*file)->get()) >= *expected_size) {
        ::unlinkat(folder, name.c_str(), 0);
        ::unlinkat(folder, (name + ".resume").c_str(), 0);
    }
    return std::nullopt;
}

// Up to `limit` bytes of `file` from its start, into `text`; false when it cannot be read or
// is longer.
bool read_file_into(int file, std::uint64_t limit, std::string& text) {
    char buffer[1 << 14];
    for (off_t offset = 0;;) {
        // pread takes its own offset, so the descriptor's file position is neither used nor moved.
        const ssize_t got = ::pread(file, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
        // Tested after the append: a file of exactly `limit` bytes passes, and a longer one is
        // given up at most one buffer past the limit, with the text read so far left in `text`.
        if (text.size() > limit) {
            return false;
        }
    }
}

// Writes `text` whole as the private file `name` of `folder`: to a new file beside it first,
// then renamed over it.
void write_private_file_at(int folder, const std::string& name, std::string_view text) {
    const std::string partial = name + ".new";
    ::unlinkat(folder, partial.c_str(), 0);
    // O_EXCL makes the open fail if the name is taken again after the unlink. The rename below
    // runs only once the whole text is written, so a failed write leaves an earlier file `name`
    // untouched.
    shell::UniqueFd file(::openat(folder, partial.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || !shell::write_all(file.get(), text) ||
        ::renameat(folder, partial.c_str(), folder, name.c_str()) != 0) {
        ::unlinkat(folder, partial.c_str(), 0);
    }
}

// The index kept in the folder when it is the release's own, else the one at `url`, kept.
std::expected<std::string, Error> index_text(const DeltaSource& source, const Fetcher& fetch,
                                             std::uint64_t& fetched) {
    const std::string name(DELTA_INDEX_FILE);
    if (auto kept = open_piece(source.folder, name)) {
        std::string text;
        const bool read = read_file_into((*kept)->get(), MAX_INDEX_BYTES, text);
        // A kept copy that is cut short, altered or from another release does not verify; the
        // fetch below then replaces it.
        if (read &&
            verify_bundle_index(text, source.index_signature, source.pubkey, source.version)) {
            return text;
        }
    }
    auto bytes = fetch(source.index_url, MAX_INDEX_BYTES, DownloadKind::Index);
    if (!bytes) {
        return std::unexpected(Error("the bundle index: " + bytes.error().message));
    }
    // Only bytes that were fetched are counted; a kept index adds nothing.
    fetched += bytes->size();
    std::string text(bytes->begin(), bytes->end());
    // Kept for a later start; a copy that cannot be written is fetched again then.
    write_private_file_at(source.folder, name, text);
    // Fetched text is returned and stored unverified: download_delta verifies it before use, and a
    // later start verifies the stored copy again.
    return text;
}

}  // namespace

// The returned function copies `fetch` but only borrows the `folder` descriptor, which must stay
// open for as long as the function is used.
FileFetcher store_fetched(const Fetcher& fetch, int folder) {
    return [fetch, folder](const std::string& url, std::uint64_t limit, DownloadKind kind,
                           const std::string& name) -> std::expected<std::uint64_t, Error> {
        // The body is fetched before the old file is removed, so a failed fetch leaves an earlier
        // piece in place.
        auto body = fetch(url, limit, kind);
        if (!body) {
            return std::unexpected(body.error());
        }
        ::unlinkat(folder, name.c_str(), 0);
        shell::UniqueFd file(::openat(folder, name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            return std::unexpected(
                Error("cannot store " + name + ": " + std::generic_category().message(errno)));
        }
        if (auto written = shell::write_all(
                file.get(),
                std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
            !written) {
            return std::unexpected(
                Error("cannot store " + name + ": " + written.error().message()));
        }
        return body->size();
    };
}

std::expected<DeltaDownload, Error> download_delta(const DeltaSource& source,
                                                   const fs::path& installed_path,
                                                   const Fetcher& fetch,
                                                   const FileFetcher& fetch_file,
                                                   const DeltaHooks& hooks) {
    auto log = [&](std::string_view line) {
        if (hooks.log) {
            hooks.log(line);
        }
    };
    DeltaDownload delta;
    auto text = index_text(source, fetch, delta.downloaded_bytes);
    if (!text) {
        return std::unexpected(text.error());
    }
    delta.index_text = std::move(*text);
    delta.index_signature = source.index_signature;
    // Verifies the very text that the result carries, whether it was kept or fetched, and yields
    // the parsed index that the plan is made from.
    auto index = verify_bundle_index(delta.index_text, source.index_signature, source.pubkey,
                                     source.version);
    if (!index) {
        return std::unexpected(index.error());
    }
    delta.index = std::move(*index);

    auto installed = read_installed_files(installed_path);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    // O_PATH gives a handle that cannot be read from but can serve as the root below which the
    // patch bases are opened.
    shell::UniqueFd installed_folder(
        ::open(installed_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!installed_folder.valid()) {
        return std::unexpected(Error("cannot read " + installed_path.native() + ": " +
                                     std::generic_category().message(errno)));
    }
    const DeltaPlan plan = plan_delta(delta.index, *installed);
    delta.copies = plan.copies;
    delta.copied_files = plan.copied_files;
    // Without the hook the download goes ahead. A refusal is returned as a success with `stopped`
    // set and no pieces, so callers must look at that flag before they use the result.
    if (hooks.proceed && !hooks.proceed(plan)) {
        delta.stopped = true;
        return delta;
    }

    // The piece `name`: one already in the folder that passes `check`, else fetched and checked.
    // A failure to fetch it says so after `fetch_prefix`; one to decode it names the file.
    auto have = [&](const std::string& url, std::uint64_t limit,
                    std::optional<std::uint64_t> expected_size, const std::string& name,
                    const std::string& fetch_prefix,
                    const std::function<std::expected<void, Error>(int)>& check)
        -> std::expected<PieceFile, Error> {
        // A piece that is reused adds nothing to downloaded_bytes.
        if (auto earlier = earlier_piece(source.folder, name, expected_size, check)) {
            return *earlier;
        }
        auto stored = fetch_file(url, limit, DownloadKind::Piece, name);
        if (!stored) {
            return std::unexpected(Error(fetch_prefix + stored.error().message));
        }
        // The check runs on the same descriptor that is returned, so what was checked is what the
        // caller reads, even if the name is later given to another file.
        auto file = open_piece(source.folder, name);
        if (!file) {
            return std::unexpected(file.error());
        }
        // Counted before the check, so a patch that arrives but does not decode still adds its
        // size, and the whole object fetched in its place adds its own.
        delta.downloaded_bytes += file_size((*file)->get());
        if (auto checked = check((*file)->get()); !checked) {
            // Not to be continued later: what is there is wrong, not short.
            ::unlinkat(source.folder, name.c_str(), 0);
            ::unlinkat(source.folder, (name + ".resume").c_str(), 0);
            return std::unexpected(checked.error());
        }
        return file;
    };

    for (const DeltaFetch& piece : plan.fetches) {
        if (piece.patch_from) {
            // Wrapped in a lambda called on the spot, so that each error return inside it ends
            // only the patch attempt and leads to the whole file below, not out of download_delta.
            auto patched = [&]() -> std::expected<PieceFile, Error> {
                auto url = patch_url(source.index_url, *piece.patch_from, piece.sha256);
                if (!url) {
                    return std::unexpected(url.error());
                }
                // at() throws when the key is absent, so the plan must list every patch base among
                // its copies.
                auto base = MappedFile::open_beneath(installed_folder.get(),
                                                     delta.copies.at(*piece.patch_from));
                if (!base) {
                    return std::unexpected(base.error());
                }
                // patch_bytes must be set whenever patch_from is; it serves as both download limit
                // and expected size. The file name joins both hashes, so a patch never shares a
                // name with the whole object for the same content.
                return have(*url, *piece.patch_bytes, piece.patch_bytes,
                            *piece.patch_from + "-" + piece.sha256 + ".zst", "", [&](int file) {
                                // The mapped base must outlive the decoding; it does, because
                                // `have` runs the check before it returns.
                                return decode_patch_file(file, base->bytes(), piece.path,
                                                         piece.size, piece.sha256, {});
                            });
            }();
            if (patched) {
                // Read before the next line moves the file out of `patched`.
                const std::uint64_t size = file_size((*patched)->get());
                delta.pieces[piece.sha256] = {piece.patch_from, std::move(*patched), size};
                ++delta.patched_files;
                continue;
            }
            log("[qel] update " + source.version + ": the patch to " + piece.path +
                " failed, downloading the whole file instead: " + patched.error().message);
        }
        // There is nothing further to fall back on: a failure from here on ends the whole
        // download. Pieces that already passed their check stay in the folder for the next
        // attempt.
        auto url = object_url(source.index_url, piece.sha256);
        if (!url) {
            return std::unexpected(url.error());
        }
        auto object =
            have(*url, max_object_bytes(piece.size, piece.object_bytes), piece.object_bytes,
                 piece.sha256 + ".zst", piece.path + ": ", [&](int file) {
                     return decode_object_file(file, piece.path, piece.size, piece.sha256, {});
                 });
        if (!object) {
            return std::unexpected(object.error());
        }
        const std::uint64_t size = file_size((*object)->get());
        // The empty first member marks a whole object, where a patched piece names its base. The
        // key in both cases is the hash of the finished content.
        delta.pieces[piece.sha256] = {std::nullopt, std::move(*object), size};
        ++delta.fetched_files;
    }
    return delta;
}

}  // namespace qel::update
