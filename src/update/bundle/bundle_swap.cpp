#include "update/bundle/bundle_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "shell/os/posix_fd.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HELD_NAME = "current_app";

// Makes every folder below `path` accessible to its owner, so that a tree with read-only
// folders (an old bundle may have them) can be deleted.
void open_up(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        open_up(it->path());
    }
}

// One rename, RENAME_EXCHANGE or RENAME_NOREPLACE as `flags` says; 0 or the errno value.
int rename_step(const ReplaceOptions& options, RenameStep step, const fs::path& from,
                const fs::path& to, unsigned flags) {
    if (options.before_rename) {
        if (std::error_code staged = options.before_rename(step, from, to)) {
            return staged.value();
        }
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) {
        return 0;
    }
    const int error = errno;
    // Some file systems know no RENAME_NOREPLACE; check, then rename.
    if (error == EINVAL && flags == RENAME_NOREPLACE) {
        struct stat info {};
        if (::lstat(to.c_str(), &info) == 0) {
            return EEXIST;
        }
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    return error;
}

// One flush; 0 or the errno value. NewTree writes back the whole file system that holds
// `path`: one call covers every file of the unpacked tree, where fsync per file would cost a
// disk round trip each. BundleFolder needs only the folder's own entries.
int flush_step(const ReplaceOptions& options, FlushStep step, const fs::path& path) {
    if (options.before_flush) {
        if (std::error_code staged = options.before_flush(step, path)) {
            return staged.value();
        }
    }
    shell::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return errno;
    }
    const int flushed = step == FlushStep::NewTree ? ::syncfs(folder.get()) : ::fsync(folder.get());
    return flushed == 0 ? 0 : errno;
}

bool exists_at(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

Error os_error(int error) {
    return Error(std::system_category().message(error));
}

bool is_permission_error(int error) {
    return error == EACCES || error == EPERM;
}

void remove_tree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        open_up(path);
        fs::remove_all(path, error);
    }
}

std::expected<TempFolder, Error> TempFolder::create(const fs::path& base, std::string_view prefix) {
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(os_error(errno));
    }
    return TempFolder(fs::path(pattern));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

TempFolder::~TempFolder() {
    if (!m_path.empty()) {
        remove_tree(m_path);
    }
}

fs::path Replacement::held() const {
    return holding.path() / HELD_NAME;
}

int put_in_place(const Replacement& replacement, const ReplaceOptions& options) {
    const fs::path& bundle = replacement.bundle;
    const fs::path& fresh = replacement.fresh.path();
    const fs::path held = replacement.held();
    const fs::path folder = bundle.parent_path();

    // 1. Until its data is on disk, the new tree must not take the old one's place.
    if (int flushed = flush_step(options, FlushStep::NewTree, fresh); flushed != 0) {
        return flushed;
    }

    // 2. One atomic exchange; afterwards the new-bundle folder holds the old bundle.
    const int swap = rename_step(options, RenameStep::Swap, fresh, bundle, RENAME_EXCHANGE);
    if (swap != 0) {
        if (is_permission_error(swap)) {
            return swap;
        }
        // Without an exchange: the bundle aside, the new one in, the old one back on failure.
        if (int aside = rename_step(options, RenameStep::MoveAside, bundle, held, 0); aside != 0) {
            return aside;
        }
        if (int in = rename_step(options, RenameStep::MoveIn, fresh, bundle, 0); in != 0) {
            (void)rename_step(options, RenameStep::PutBack, held, bundle, 0);
            return in;
        }
    }

    // 3. The new bundle is in place whatever this flush says: undoing the swap now would only
    // add a second change that a power cut could catch half done.
    (void)flush_step(options, FlushStep::BundleFolder, folder);
    return 0;
}

Error recover(Replacement& replacement, const Error& failure, const std::vector<fs::path>& places,
              const ReplaceOptions& options) {
    const fs::path held = replacement.held();
    if (exists_at(replacement.bundle) || !exists_at(held)) {
        return failure;
    }
    fs::path left_at = held;
    for (const fs::path& place : places) {
        // No-replace: something that appeared under that name since is not overwritten.
        if (rename_step(options, RenameStep::Recover, held, place, RENAME_NOREPLACE) == 0) {
            left_at = place;
            break;
        }
    }
    if (left_at == held) {
        replacement.holding.keep();
    }
    return Error(std::string(LEFT_AT_PREFIX) + left_at.native());
}

}  // namespace qel::update
