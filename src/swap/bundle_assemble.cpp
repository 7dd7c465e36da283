/*
 * Builds a new bundle tree in an empty folder from an index, then proves that the folder holds
 * what the index lists. assemble_bundle makes folders, links and files in index order, gives the
 * folders their modes in reverse, and ends with check_tree. A file whose hash is among the delta's
 * copies is first taken whole from the installed bundle inside the kernel; otherwise, or when that
 * cannot be done, write_content supplies its bytes. Paths are resolved against open folder
 * descriptors. The first failure is returned at once, and what was already made stays in `fresh`.
 */
#include "swap/bundle_assemble.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "shell/os/posix_fd.h"
#include "swap/bundle_swap.h"

namespace qel::update {

namespace {

// The error number comes in by value, so callers pass errno straight after the failed call and
// nothing done while building the message can change it.
Error entry_failure(const std::string& path, int error) {
    return Error("cannot write " + path + ": " + os_error(error).message);
}

// Loops because one write may take only part of the span: with 10 bytes of which 6 are taken, the
// next round offers the remaining 4. An interrupted call took nothing and is simply repeated.
std::expected<void, Error> write_all(int file, std::span<const std::uint8_t> bytes,
                                     const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(file, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(entry_failure(path, errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Puts the content of `source` into the empty file `target` without rewriting its bytes: a
// clone of its extents where the file system shares them (FICLONE: btrfs, XFS, bcachefs, ...),
// else a copy inside the kernel (copy_file_range). False when neither could be made; `target`
// is empty again then.
bool clone_or_copy(int source, int target, std::uint64_t size) {
    if (::ioctl(target, FICLONE, source) == 0) {
        return true;
    }
    // Explicit offsets leave the position of both descriptors at 0. The fallback in write_file
    // depends on this: it writes through the same descriptor and has to begin at the start of the
    // file. For a size of 0 the loop is skipped and the empty file counts as copied.
    loff_t from = 0, to = 0;
    while (static_cast<std::uint64_t>(to) < size) {
        const ssize_t copied =
            ::copy_file_range(source, &from, target, &to, static_cast<std::size_t>(size - to), 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the source ended before `size` bytes, so it is treated like a failure;
        // otherwise the loop would never end. Truncating removes a partial copy before the caller
        // writes the content another way.
        if (copied <= 0) {
            (void)::ftruncate(target, 0);
            return false;
        }
    }
    return true;
}

// A file that the new tree keeps from the installed bundle, cloned or copied in the kernel, then
// read back once and checked against the entry's size and SHA-256: what is checked is what the
// new tree holds. False when the file system could do neither; nothing is written then.
std::expected<bool, Error> keep_file(int installed, const std::string& source, int fresh, int file,
                                     const IndexEntry& entry) {
    auto from = open_installed(installed, source);
    if (!from) {
        return std::unexpected(from.error());
    }
    struct stat info{};
    if (::fstat(from->get(), &info) != 0) {
        return std::unexpected(entry_failure(entry.path, errno));
    }
    // Compared before copying because a clone takes the whole source whatever its length, while
    // the copy loop stops at entry.size. A mismatch is an error, not false, so it ends the
    // assembly instead of leading to the fallback.
    if (static_cast<std::uint64_t>(info.st_size) != entry.size) {
        return std::unexpected(
            Error(entry.path + " is " +
                  (static_cast<std::uint64_t>(info.st_size) > entry.size ? "longer" : "shorter") +
                  " than the index says"));
    }
    if (!clone_or_copy(from->get(), file, entry.size)) {
        return false;
    }
    // The new file is named as its own source, looked up under `fresh`, with an empty receiver
    // since the bytes are only to be checked. This runs while the file still has mode 0600, as the
    // entry's final mode might not let it be read.
    DeltaDownload itself;
    itself.copies.emplace(entry.sha256, entry.path);
    if (auto checked = write_content(itself, fresh, entry, {}); !checked) {
        return std::unexpected(checked.error());
    }
    return true;
}

std::expected<void, Error> write_file(const DeltaDownload& delta, int installed, int fresh,
                                      const IndexEntry& entry) {
    // O_EXCL makes an existing path fail, also one that the index lists twice, so nothing already
    // in the tree is overwritten.
    shell::UniqueFd file(::openat(fresh, entry.path.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        return std::unexpected(entry_failure(entry.path, errno));
    }
    // Stays false both when the delta has no copy for this hash and when the kernel could not make
    // one; either way the file is still empty below.
    bool kept = false;
    if (const auto copy = delta.copies.find(entry.sha256); copy != delta.copies.end()) {
        auto made = keep_file(installed, copy->second, fresh, file.get(), entry);
        if (!made) {
            return std::unexpected(made.error());
        }
        kept = *made;
    }
    if (kept) {
        if (::fchmod(file.get(), entry.mode) != 0) {
            return std::unexpected(entry_failure(entry.path, errno));
        }
        return {};
    }
    if (auto written = write_content(delta, installed, entry,
                                     [&](std::span<const std::uint8_t> block) {
                                         return write_all(file.get(), block, entry.path);
                                     });
        !written) {
        return written;
    }
    // The mode is set last and explicitly: the umask does not apply to fchmod, and writing
    // afterwards could clear set-user-ID and set-group-ID bits.
    if (::fchmod(file.get(), entry.mode) != 0) {
        return std::unexpected(entry_failure(entry.path, errno));
    }
    return {};
}

std::string kind_name(mode_t mode) {
    return S_ISDIR(mode)   ? "a folder"
           : S_ISLNK(mode) ? "a link"
           : S_ISREG(mode) ? "a file"
                           : "special";
}

// Walks the folder `folder` (at `prefix` inside the tree), ticking off what the index lists.
std::expected<void, Error> check_folder(int folder, const std::string& prefix,
                                        const std::map<std::string, const IndexEntry*>& listed,
                                        std::size_t& seen, ContentCheck content) {
    for (const std::string& name : list_folder(folder)) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        const auto found = listed.find(path);
        if (found == listed.end()) {
            return std::unexpected(
                Error("the new bundle holds " + path + ", which the index does not list"));
        }
        const IndexEntry& entry = *found->second;
        struct stat info{};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(entry_failure(path, errno));
        }
        const bool kind_matches =
            (entry.kind == IndexEntry::Kind::File && S_ISREG(info.st_mode)) ||
            (entry.kind == IndexEntry::Kind::Folder && S_ISDIR(info.st_mode)) ||
            (entry.kind == IndexEntry::Kind::Link && S_ISLNK(info.st_mode));
        if (!kind_matches) {
            return std::unexpected(Error("in the new bundle " + path + " is " +
                                         kind_name(info.st_mode) + ", not what the index lists"));
        }
        ++seen;
        if (entry.kind == IndexEntry::Kind::Link) {
            // readlinkat adds no terminator and cuts what does not fit, so the returned length is
            // compared first. For the target "lib/a" it must be 5; a link to "lib/ab" gives 6 and
            // is refused before the text matters.
            std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
            const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
            if (length < 0 || static_cast<std::size_t>(length) != entry.target.size() ||
                target.compare(0, entry.target.size(), entry.target) != 0) {
                return std::unexpected(Error("in the new bundle the link " + path +
                                             " leads elsewhere than the index says"));
            }
            continue;
        }
        // Drops the file type and keeps the permission, set-ID and sticky bits: 0100644 becomes
        // 0644. Links have left the loop by now, so their modes are not compared.
        if ((info.st_mode & 07777) != entry.mode) {
            return std::unexpected(
                Error("in the new bundle " + path + " has another mode than the index lists"));
        }
        if (entry.kind == IndexEntry::Kind::File) {
            if (static_cast<std::uint64_t>(info.st_size) != entry.size) {
                return std::unexpected(
                    Error("in the new bundle " + path + " has another size than the index lists"));
            }
            if (content == ContentCheck::Hashes) {
                // Read back as a copy of itself, which checks size and SHA-256.
                DeltaDownload itself;
                // Keyed by `name`, not by the full path, because here the source is looked up in
                // `folder`, the entry's immediate parent.
                itself.copies.emplace(entry.sha256, name);
                if (auto read = write_content(itself, folder, entry, {}); !read) {
                    return std::unexpected(Error("in the new bundle " + read.error().message));
                }
            }
            continue;
        }
        shell::UniqueFd inner(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner.valid()) {
            return std::unexpected(entry_failure(path, errno));
        }
        if (auto checked = check_folder(inner.get(), path, listed, seen, content); !checked) {
            return checked;
        }
    }
    return {};
}

}  // namespace

std::expected<void, Error> assemble_bundle(const DeltaDownload& delta, int installed, int fresh) {
    // A folder has to precede its contents in the index, since none of these calls creates missing
    // parents.
    for (const IndexEntry& entry : delta.index.entries) {
        switch (entry.kind) {
            case IndexEntry::Kind::Folder:
                // Writable until every entry inside is written; its mode comes after.
                if (::mkdirat(fresh, entry.path.c_str(), 0700) != 0) {
                    return std::unexpected(entry_failure(entry.path, errno));
                }
                break;
            case IndexEntry::Kind::Link:
                if (::symlinkat(entry.target.c_str(), fresh, entry.path.c_str()) != 0) {
                    return std::unexpected(entry_failure(entry.path, errno));
                }
                break;
            case IndexEntry::Kind::File:
                if (auto written = write_file(delta, installed, fresh, entry); !written) {
                    return written;
                }
                break;
        }
    }
    // Backwards, so that inner folders come before their parents: with "a" and "a/b", "a/b" is
    // changed first, while "a" is still 0700 and can be passed through.
    for (auto entry = delta.index.entries.rbegin(); entry != delta.index.entries.rend(); ++entry) {
        if (entry->kind == IndexEntry::Kind::Folder &&
            ::fchmodat(fresh, entry->path.c_str(), entry->mode, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(entry_failure(entry->path, errno));
        }
    }
    return check_tree(delta.index, fresh);
}

std::expected<void, Error> check_tree(const BundleIndex& index, int folder, ContentCheck content) {
    std::map<std::string, const IndexEntry*> listed;
    for (const IndexEntry& entry : index.entries) {
        // The map points into `index`, which must outlive the walk. A repeated path is kept once,
        // so listed.size() counts distinct paths.
        listed.emplace(entry.path, &entry);
    }
    std::size_t seen = 0;
    if (auto checked = check_folder(folder, "", listed, seen, content); !checked) {
        return checked;
    }
    // An unlisted name has already ended the walk with an error, so a difference here means
    // missing entries: 5 listed and 4 seen leaves one. Only then is each path looked up, to name
    // the first that is absent.
    if (seen != listed.size()) {
        for (const IndexEntry& entry : index.entries) {
            struct stat info{};
            if (::fstatat(folder, entry.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                return std::unexpected(Error("the new bundle lacks " + entry.path));
            }
        }
        return std::unexpected(Error("the new bundle lacks entries of the index"));
    }
    return {};
}

}  // namespace qel::update
