/*
 * Turns a bundle folder into index entries, stores file contents as compressed objects, makes
 * patches from what earlier releases held at the same paths, and writes an index listing them.
 * write_release_store drives this: read_entries describes the bundle, earlier_indexes loads older
 * releases, and put_object and put_patches complete the file entries before index_text renders
 * them. A patch is weighed against its file's object, so the object comes first; the index is
 * published last, once the downloads it lists are in the store. A failed run leaves the objects
 * and patches it had finished, and a later run reuses them.
 */
#include "release/content_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "release/bundle_contents.h"
#include "release/child_program.h"
#include "release/package_writer.h"
#include "release/partial_file.h"
#include "release/zstd_codec.h"
#include "shell/os/posix_fd.h"
#include "swap/bundle_swap.h"

namespace qel::release {

namespace fs = std::filesystem;

namespace {

using update::BundleIndex;
using update::IndexEntry;

std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}

// Four octal digits, so 0755 gives "0755" and 0644 gives "0644". The mask drops set-user-ID,
// set-group-ID and sticky bits, which also keeps the text well inside the buffer.
std::string mode_text(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 0777);
    return text;
}

std::expected<std::uint64_t, Error> size_of(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        return fail("cannot read " + path.string() + ": " + error.message());
    }
    return size;
}

// Does not follow links, so a symbolic link to a file gives false. The error is dropped on
// purpose: a path that is missing or cannot be examined counts as not being a file.
bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

// The bundle's entries, in the order of `paths`, files with their size and SHA-256.
std::expected<BundleIndex, Error> read_entries(const fs::path& folder,
                                               const std::vector<std::string>& paths,
                                               const semver::Version& version) {
    BundleIndex index{version, {}};
    for (const std::string& path : paths) {
        const fs::path source = folder / path;
        struct stat st{};
        // lstat describes a link itself; stat would follow it, and the link would be recorded as
        // the file or folder it points to.
        if (::lstat(source.c_str(), &st) != 0) {
            return fail("cannot read " + source.string() + ": " + std::strerror(errno));
        }
        IndexEntry entry;
        entry.path = path;
        entry.mode = st.st_mode & 0777;
        if (S_ISDIR(st.st_mode)) {
            entry.kind = IndexEntry::Kind::Folder;
        } else if (S_ISREG(st.st_mode)) {
            entry.kind = IndexEntry::Kind::File;
            entry.size = static_cast<std::uint64_t>(st.st_size);
            // The size comes from lstat and the hash from a separate read, and put_object reads
            // the file once more later, so the bundle must stay unchanged for the whole run.
            auto sha256 = file_sha256(source);
            if (!sha256) {
                return std::unexpected(sha256.error());
            }
            entry.sha256 = std::move(*sha256);
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code error;
            entry.kind = IndexEntry::Kind::Link;
            // A link's own permission bits carry no meaning, and index_text writes no mode for a
            // link.
            entry.mode = 0;
            // On failure read_symlink returns an empty path, so the error is tested before the
            // entry can reach the index.
            entry.target = fs::read_symlink(source, error).string();
            if (error) {
                return fail("cannot read the link " + source.string() + ": " + error.message());
            }
        } else {
            return fail(source.string() +
                        " is neither a folder, a file nor a symbolic link; a bundle holds "
                        "nothing else");
        }
        index.entries.push_back(std::move(entry));
    }
    return index;
}

// The indexes in `store`/index of the PATCHED_RELEASES latest versions before `version`.
std::expected<std::vector<BundleIndex>, Error> earlier_indexes(const fs::path& folder,
                                                               const semver::Version& version) {
    std::vector<std::pair<semver::Version, fs::path>> found;
    std::error_code error;
    // With the error_code overloads a failed listing ends the loop instead of throwing. The test
    // after the loop then tells a failure from the normal end, so a partly read folder is not
    // taken for a complete one.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() != ".json" || !is_file(path)) {
            continue;
        }
        // stem() removes just the last extension: "1.4.0.json" gives "1.4.0". Names that do not
        // parse as a version are passed over.
        auto earlier = semver::Version::parse(path.stem().string());
        // Strictly newer, so when a version is written a second time its own existing index is not
        // among the releases to patch from.
        if (earlier && semver::is_newer(version, *earlier)) {
            found.emplace_back(std::move(*earlier), path);
        }
    }
    if (error) {
        return fail("cannot list " + folder.string() + ": " + error.message());
    }
    // Latest first, so that the cut below drops the oldest. For version 1.5.0 with indexes of
    // 1.0.0 to 1.4.0 in the store, 1.4.0, 1.3.0 and 1.2.0 remain.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return semver::is_newer(a.first, b.first); });
    // The minimum lets resize do nothing but shrink; with fewer indexes found, it would otherwise
    // append empty pairs that the loop below would try to read.
    found.resize(std::min(found.size(), PATCHED_RELEASES));
    std::vector<BundleIndex> indexes;
    for (const auto& [earlier, path] : found) {
        auto bytes = read_file_bytes(path);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        auto index = update::read_bundle_index(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        // An index that cannot be read stops the release instead of being skipped, since skipping
        // it would silently leave that release's users without patches.
        if (!index) {
            return fail(path.string() + ": " + index.error().message +
                        " (remove it from the store, or put back the release's own index)");
        }
        indexes.push_back(std::move(*index));
    }
    return indexes;
}

// The object of `entry` in the store, written from `source` when the store lacks it; its size.
std::expected<std::uint64_t, Error> put_object(const fs::path& store, const IndexEntry& entry,
                                               const fs::path& source, int level,
                                               StoreReport& report) {
    // The name depends on the content alone, so files with equal content share one object, within
    // a bundle and across releases. The second of two such files finds the object present and adds
    // nothing to the report's counts.
    const fs::path object = store / "files" / (entry.sha256 + ".zst");
    if (!is_file(object)) {
        auto partial = PartialFile::create(object);
        if (!partial) {
            return std::unexpected(partial.error());
        }
        if (auto compressed = compress_file(source, partial->fd(), level); !compressed) {
            return std::unexpected(compressed.error());
        }
        // Publishing gives the object its final name, so it has to come before size_of, which
        // looks the object up by that name.
        if (auto published = partial->publish(); !published) {
            return std::unexpected(published.error());
        }
        auto size = size_of(object);
        if (size) {
            ++report.objects_written;
            report.bytes_written += *size;
        }
        return size;
    }
    return size_of(object);
}

// O_EXCL makes this fail when the name is already taken, so it can create a file but not overwrite
// one.
std::expected<void, Error> write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const shell::UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        return fail("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    if (auto written = shell::write_all(
            file.get(),
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        !written) {
        return fail("cannot write " + path.string() + ": " + written.error().message());
    }
    return {};
}

// Makes the patch `name` in `patches` that turns content `from` (the store's object) into
// the file `source` of `entry`, with the zstd tool, in a scratch folder of its own. It is
// decoded back as a client would first, and kept only when smaller than the entry's object:
// its size then, else none. None too when the store lacks the object of `from`.
std::expected<std::optional<std::uint64_t>, Error> make_patch(const fs::path& store,
                                                              const std::string& from,
                                                              const IndexEntry& entry,
                                                              const fs::path& source,
                                                              const std::string& name, int level) {
    const fs::path patches = store / "patches";
    const fs::path old_object = store / "files" / (from + ".zst");
    // Not an error: put_patches then lists no patch for this content, and the file's whole object
    // is still offered.
    if (!is_file(old_object)) {
        return std::nullopt;
    }
    auto compressed = read_file_bytes(old_object);
    if (!compressed) {
        return std::unexpected(compressed.error());
    }
    // Objects are compressed without a base, hence the empty second argument. The size limit fits
    // because put_patches passes on just those old contents whose listed size is within it.
    auto old = decompress(*compressed, {}, MAX_PATCHED_FILE_BYTES);
    if (!old) {
        return fail(old_object.string() + ": " + old.error().message);
    }
    const shell::UniqueFd base(::open(patches.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) {
        return fail("cannot open " + patches.string() + ": " + std::strerror(errno));
    }
    // The scratch folder lies inside patches/ so that the final rename stays within one file
    // system; a rename across file systems fails. It must live until that rename is done.
    auto scratch = update::TempFolder::create(base.get(), patches, ".making-");
    if (!scratch) {
        return fail("cannot make a folder in " + patches.string() + ": " + scratch.error().message);
    }
    const fs::path old_file = scratch->path() / "from";
    const fs::path patch_file = scratch->path() / "patch";
    if (auto written = write_bytes(old_file, *old); !written) {
        return std::unexpected(written.error());
    }
    // zstd explains a failure, and also gives advice on every patch at a high level: what it
    // says is shown only when it fails.
    const fs::path log_file = scratch->path() / "zstd.log";
    const shell::UniqueFd log(
        ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log.valid()) {
        return fail("cannot write " + log_file.string() + ": " + std::strerror(errno));
    }
    // Level 19 becomes the option "-19". The new file is read straight from the bundle, while the
    // old one has to be the unpacked copy, because the store holds it compressed.
    auto status =
        run_program({"zstd", "-q", "-" + std::to_string(level), "--patch-from=" + old_file.string(),
                     source.string(), "-o", patch_file.string()},
                    log.get());
    // No status means that the program could not be run or waited for; a nonzero status, handled
    // next, means that it ran and reported failure.
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status != 0) {
        // Reading the log may fail too; the message then gives the exit status alone.
        auto said = read_file_bytes(log_file);
        return fail("the zstd tool could not make a patch for " + entry.path + " (exit status " +
                    std::to_string(*status) +
                    (said && !said->empty() ? "): " + std::string(said->begin(), said->end())
                                            : std::string(")")));
    }
    auto patch = read_file_bytes(patch_file);
    auto content = read_file_bytes(source);
    if (!patch || !content) {
        return std::unexpected(!patch ? patch.error() : content.error());
    }
    // Equal size counts as no gain: with an object of 5000 bytes, a patch of 5000 is dropped and
    // one of 4999 is kept. A dropped patch leaves no trace in the store, so a later run with the
    // same two contents makes it again. The test relies on object_size having been set by the
    // caller.
    if (entry.object_size && patch->size() >= *entry.object_size) {
        return std::nullopt;
    }
    // The old content serves as the base here, as it did for the tool. Comparing with the whole
    // new file catches a patch that decodes without error but to different bytes.
    auto decoded = decompress(*patch, *old, MAX_PATCHED_FILE_BYTES);
    if (!decoded || *decoded != *content) {
        return fail("the zstd tool's patch for " + entry.path +
                    " does not decode as a client decodes it (" +
                    (decoded ? std::string("other content") : decoded.error().message) + ")");
    }
    // The zstd tool gives its output the source file's mode.
    std::error_code error;
    fs::permissions(patch_file, fs::perms(0644), error);
    // The rename comes last, so the patch appears under its final name already checked and with
    // its mode set. Both steps share `error`, and the test below reports a failure of either.
    if (!error) {
        fs::rename(patch_file, patches / name, error);
    }
    if (error) {
        return fail("cannot write " + (patches / name).string() + ": " + error.message());
    }
    return patch->size();
}

// The patches of the file `entry` from the contents its path had in `earlier`, made where the
// store lacks them, listed in the entry.
std::expected<void, Error> put_patches(const fs::path& store, IndexEntry& entry,
                                       const fs::path& source,
                                       const std::vector<BundleIndex>& earlier, int level,
                                       StoreReport& report) {
    // The zstd tool cannot make a patch to an empty file; its object is a few bytes anyway.
    if (entry.size == 0 || entry.size > MAX_PATCHED_FILE_BYTES) {
        return {};
    }
    for (const BundleIndex& index : earlier) {
        // Matching is by path alone, so a file that was moved or renamed since the earlier release
        // gets no patch from it.
        auto same_path = std::find_if(index.entries.begin(), index.entries.end(),
                                      [&](const IndexEntry& e) { return e.path == entry.path; });
        // Skips a release where the path is absent, was a link or folder, already held this
        // content, or held too large a file. The last condition handles an old content shared by
        // several releases: if 1.4.0 and 1.3.0 both held A, 1.2.0 held B and the new file is C,
        // the entry lists A to C once, then B to C.
        if (same_path == index.entries.end() || same_path->kind != IndexEntry::Kind::File ||
            same_path->sha256 == entry.sha256 || same_path->size > MAX_PATCHED_FILE_BYTES ||
            std::any_of(entry.patches.begin(), entry.patches.end(),
                        [&](const update::IndexPatch& p) { return p.from == same_path->sha256; })) {
            continue;
        }
        const std::string& from = same_path->sha256;
        const std::string name = from + "-" + entry.sha256 + ".zst";
        std::optional<std::uint64_t> size;
        // A patch already in the store is listed again at its present size without running the
        // zstd tool. It counts as listed but not as written.
        if (is_file(store / "patches" / name)) {
            auto existing = size_of(store / "patches" / name);
            if (!existing) {
                return std::unexpected(existing.error());
            }
            size = *existing;
        } else {
            auto made = make_patch(store, from, entry, source, name, level);
            if (!made) {
                return std::unexpected(made.error());
            }
            // None here means that no worthwhile patch exists; it is not a failure, and the entry
            // simply goes without one from this content.
            size = *made;
            if (size) {
                ++report.patches_written;
                report.bytes_written += *size;
            }
        }
        if (size) {
            entry.patches.push_back({from, *size});
            ++report.patches_listed;
        }
    }
    return {};
}

}  // namespace

// Reads the file in pieces of 1 MiB, so memory use does not grow with the file's size.
std::expected<std::string, Error> file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot read " + path.string() + ": " + std::strerror(errno));
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes still count, so gcount() is hashed before the loop tests the stream. A file of 2.5
        // MiB is hashed as 1, 1 and 0.5 MiB; an empty file adds zero bytes once.
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    // Reaching the end also sets the fail bit, so bad() is what singles out a real read error;
    // without this test a partly read file would get a plausible but wrong hash.
    if (in.bad()) {
        return fail("cannot read " + path.string());
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        // High half first: the byte 0xa7 becomes "a7".
        text += HEX[byte >> 4];
        text += HEX[byte & 15];
    }
    return text;
}

std::string index_text(const BundleIndex& index) {
    // The outer object is put together by hand because dump() on the whole would give either a
    // single line or one spread over every member. The version still goes through the JSON library
    // so that it is quoted properly.
    std::string text =
        "{\"version\": " + nlohmann::json(index.version.to_string()).dump() + ", \"entries\": [\n";
    for (std::size_t at = 0; at < index.entries.size(); ++at) {
        const IndexEntry& entry = index.entries[at];
        // ordered_json keeps members in the order they are added; the plain json type would sort
        // them by name.
        nlohmann::ordered_json item = {{"path", entry.path}};
        switch (entry.kind) {
            case IndexEntry::Kind::Folder:
                item["kind"] = "folder";
                item["mode"] = mode_text(entry.mode);
                break;
            case IndexEntry::Kind::Link:
                item["kind"] = "link";
                item["target"] = entry.target;
                break;
            case IndexEntry::Kind::File:
                item["kind"] = "file";
                item["mode"] = mode_text(entry.mode);
                item["size"] = entry.size;
                item["sha256"] = entry.sha256;
                // object_size and patches are left out when there is nothing to state, rather than
                // written as null or an empty list.
                if (entry.object_size) {
                    item["object_size"] = *entry.object_size;
                }
                if (!entry.patches.empty()) {
                    item["patches"] = nlohmann::ordered_json::array();
                    for (const update::IndexPatch& patch : entry.patches) {
                        item["patches"].push_back({{"from", patch.from}, {"size", patch.size}});
                    }
                }
                break;
        }
        // JSON allows no comma after the last item. With no entries the loop adds nothing, and the
        // text is still valid JSON with an empty list.
        text += item.dump() + (at + 1 < index.entries.size() ? ",\n" : "\n");
    }
    return text + "]}\n";
}

std::expected<StoreReport, Error> write_release_store(const fs::path& given_folder,
                                                      const semver::Version& version,
                                                      const fs::path& store, int level) {
    auto listing = list_folder(given_folder);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    // The listed paths are joined to the folder that the listing reports, not to the one given,
    // which may be a link.
    const fs::path& folder = listing->folder;
    const std::vector<std::string>& paths = listing->paths;
    std::error_code error;
    // The bundle is read in full before anything is made in the store, so an unreadable file or an
    // unsupported kind of entry fails without touching it.
    auto index = read_entries(folder, paths, version);
    if (!index) {
        return std::unexpected(index.error());
    }
    for (const char* part : {"files", "patches", "index"}) {
        if (fs::create_directories(store / part, error); error) {
            return fail("cannot make the folder " + (store / part).string() + ": " +
                        error.message());
        }
    }
    auto earlier = earlier_indexes(store / "index", version);
    if (!earlier) {
        return std::unexpected(earlier.error());
    }
    StoreReport report;
    for (const BundleIndex& older : *earlier) {
        report.earlier.push_back(older.version);
    }
    // By reference, because the object size and the patches are filled into the index itself,
    // which is rendered after this loop.
    for (IndexEntry& entry : index->entries) {
        if (entry.kind != IndexEntry::Kind::File) {
            continue;
        }
        ++report.files;
        const fs::path source = folder / entry.path;
        auto object_size = put_object(store, entry, source, level, report);
        if (!object_size) {
            return std::unexpected(object_size.error());
        }
        // Has to be set before put_patches: make_patch compares with it, and without a value would
        // keep a patch of any size.
        entry.object_size = *object_size;
        if (auto patched = put_patches(store, entry, source, *earlier, level, report); !patched) {
            return std::unexpected(patched.error());
        }
    }
    report.index = store / "index" / (version.to_string() + ".json");
    const std::string text = index_text(*index);
    // What a client reads must be what was meant: the writer and the reader agree.
    if (auto read = update::read_bundle_index(text); !read) {
        return fail("the index would not be read by a client: " + read.error().message);
    }
    auto partial = PartialFile::create(report.index);
    if (!partial) {
        return std::unexpected(partial.error());
    }
    if (auto written = shell::write_all(partial->fd(), text); !written) {
        return fail("cannot write " + partial->path().string() + ": " + written.error().message());
    }
    // Until this succeeds, the new index does not stand under its final name, so clients are not
    // pointed to the new release's entries.
    if (auto published = partial->publish(); !published) {
        return std::unexpected(published.error());
    }
    return report;
}

}  // namespace qel::release
