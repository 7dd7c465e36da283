/*
 * Installs and rolls back versions where the bundle path is a link to a version folder.
 * open_versioned_install reads that layout into a VersionedInstall, from whose descriptors and
 * names the other calls work. install_version puts a finished tree among the version folders and
 * then moves two links; restore_previous_version renames one link over the other. Both end in
 * sweep_versions, which clears out folders that neither link names. A folder is removed only under
 * an exclusive flock, so one that an instance holds locked stays on disk.
 */
#include "swap/version_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "swap/root_chain.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

using shell::UniqueFd;

Error failure(const fs::path& path, int error) {
    return Error(path.native() + ": " + os_error(error).message);
}

// A name that may be a version folder's: one path component, not hidden.
bool is_folder_name(std::string_view name) {
    // The test for a leading dot also turns away "." and "..", so an accepted name cannot lead out
    // of the versions folder.
    return !name.empty() && name.size() < NAME_MAX && name.front() != '.' &&
           name.find('/') == std::string_view::npos;
}

// The version folder that the link `name` in `root` names ("versions/<folder>"), if it does.
std::optional<std::string> linked_version(int root, const std::string& name) {
    char target[PATH_MAX];
    // readlinkat writes no terminator, so the text is cut by the returned length. A missing name
    // or one that is not a link gives -1, and so no version.
    const ssize_t length = ::readlinkat(root, name.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    const std::string_view text(target, static_cast<std::size_t>(length));
    const std::string prefix = std::string(VERSIONS_FOLDER) + "/";
    // "versions/1.4.0" gives "1.4.0"; an absolute target, or "versions/1.4.0/x" with its second
    // slash, gives nothing.
    if (!text.starts_with(prefix) || !is_folder_name(text.substr(prefix.size()))) {
        return std::nullopt;
    }
    return std::string(text.substr(prefix.size()));
}

// `name` in `root` made a link to versions/<folder>, in one rename over what is there.
std::expected<void, Error> set_link(const VersionedInstall& install, const std::string& name,
                                    const std::string& folder) {
    const UniqueFd root(::openat(install.root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        return std::unexpected(failure(install.link.parent_path(), errno));
    }
    // symlinkat fails on a name that exists, so a leftover of an interrupted run is removed first.
    // The rename then replaces the old link in one step, and `name` is at no moment missing.
    const std::string temporary = "." + name + ".new";
    ::unlinkat(root.get(), temporary.c_str(), 0);
    const std::string target = std::string(VERSIONS_FOLDER) + "/" + folder;
    if (::symlinkat(target.c_str(), root.get(), temporary.c_str()) != 0 ||
        ::renameat(root.get(), temporary.c_str(), root.get(), name.c_str()) != 0) {
        // Saved first, because the unlinkat that tidies up may change errno.
        const int error = errno;
        ::unlinkat(root.get(), temporary.c_str(), 0);
        return std::unexpected(failure(install.link.parent_path() / name, error));
    }
    return {};
}

// The folder descriptors kept in VersionedInstall are opened with O_PATH, which fsync refuses,
// hence the second open for reading. Errors are dropped: the renames to be flushed have already
// been made.
void flush_folder(int folder) {
    const UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.valid()) {
        (void)::fsync(readable.get());
    }
}

// Whether no running instance holds the version folder `name`; when none does, `locked` keeps
// it locked against a start that takes the lock now.
bool unheld(int versions, const std::string& name, UniqueFd& locked) {
    // The flock lasts as long as this descriptor is open, so the caller must keep `locked` until
    // the folder is gone. An entry that cannot be opened as a folder, such as a file or a link,
    // counts as held and is left alone.
    locked.reset(::openat(versions, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return locked.valid() && ::flock(locked.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

// An empty optional is a success, not a failure: the bundle is not laid out in version folders. An
// Error means that it is, or may be, but that a folder it depends on failed the root-only checks
// or could not be opened.
std::expected<std::optional<VersionedInstall>, Error> open_versioned_install(
    const fs::path& bundle) {
    struct stat info{};
    if (::lstat(bundle.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return std::nullopt;
    }
    VersionedInstall install;
    install.link = bundle;
    install.name = bundle.filename().native();
    std::expected<UniqueFd, Error> root = open_root_only_folder(bundle.parent_path());
    if (!root) {
        return std::unexpected(root.error());
    }
    install.root = std::move(*root);
    // Any other link leads to a bundle folder, which is replaced in place as before.
    std::optional<std::string> current = linked_version(install.root.get(), install.name);
    if (!current) {
        return std::nullopt;
    }
    install.current = *current;
    // May stay empty, which does not stop an install; only restore_previous_version needs it.
    install.previous = linked_version(install.root.get(), install.name + ".previous");
    std::expected<UniqueFd, Error> versions = open_root_only_subfolder(
        install.root.get(), bundle.parent_path(), std::string(VERSIONS_FOLDER));
    if (!versions) {
        return std::unexpected(versions.error());
    }
    install.versions = std::move(*versions);
    return install;
}

// With 1.2 current and 1.1 previous, installing 1.3 renames the tree to versions/1.3, points the
// previous link at 1.2 and the bundle link at 1.3, then sweeps 1.1 away unless it is held.
// `install` changes only after both links have moved.
std::expected<void, Error> install_version(VersionedInstall& install, TempFolder& fresh,
                                           const std::string& version,
                                           const ReplaceOptions& options) {
    const fs::path versions = install.link.parent_path() / VERSIONS_FOLDER;
    // The current version is refused because step 2 would otherwise delete the folder that the
    // bundle link names whenever no instance held it.
    if (!is_folder_name(version) || version == install.current) {
        return std::unexpected(Error("no folder for version " + version + " beside " +
                                     (versions / install.current).native()));
    }
    // 1. Until its data is on disk, the new tree must not be named.
    if (options.before_flush) {
        if (std::error_code staged = options.before_flush(FlushStep::NewTree, fresh.path())) {
            return std::unexpected(failure(fresh.path(), staged.value()));
        }
    }
    // syncfs writes out the whole file system and so covers each file of the tree; an fsync of the
    // folder alone would not.
    if (const UniqueFd tree(::openat(fresh.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        !tree.valid() || ::syncfs(tree.get()) != 0) {
        return std::unexpected(failure(fresh.path(), errno));
    }
    // 2. Its folder, in place of a folder of that version that nothing runs.
    const UniqueFd writable(
        ::openat(install.versions.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!writable.valid()) {
        return std::unexpected(failure(versions, errno));
    }
    struct stat info{};
    // A rename cannot replace a folder that has entries, so an old one of this version goes first.
    // `locked` lives to the end of this block and so covers the removal; if entries remain, the
    // rename below fails and reports it.
    if (::fstatat(writable.get(), version.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        UniqueFd locked;
        if (!unheld(writable.get(), version, locked)) {
            return std::unexpected(
                Error((versions / version).native() + " is there already and an instance runs it"));
        }
        remove_tree_at(writable.get(), version);
    }
    if (::renameat(fresh.base(), fresh.name().c_str(), writable.get(), version.c_str()) != 0) {
        return std::unexpected(failure(versions / version, errno));
    }
    fresh.keep();
    // Flushed before the links move, so that a link found after a crash does not name a folder
    // whose own entry was lost.
    flush_folder(writable.get());
    // 3. The links: the previous first, so that a rollback finds it once the new one is named.
    if (auto kept = set_link(install, install.name + ".previous", install.current); !kept) {
        return kept;
    }
    if (auto named = set_link(install, install.name, version); !named) {
        return named;
    }
    flush_folder(install.root.get());
    // `previous` must take the old value before `current` is overwritten, or both would name the
    // new version.
    install.previous = install.current;
    install.current = version;
    sweep_versions(install);
    return {};
}

// One rename does the whole rollback: the bundle link takes over the previous link's target and
// the previous name disappears. A second rollback therefore finds nothing to restore until another
// install sets that link again. The version folders themselves do not move.
std::expected<void, Error> restore_previous_version(VersionedInstall& install) {
    if (!install.previous) {
        return std::unexpected(
            Error("no previous version is kept at " + install.link.native() + ".previous"));
    }
    const UniqueFd root(::openat(install.root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string previous = install.name + ".previous";
    if (!root.valid() ||
        ::renameat(root.get(), previous.c_str(), root.get(), install.name.c_str()) != 0) {
        return std::unexpected(failure(install.link, errno));
    }
    flush_folder(root.get());
    install.current = *install.previous;
    install.previous.reset();
    sweep_versions(install);
    return {};
}

void sweep_versions(const VersionedInstall& install) {
    const UniqueFd writable(
        ::openat(install.versions.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!writable.valid()) {
        return;
    }
    // What the links name now: another helper may have moved them since this one read them.
    const std::optional<std::string> current = linked_version(install.root.get(), install.name);
    const std::optional<std::string> previous =
        linked_version(install.root.get(), install.name + ".previous");
    for (const std::string& name : list_folder(writable.get())) {
        // An empty optional equals no name, so without a previous link only the current version is
        // spared here.
        if (!is_folder_name(name) || name == current || name == previous) {
            continue;
        }
        UniqueFd locked;
        // A held folder is skipped without an error and stays for a later sweep to try again. Each
        // turn has its own `locked`, which keeps the lock until the removal is done.
        if (unheld(writable.get(), name, locked)) {
            remove_tree_at(writable.get(), name);
        }
    }
}

}  // namespace qel::update
