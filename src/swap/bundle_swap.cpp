#include "swap/bundle_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/os/posix_fd.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HELD_NAME = "current_app";

using shell::UniqueFd;

// One rename between open folders, RENAME_EXCHANGE or RENAME_NOREPLACE as `flags` says; 0 or
// the errno value.
int rename_step(const ReplaceOptions& options, RenameStep step, int from_folder,
                const std::string& from_name, const fs::path& from, int to_folder,
                const std::string& to_name, const fs::path& to, unsigned flags) {
    if (options.before_rename) {
        if (std::error_code staged = options.before_rename(step, from, to)) {
            return staged.value();
        }
    }
    if (::renameat2(from_folder, from_name.c_str(), to_folder, to_name.c_str(), flags) == 0) {
        return 0;
    }
    const int error = errno;
    // Some file systems know no RENAME_NOREPLACE; check, then rename.
    if (error == EINVAL && flags == RENAME_NOREPLACE) {
        struct stat info{};
        if (::fstatat(to_folder, to_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            return EEXIST;
        }
        return ::renameat(from_folder, from_name.c_str(), to_folder, to_name.c_str()) == 0 ? 0
                                                                                           : errno;
    }
    return error;
}

// One flush of the open folder `folder`; 0 or the errno value. NewTree writes back the whole
// file system that holds it: one call covers every file of the unpacked tree, where fsync per
// file would cost a disk round trip each. BundleFolder needs only the folder's own entries.
int flush_step(const ReplaceOptions& options, FlushStep step, int folder, const fs::path& path) {
    if (options.before_flush) {
        if (std::error_code staged = options.before_flush(step, path)) {
            return staged.value();
        }
    }
    // An O_PATH descriptor can be neither flushed nor synced; "." through it can.
    const UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid()) {
        return errno;
    }
    const int flushed =
        step == FlushStep::NewTree ? ::syncfs(readable.get()) : ::fsync(readable.get());
    return flushed == 0 ? 0 : errno;
}

bool exists_at(int folder, const std::string& name) {
    struct stat info{};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A name that no entry of a folder is likely to have: `prefix` and six random characters.
std::string random_name(std::string_view prefix) {
    static constexpr std::string_view LETTERS =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint8_t bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Only uniqueness matters, and mkdirat refuses a name that is taken.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<std::uint8_t>(now >> (8 * i));
        }
    }
    std::string name(prefix);
    for (std::uint8_t byte : bytes) {
        name += LETTERS[byte % LETTERS.size()];
    }
    return name;
}

struct CloseDir {
    void operator()(DIR* entries) const { ::closedir(entries); }
};

}  // namespace

Error os_error(int error) {
    return Error(std::system_category().message(error));
}

bool is_permission_error(int error) {
    return error == EACCES || error == EPERM;
}

std::vector<std::string> list_folder(int folder) {
    std::vector<std::string> names;
    UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) {
        return names;
    }
    std::unique_ptr<DIR, CloseDir> entries(::fdopendir(listing.get()));
    if (!entries) {
        return names;
    }
    // The listing owns the descriptor now.
    (void)listing.release();
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return names;
}

void remove_tree_at(int folder, const std::string& name) {
    if (name.empty()) {
        return;
    }
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
        return;
    }
    // A folder: never followed if it is a link, opened up when its owner may not enter or
    // change it (an old bundle may have read-only folders).
    UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid() && errno == EACCES) {
        ::fchmodat(folder, name.c_str(), S_IRWXU, 0);
        inner.reset(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!inner.valid()) {
        return;
    }
    struct stat info{};
    if (::fstat(inner.get(), &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU) {
        ::fchmod(inner.get(), (info.st_mode & 07777) | S_IRWXU);
    }
    for (const std::string& entry : list_folder(inner.get())) {
        remove_tree_at(inner.get(), entry);
    }
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

std::expected<TempFolder, Error> TempFolder::create(int base, const fs::path& base_path,
                                                    std::string_view prefix) {
    UniqueFd own_base(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!own_base.valid()) {
        return std::unexpected(os_error(errno));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = random_name(prefix);
        if (::mkdirat(base, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        UniqueFd folder(
            ::openat(base, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) {
            const int error = errno;
            ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
            return std::unexpected(os_error(error));
        }
        fs::path path = base_path / name;
        return TempFolder(std::move(own_base), std::move(name), std::move(folder), std::move(path));
    }
    return std::unexpected(os_error(EEXIST));
}

TempFolder::~TempFolder() {
    if (m_base.valid()) {
        remove_tree_at(m_base.get(), m_name);
    }
}

fs::path Replacement::held() const {
    return holding.path() / HELD_NAME;
}

int put_in_place(const Replacement& replacement, const ReplaceOptions& options) {
    const TempFolder& fresh = replacement.fresh;
    const int holding = replacement.holding.fd();
    const std::string held_name(HELD_NAME);
    const fs::path held = replacement.held();
    const int folder = replacement.folder.get();
    const std::string& name = replacement.name;
    const fs::path& bundle = replacement.bundle;

    // 1. Until its data is on disk, the new tree must not take the old one's place.
    if (int flushed = flush_step(options, FlushStep::NewTree, fresh.fd(), fresh.path());
        flushed != 0) {
        return flushed;
    }

    // 2. One atomic exchange; afterwards the new-bundle folder holds the old bundle.
    const int swap = rename_step(options, RenameStep::Swap, fresh.base(), fresh.name(),
                                 fresh.path(), folder, name, bundle, RENAME_EXCHANGE);
    if (swap != 0) {
        if (is_permission_error(swap)) {
            return swap;
        }
        // Without an exchange: the bundle aside, the new one in, the old one back on failure.
        if (int aside = rename_step(options, RenameStep::MoveAside, folder, name, bundle, holding,
                                    held_name, held, 0);
            aside != 0) {
            return aside;
        }
        if (int in = rename_step(options, RenameStep::MoveIn, fresh.base(), fresh.name(),
                                 fresh.path(), folder, name, bundle, 0);
            in != 0) {
            (void)rename_step(options, RenameStep::PutBack, holding, held_name, held, folder, name,
                              bundle, 0);
            return in;
        }
    }

    // 3. The new bundle is in place whatever this flush says: undoing the swap now would only
    // add a second change that a power cut could catch half done.
    (void)flush_step(options, FlushStep::BundleFolder, folder, bundle.parent_path());
    return 0;
}

std::string recovery_name(const fs::path& bundle) {
    return bundle.stem().native() + " (previous version)" + bundle.extension().native();
}

std::string previous_name(const fs::path& bundle) {
    return bundle.filename().native() + ".previous";
}

int keep_previous(Replacement& replacement, const ReplaceOptions& options) {
    const int folder = replacement.folder.get();
    const std::string previous = previous_name(replacement.bundle);
    const fs::path previous_path = replacement.bundle.parent_path() / previous;
    // The old bundle: in the holding folder after the moves, else where the new tree was
    // before the exchange.
    const std::string held_name(HELD_NAME);
    const bool moved = exists_at(replacement.holding.fd(), held_name);
    const int from_folder = moved ? replacement.holding.fd() : replacement.fresh.base();
    const std::string& from_name = moved ? held_name : replacement.fresh.name();
    const fs::path from = moved ? replacement.held() : replacement.fresh.path();
    // One left by an update that was never committed, or by a root-owned install that its
    // user could not remove.
    remove_tree_at(folder, previous);
    if (int kept = rename_step(options, RenameStep::KeepPrevious, from_folder, from_name, from,
                               folder, previous, previous_path, RENAME_NOREPLACE);
        kept != 0) {
        return kept;
    }
    return flush_step(options, FlushStep::BundleFolder, folder, replacement.bundle.parent_path());
}

int restore_previous(int folder, const std::string& name, const fs::path& bundle,
                     const ReplaceOptions& options) {
    const std::string previous = previous_name(bundle);
    const fs::path previous_path = bundle.parent_path() / previous;
    int swap = rename_step(options, RenameStep::RestorePrevious, folder, previous, previous_path,
                           folder, name, bundle, RENAME_EXCHANGE);
    if (swap != 0 && !is_permission_error(swap)) {
        // Without an exchange: the bundle aside, the previous one in, the bundle to its name.
        const std::string aside = random_name(HOLDING_PREFIX);
        const fs::path aside_path = bundle.parent_path() / aside;
        swap = rename_step(options, RenameStep::MoveAside, folder, name, bundle, folder, aside,
                           aside_path, RENAME_NOREPLACE);
        if (swap == 0) {
            swap = rename_step(options, RenameStep::MoveIn, folder, previous, previous_path, folder,
                               name, bundle, RENAME_NOREPLACE);
            if (swap != 0) {
                (void)rename_step(options, RenameStep::PutBack, folder, aside, aside_path, folder,
                                  name, bundle, RENAME_NOREPLACE);
                return swap;
            }
            (void)flush_step(options, FlushStep::BundleFolder, folder, bundle.parent_path());
            remove_tree_at(folder, aside);
            return 0;
        }
    }
    if (swap != 0) {
        return swap;
    }
    (void)flush_step(options, FlushStep::BundleFolder, folder, bundle.parent_path());
    // The version rolled back is of no use any more.
    remove_tree_at(folder, previous);
    return 0;
}

Error recover(Replacement& replacement, const Error& failure,
              const std::vector<RecoveryPlace>& places, const ReplaceOptions& options) {
    const std::string held_name(HELD_NAME);
    const fs::path held = replacement.held();
    if (exists_at(replacement.folder.get(), replacement.name) ||
        !exists_at(replacement.holding.fd(), held_name)) {
        return failure;
    }
    fs::path left_at = held;
    for (const RecoveryPlace& place : places) {
        // No-replace: something that appeared under that name since is not overwritten.
        if (rename_step(options, RenameStep::Recover, replacement.holding.fd(), held_name, held,
                        place.folder, place.name, place.path, RENAME_NOREPLACE) == 0) {
            left_at = place.path;
            break;
        }
    }
    if (left_at == held) {
        replacement.holding.keep();
    }
    return Error(std::string(LEFT_AT_PREFIX) + left_at.native());
}

}  // namespace qel::update
