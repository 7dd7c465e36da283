/*
 * Turns a bundle folder into a gzip-compressed tar whose entries carry a given time and root
 * ownership instead of the folder's own. list_folder resolves the folder and sorts what lies below
 * it, check_links then refuses links that lead out, and only after both does write_package create
 * a partial file and stream the entries into it through libarchive. The archive has to be closed
 * before the partial file is published, because closing writes the last blocks. Errors come back
 * as values, and a return before publishing leaves the target as it was.
 */
#include "release/package_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "release/bundle_contents.h"
#include "release/partial_file.h"

namespace qel::release {
namespace {

struct ArchiveWriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteDeleter>;
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

// libarchive may have no text for a failure, and a std::string must not be built from null, hence
// the fallback. The text belongs to the archive, so it is copied into the Error while the archive
// still exists.
std::unexpected<Error> archive_failure(archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return std::unexpected(Error("cannot write the package (" + std::string(what) +
                                 "): " + std::string(text != nullptr ? text : "unknown error")));
}

// Writes the header first and then, for a regular file only, the content. lstat describes a link
// itself, so a link is stored with its target text and no data.
std::expected<void, Error> write_entry(archive* writer, const std::filesystem::path& source,
                                       const std::string& name, std::int64_t entry_time) {
    struct stat st{};
    if (::lstat(source.c_str(), &st) != 0) {
        return std::unexpected(
            Error("cannot read " + source.string() + ": " + std::strerror(errno)));
    }
    Entry entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_mtime(entry.get(), entry_time, 0);
    // File type and special bits are masked off: a mode of 04755 is stored as 0755.
    archive_entry_set_perm(entry.get(), st.st_mode & 0777);
    std::string link_target;
    if (S_ISDIR(st.st_mode)) {
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else if (S_ISREG(st.st_mode)) {
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The header states the size ahead of the data, so the copy below has to deliver exactly
        // this many bytes.
        archive_entry_set_size(entry.get(), st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
        std::error_code error;
        link_target = std::filesystem::read_symlink(source, error).string();
        if (error) {
            return std::unexpected(
                Error("cannot read the link " + source.string() + ": " + error.message()));
        }
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), link_target.c_str());
    } else {
        return std::unexpected(Error(source.string() +
                                     " is neither a folder, a file nor a symbolic link; a "
                                     "package holds nothing else"));
    }
    // Only ARCHIVE_OK passes, so a mere warning from libarchive stops the package too.
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
        return archive_failure(writer, name);
    }
    if (!S_ISREG(st.st_mode)) {
        return {};
    }
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        return std::unexpected(
            Error("cannot read " + source.string() + ": " + std::strerror(errno)));
    }
    std::vector<char> buffer(1 << 20);
    std::int64_t written = 0;
    // A short last read sets the fail state, yet gcount still tells how many bytes arrived, so the
    // tail is written before the loop ends. With the 1 MiB buffer a 2.5 MiB file takes three reads
    // of 1, 1 and 0.5 MiB; an empty file takes one read of 0 bytes and writes nothing.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize count = in.gcount();
        if (count > 0 &&
            archive_write_data(writer, buffer.data(), static_cast<std::size_t>(count)) != count) {
            return archive_failure(writer, name);
        }
        written += count;
    }
    // A file that shrank after lstat leaves `written` below the size already promised in the
    // header.
    if (in.bad() || written != st.st_size) {
        return std::unexpected(Error(source.string() + " changed while it was packaged"));
    }
    return {};
}

// Whether a link at `path` (relative to the bundle `folder`, a path without links) to `target`
// leads out of the bundle: an absolute target, one whose ".." components climb above the
// bundle's folder, or one that gets out through other links of the bundle ("chain" to
// "resources/parent/..", with "resources/parent" a link to "..").
bool leaves_bundle(const std::filesystem::path& folder, const std::filesystem::path& path,
                   const std::filesystem::path& target) {
    if (target.is_absolute()) {
        return true;
    }
    std::error_code error;
    // weakly_canonical follows the links that exist, so this sees where the target really ends up.
    // `folder` must already be canonical, or links that stay inside would fail the prefix
    // comparison. Comparing by component keeps /out/app2 from passing as part of /out/app. If
    // resolving fails, the count below decides alone.
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(folder / path.parent_path() / target, error);
    if (!error &&
        std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end()).first !=
            folder.end()) {
        return true;
    }
    const std::filesystem::path link_folder = path.parent_path();
    // Counts by the text of the target alone. For a link at lib/a/x the depth starts at 2: ../../y
    // goes 1, 0, 1 and stays, while ../../../y reaches -1 and leaves. This also refuses a target
    // that climbs out and returns through the staged folder's own name, since the top folder is
    // called PACKAGE_FOLDER in the package.
    std::ptrdiff_t depth = std::distance(link_folder.begin(), link_folder.end());
    for (const auto& part : target) {
        if (part == "..") {
            if (--depth < 0) {
                return true;
            }
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return false;
}

// Links that lead out of the bundle would point at the maker's files, which are not on a
// client's machine: all of them are named, so that one run tells the maker what to fix.
std::expected<void, Error> check_links(const std::filesystem::path& folder,
                                       const std::vector<std::string>& paths) {
    std::string leaving;
    for (const auto& path : paths) {
        std::error_code error;
        // symlink_status looks at the path itself; status would follow the link and report what it
        // leads to.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(folder / path, error))) {
            continue;
        }
        const std::filesystem::path target = std::filesystem::read_symlink(folder / path, error);
        if (error) {
            return std::unexpected(
                Error("cannot read the link " + (folder / path).string() + ": " + error.message()));
        }
        if (leaves_bundle(folder, path, target)) {
            leaving += (leaving.empty() ? "" : ", ") + path + " -> " + target.string();
        }
    }
    if (!leaving.empty()) {
        return std::unexpected(
            Error("the bundle holds symbolic links that lead out of it: " + leaving +
                  "; a link in a package must stay inside the bundle (a relative target), or "
                  "the file must be copied in"));
    }
    return {};
}

}  // namespace

std::expected<FolderListing, Error> list_folder(const std::filesystem::path& given_folder) {
    FolderListing listing;
    std::error_code error;
    // Gives the absolute path without links that leaves_bundle needs for its prefix comparison.
    // The folder must exist.
    listing.folder = std::filesystem::canonical(given_folder, error);
    if (error) {
        return std::unexpected(
            Error("cannot read " + given_folder.string() + ": " + error.message()));
    }
    std::filesystem::recursive_directory_iterator it(listing.folder, error), end;
    // A failed increment sets `error` instead of throwing, which ends the loop and is told apart
    // from the normal end below.
    for (; !error && it != end; it.increment(error)) {
        listing.paths.push_back(it->path().lexically_relative(listing.folder).generic_string());
    }
    if (error) {
        return std::unexpected(
            Error("cannot list " + listing.folder.string() + ": " + error.message()));
    }
    // Directory order differs between file systems, so the sort is what fixes the entry order. By
    // bytes, lib comes before lib-old and lib-old before lib/a, as '-' (0x2D) is below '/' (0x2F).
    std::sort(listing.paths.begin(), listing.paths.end());
    return listing;
}

std::expected<void, Error> write_package(const std::filesystem::path& given_folder,
                                         const std::filesystem::path& output,
                                         std::int64_t entry_time) {
    // A folder given through a link would otherwise be packaged as that link.
    auto listing = list_folder(given_folder);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    const std::filesystem::path& folder = listing->folder;
    const std::vector<std::string>& paths = listing->paths;
    if (auto links = check_links(folder, paths); !links) {
        return links;
    }
    // Created after the listing is taken, so the partial file is not packaged even when the output
    // lies inside the folder.
    auto partial = PartialFile::create(output);
    if (!partial) {
        return std::unexpected(partial.error());
    }
    // Declared after `partial` so that it is destroyed first: archive_write_free closes an archive
    // that is still open, which can write to the descriptor that `partial` owns.
    ArchiveWriter writer(archive_write_new());
    if (!writer) {
        return std::unexpected(Error("cannot write the package: out of memory"));
    }
    // Restricted pax is plain ustar unless a long name needs an extended header; the gzip
    // header carries neither the file's name nor a time, so equal content gives equal bytes.
    if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_filter_option(writer.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        archive_write_open_fd(writer.get(), partial->fd()) != ARCHIVE_OK) {
        return archive_failure(writer.get(), partial->path().string());
    }
    const std::string top = std::string(PACKAGE_FOLDER) + "/";
    if (auto root = write_entry(writer.get(), folder, top, entry_time); !root) {
        return std::unexpected(root.error());
    }
    for (const auto& path : paths) {
        if (auto written = write_entry(writer.get(), folder / path, top + path, entry_time);
            !written) {
            return std::unexpected(written.error());
        }
    }
    // Closing writes the end of the tar and finishes the gzip stream, so it must succeed before
    // the file gets its final name.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return archive_failure(writer.get(), partial->path().string());
    }
    return partial->publish();
}

}  // namespace qel::release
