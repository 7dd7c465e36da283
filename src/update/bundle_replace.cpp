#include "update/bundle_replace.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "update/bundle_privileged_runner.h"
#include "update/bundle_process.h"
#include "update/bundle_unpack.h"
#include "update/privileged_script.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HOLDING_PREFIX = ".qel-ai-update-old-";
constexpr std::string_view NEW_BUNDLE_PREFIX = ".qel-ai-update-new-";
constexpr std::string_view HELD_NAME = "current_app";
constexpr const char* SWAP_HELPER_NAME = "qel-ai-swap";

Error os_error(int error) {
    return Error(std::system_category().message(error));
}

bool is_permission_error(int error) {
    return error == EACCES || error == EPERM;
}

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

void remove_tree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        open_up(path);
        fs::remove_all(path, error);
    }
}

// A temporary folder, deleted with its content when it goes, unless kept.
class TempFolder {
public:
    static std::expected<TempFolder, Error> create(const fs::path& base, std::string_view prefix) {
        std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return std::unexpected(os_error(errno));
        }
        return TempFolder(fs::path(pattern));
    }
    TempFolder(TempFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder() {
        if (!m_path.empty()) {
            remove_tree(m_path);
        }
    }
    const fs::path& path() const { return m_path; }
    void keep() { m_path.clear(); }

private:
    explicit TempFolder(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

std::optional<fs::path> canonical_folder(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error || !fs::is_directory(canonical, error)) {
        return std::nullopt;
    }
    return canonical;
}

std::optional<dev_t> device_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_dev;
}

fs::path default_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

std::optional<fs::path> default_home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home);
    }
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        return fs::path(user->pw_dir);
    }
    return std::nullopt;
}

// Step 2: a base folder on the bundle's device, so that renames can carry out the swap.
std::expected<fs::path, Error> choose_base_folder(const fs::path& bundle, dev_t bundle_device,
                                                  const ReplaceOptions& options) {
    const fs::path candidates[] = {options.temp_dir.value_or(default_temp_dir()),
                                   bundle.parent_path()};
    for (const fs::path& candidate : candidates) {
        std::optional<fs::path> folder = canonical_folder(candidate);
        if (folder && device_of(*folder) == bundle_device) {
            return *folder;
        }
    }
    return std::unexpected(Error("temp directory is not on the same mount point as the app"));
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

bool exists_at(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A bundle path without a trailing separator, so that its parent is the folder holding it.
fs::path whole_path(const fs::path& bundle) {
    std::error_code error;
    fs::path path = fs::absolute(bundle, error);
    path = (error ? bundle : path).lexically_normal();
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
        path = path.parent_path();
    }
    return path;
}

// What a replacement works with: the bundle and its two temporary folders.
struct Replacement {
    fs::path bundle;
    TempFolder holding;
    TempFolder fresh;
    fs::path held() const { return holding.path() / HELD_NAME; }
};

// Step 9.
std::expected<void, Error> finish(const Replacement& replacement) {
    // Tells file managers and desktop caches that the application changed; the outcome
    // does not matter. The temporary folders, old bundle included, go with the replacement.
    (void)run_program({"touch", replacement.bundle.native()}, Output::Discard);
    return {};
}

// Step 10: after failure `failure`, put the old bundle where the user can find it if it is
// neither at the bundle path nor removable with the temporary folders.
std::expected<void, Error> recover(Replacement& replacement, const Error& failure,
                                   const ReplaceOptions& options) {
    const fs::path held = replacement.held();
    if (exists_at(replacement.bundle) || !exists_at(held)) {
        return std::unexpected(failure);
    }
    const std::string name = recovery_name(replacement.bundle);
    std::vector<fs::path> places = {replacement.bundle.parent_path() / name};
    if (std::optional<fs::path> home = options.home_dir ? options.home_dir : default_home_dir()) {
        places.push_back(*home / name);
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
    return std::unexpected(
        Error("failed to install the update and to restore the previous app, which was left at " +
              left_at.native()));
}

// Step 8.
std::expected<void, Error> replace_privileged(Replacement& replacement,
                                              const ReplaceOptions& options) {
    const fs::path helper = options.swap_helper.value_or(replacement.bundle / SWAP_HELPER_NAME);
    const std::string script =
        privileged_script(helper, replacement.fresh.path(), replacement.bundle, replacement.held());
    const PrivilegedRunner& run =
        options.run_privileged ? options.run_privileged : PrivilegedRunner(run_as_administrator);
    if (!run(script)) {
        return recover(replacement, Error(PRIVILEGED_FAILURE), options);
    }
    return finish(replacement);
}

// Step 7: without an exchange, move the bundle aside and the new one in.
std::expected<void, Error> replace_by_moving(Replacement& replacement,
                                             const ReplaceOptions& options) {
    const fs::path& bundle = replacement.bundle;
    const fs::path& fresh = replacement.fresh.path();
    const fs::path held = replacement.held();

    if (int aside = rename_step(options, RenameStep::MoveAside, bundle, held, 0); aside != 0) {
        if (is_permission_error(aside)) {
            return replace_privileged(replacement, options);
        }
        return recover(replacement, os_error(aside), options);
    }
    const int in = rename_step(options, RenameStep::MoveIn, fresh, bundle, 0);
    if (in == 0) {
        return finish(replacement);
    }
    if (rename_step(options, RenameStep::PutBack, held, bundle, 0) != 0) {
        return recover(replacement, os_error(in), options);
    }
    if (is_permission_error(in)) {
        return replace_privileged(replacement, options);
    }
    return std::unexpected(os_error(in));
}

}  // namespace

std::string recovery_name(const fs::path& bundle) {
    return bundle.stem().native() + " (previous version)" + bundle.extension().native();
}

std::expected<void, Error> replace_bundle(std::span<const std::uint8_t> package,
                                          const fs::path& bundle_path,
                                          const ReplaceOptions& options) {
    const fs::path bundle = whole_path(bundle_path);

    // 1. The bundle must still be there.
    struct stat bundle_info {};
    if (::stat(bundle.c_str(), &bundle_info) != 0) {
        return std::unexpected(os_error(errno));
    }

    // 2. and 3. Two fresh folders on the bundle's device.
    std::expected<fs::path, Error> base = choose_base_folder(bundle, bundle_info.st_dev, options);
    if (!base) {
        return std::unexpected(base.error());
    }
    std::expected<TempFolder, Error> holding = TempFolder::create(*base, HOLDING_PREFIX);
    if (!holding) {
        return std::unexpected(holding.error());
    }
    std::expected<TempFolder, Error> fresh = TempFolder::create(*base, NEW_BUNDLE_PREFIX);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    Replacement replacement{bundle, std::move(*holding), std::move(*fresh)};

    // 4. The package goes straight into the new-bundle folder.
    if (auto unpacked = unpack_bundle(package, replacement.fresh.path()); !unpacked) {
        return unpacked;
    }

    // 5. The bundle's top folder is 0755 whatever the file-creation mask.
    if (::chmod(replacement.fresh.path().c_str(), 0755) != 0) {
        return std::unexpected(os_error(errno));
    }

    // 6. One atomic exchange; afterwards the new-bundle folder holds the old bundle.
    const int swap =
        rename_step(options, RenameStep::Swap, replacement.fresh.path(), bundle, RENAME_EXCHANGE);
    if (swap == 0) {
        return finish(replacement);
    }
    if (is_permission_error(swap)) {
        return replace_privileged(replacement, options);
    }
    return replace_by_moving(replacement, options);
}

}  // namespace qel::update
