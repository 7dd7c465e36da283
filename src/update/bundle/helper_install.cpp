#include "update/bundle/helper_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "semver/version.h"
#include "update/bundle/bundle_swap.h"
#include "update/bundle/bundle_unpack.h"
#include "update/contract/minisign.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SWAPPED = "swapped";
constexpr std::string_view FAILED = "failed";
constexpr std::string_view LEFT = "left ";

// Modes that let someone other than the owner change a folder's entries.
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

// Step 1: who owns the bundle, once no one but its owner and root can change it or the
// folders that lead to it; `bundle` has no symbolic links.
std::expected<struct stat, Error> check_bundle_chain(const fs::path& bundle) {
    struct stat owner {};
    if (::lstat(bundle.c_str(), &owner) != 0) {
        return std::unexpected(Error(bundle.native() + ": " + os_error(errno).message));
    }
    if (!S_ISDIR(owner.st_mode)) {
        return std::unexpected(Error(bundle.native() + " is not a folder"));
    }
    if ((owner.st_mode & OTHERS_WRITE) != 0) {
        return std::unexpected(Error(bundle.native() + " may be changed by others than its owner"));
    }
    for (fs::path folder = bundle.parent_path();; folder = folder.parent_path()) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) {
            return std::unexpected(Error(folder.native() + ": " + os_error(errno).message));
        }
        if (info.st_uid != 0 && info.st_uid != owner.st_uid) {
            return std::unexpected(
                Error(folder.native() + " belongs to another user than the bundle"));
        }
        if ((info.st_mode & OTHERS_WRITE) != 0 && (info.st_mode & S_ISVTX) == 0) {
            return std::unexpected(
                Error(folder.native() + " may be changed by others than its owner"));
        }
        if (folder == folder.root_path()) {
            return owner;
        }
    }
}

// Step 2.
std::expected<void, Error> check_package(std::span<const std::uint8_t> package,
                                         const PackageSignature& signature,
                                         const HelperBuild& build) {
    // The trusted comment must name the version: it is what stops an old signed package from
    // being installed again over a newer one.
    if (auto verified = verify_update(SignedPackage{.package = package,
                                                    .signature_text = signature.signature_text,
                                                    .pubkey = build.pubkey,
                                                    .announced_version = signature.version,
                                                    .require_signed_version = true});
        !verified) {
        return verified;
    }
    const auto offered = semver::Version::parse(semver::without_leading_v(signature.version));
    const auto own = semver::Version::parse(build.version);
    if (!offered || !own || !semver::is_newer(*offered, *own)) {
        return std::unexpected(Error("Refusing to install version " + signature.version +
                                     " over version " + std::string(build.version)));
    }
    return {};
}

// Step 3: every entry below `folder`, and `folder` itself, the owner's and closed to writes by
// others. The folder is ours alone (0700, in a folder only root may change), so no one can
// swap an entry for a link while this runs; links themselves are never followed.
std::expected<void, Error> give_tree(const fs::path& folder, uid_t uid, gid_t gid) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path& path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 ||
            ::fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(Error(path.native() + ": " + os_error(errno).message));
        }
        // After the owner: changing it may clear mode bits, never the other way round.
        if (!S_ISLNK(info.st_mode) &&
            ::chmod(path.c_str(), info.st_mode & 07777 & ~OTHERS_WRITE) != 0) {
            return std::unexpected(Error(path.native() + ": " + os_error(errno).message));
        }
    }
    if (error) {
        return std::unexpected(Error(folder.native() + ": " + error.message()));
    }
    if (::chown(folder.c_str(), uid, gid) != 0 || ::chmod(folder.c_str(), 0755) != 0) {
        return std::unexpected(Error(folder.native() + ": " + os_error(errno).message));
    }
    return {};
}

}  // namespace

std::expected<void, Error> install_as_helper(std::span<const std::uint8_t> package,
                                             const fs::path& bundle_path,
                                             const PackageSignature& signature,
                                             const HelperBuild& build,
                                             const ReplaceOptions& options) {
    std::error_code error;
    const fs::path bundle = fs::canonical(bundle_path, error);
    if (error) {
        return std::unexpected(Error(bundle_path.native() + ": " + error.message()));
    }

    // 1.
    std::expected<struct stat, Error> owner = check_bundle_chain(bundle);
    if (!owner) {
        return std::unexpected(owner.error());
    }

    // 2.
    if (auto checked = check_package(package, signature, build); !checked) {
        return checked;
    }

    // 3. Beside the bundle: on its device, and in a folder that only root or its owner may
    // change.
    std::expected<TempFolder, Error> holding =
        TempFolder::create(bundle.parent_path(), HOLDING_PREFIX);
    if (!holding) {
        return std::unexpected(holding.error());
    }
    std::expected<TempFolder, Error> fresh =
        TempFolder::create(bundle.parent_path(), NEW_BUNDLE_PREFIX);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    Replacement replacement{bundle, std::move(*holding), std::move(*fresh)};
    if (auto unpacked = unpack_bundle(package, replacement.fresh.path()); !unpacked) {
        return unpacked;
    }
    if (auto given = give_tree(replacement.fresh.path(), owner->st_uid, owner->st_gid); !given) {
        return given;
    }

    // 4. The temporary folders, old bundle included, go with the replacement.
    if (int placed = put_in_place(replacement, options); placed != 0) {
        return std::unexpected(recover(replacement, os_error(placed),
                                       {bundle.parent_path() / recovery_name(bundle)}, options));
    }
    return {};
}

std::string helper_outcome_line(const std::expected<void, Error>& outcome) {
    if (outcome) {
        return std::string(SWAPPED);
    }
    const std::string& message = outcome.error().message;
    if (message.starts_with(LEFT_AT_PREFIX)) {
        return std::string(LEFT) + message.substr(LEFT_AT_PREFIX.size());
    }
    return std::string(FAILED);
}

std::expected<void, Error> helper_outcome(int exit_status, std::string_view output) {
    if (output.ends_with('\n')) {
        output.remove_suffix(1);
    }
    if (exit_status == 0 && output == SWAPPED) {
        return {};
    }
    if (output.starts_with(LEFT) && output.size() > LEFT.size() &&
        output.find('\n') == std::string_view::npos) {
        return std::unexpected(
            Error(std::string(LEFT_AT_PREFIX) + std::string(output.substr(LEFT.size()))));
    }
    return std::unexpected(Error(PRIVILEGED_FAILURE));
}

}  // namespace qel::update
