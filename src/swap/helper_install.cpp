#include "swap/helper_install.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "semver/version.h"
#include "shell/os/posix_fd.h"
#include "swap/bundle_assemble.h"
#include "swap/bundle_swap.h"
#include "swap/bundle_unpack.h"
#include "swap/install_record.h"
#include "swap/root_chain.h"
#include "swap/version_folders.h"
#include "swap/version_marker_reader.h"
#include "update/signature/minisign.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

using shell::UniqueFd;

constexpr std::string_view SWAPPED = "swapped";
constexpr std::string_view FAILED = "failed";
constexpr std::string_view LEFT = "left ";

constexpr std::string_view DESKTOP_PROGRAM = "qel-ai-desktop";
constexpr std::string_view SWAP_PROGRAM = "qel-ai-swap";

// Bounds of the command line's words: a signature file is a few hundred bytes, a version a
// few dozen.
constexpr std::size_t MAX_VERSION_TEXT = 256;
constexpr std::size_t MAX_SIGNATURE_TEXT = 8192;
// The installed swap helper is read whole for its version marker.
constexpr std::size_t MAX_PROGRAM_BYTES = std::size_t{256} << 20;

// Modes that let someone other than the owner change a folder's entries or a file.
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

Error failure(const fs::path& path, int error) {
    return Error(path.native() + ": " + os_error(error).message);
}

// Step 2: the bundle, opened through the folder that holds it; `owner` gets its owner.
std::expected<UniqueFd, Error> open_bundle(int folder, const fs::path& bundle, struct stat& owner) {
    UniqueFd opened(
        ::openat(folder, bundle.filename().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) {
        return std::unexpected(errno == ENOTDIR || errno == ELOOP
                                   ? Error(bundle.native() + " is not a folder")
                                   : failure(bundle, errno));
    }
    if (::fstat(opened.get(), &owner) != 0) {
        return std::unexpected(failure(bundle, errno));
    }
    if ((owner.st_mode & OTHERS_WRITE) != 0) {
        return std::unexpected(Error(bundle.native() + " may be changed by others than its owner"));
    }
    for (std::string_view program : {DESKTOP_PROGRAM, SWAP_PROGRAM}) {
        struct stat info{};
        if (::fstatat(opened.get(), std::string(program).c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
                0 ||
            !S_ISREG(info.st_mode)) {
            return std::unexpected(Error(bundle.native() + " is not an app bundle: it holds no " +
                                         std::string(program)));
        }
    }
    return opened;
}

// Step 3: the version of the installed bundle, from its swap helper's version marker.
std::expected<semver::Version, Error> installed_version(int bundle, const fs::path& path) {
    const fs::path program = path / SWAP_PROGRAM;
    const UniqueFd file(
        ::openat(bundle, std::string(SWAP_PROGRAM).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        return std::unexpected(failure(program, errno));
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > MAX_PROGRAM_BYTES) {
        return std::unexpected(Error(program.native() + " is not a swap helper"));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return std::unexpected(failure(program, count < 0 ? errno : EIO));
        }
        filled += static_cast<std::size_t>(count);
    }
    std::expected<semver::Version, Error> version = read_version_marker(bytes);
    if (!version) {
        return std::unexpected(Error("cannot tell the installed version: " + program.native() +
                                     ": " + version.error().message));
    }
    return version;
}

std::expected<void, Error> check_version(std::string_view asked, const HelperBuild& build,
                                         int bundle, const fs::path& path) {
    const auto offered = semver::Version::parse(semver::without_leading_v(asked));
    const auto own = semver::Version::parse(build.version);
    if (!offered || !own) {
        return std::unexpected(Error("Refusing to install version " + std::string(asked) +
                                     " over version " + std::string(build.version)));
    }
    std::expected<semver::Version, Error> installed = installed_version(bundle, path);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    const semver::Version& floor = semver::is_newer(*installed, *own) ? *installed : *own;
    if (!semver::is_newer(*offered, floor)) {
        return std::unexpected(Error("Refusing to install version " + std::string(asked) +
                                     " over version " + floor.to_string()));
    }
    return {};
}

// Step 4: the input, up to its end, in a file of its own in `folder` (which only root may
// change) that no name leads to; a package is checked on the way by `verification`.
std::expected<UniqueFd, Error> take_input(int input, const TempFolder& folder,
                                          PackageVerification* verification) {
    constexpr const char* NAME = "input";
    UniqueFd file(
        ::openat(folder.fd(), NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        return std::unexpected(failure(folder.path() / NAME, errno));
    }
    ::unlinkat(folder.fd(), NAME, 0);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    std::uint64_t total = 0;
    while (true) {
        const ssize_t count = ::read(input, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error("the input cannot be read: " + os_error(errno).message));
        }
        if (count == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(count);
        if (total > MAX_HELPER_PACKAGE_BYTES) {
            return std::unexpected(Error("the input cannot be read: " + os_error(EFBIG).message));
        }
        const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(count));
        if (verification != nullptr) {
            verification->add(piece);
        }
        if (auto written = shell::write_all(
                file.get(),
                std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
            !written) {
            return std::unexpected(
                Error("the input cannot be stored: " + written.error().message()));
        }
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0) {
        return std::unexpected(failure(folder.path() / NAME, errno));
    }
    return file;
}

struct Unmap {
    std::size_t size = 0;
    void operator()(void* address) const { ::munmap(address, size); }
};

// The verdict on the package stored in `file`.
std::expected<void, Error> finish_verification(PackageVerification& verification, int file) {
    if (!verification.needs_whole_package()) {
        return verification.finish();
    }
    // A signature over the package itself: the whole file, mapped rather than read, so that
    // its pages stay the file's and not the process's own memory.
    struct stat info{};
    if (::fstat(file, &info) != 0) {
        return std::unexpected(os_error(errno));
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) {
        return verification.finish();
    }
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
    if (address == MAP_FAILED) {
        return std::unexpected(os_error(errno));
    }
    const std::unique_ptr<void, Unmap> mapping(address, Unmap{size});
    return verification.finish(std::span(static_cast<const std::uint8_t*>(address), size));
}

// Step 5: unpacks the package file into `fresh` through its descriptor, by making it the
// working folder for the while.
std::expected<void, Error> unpack_package(int file, const TempFolder& fresh) {
    const UniqueFd previous(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!previous.valid() || ::fchdir(fresh.fd()) != 0) {
        return std::unexpected(os_error(errno));
    }
    std::expected<void, Error> unpacked = unpack_bundle_here(file);
    if (::fchdir(previous.get()) != 0 && unpacked) {
        return std::unexpected(os_error(errno));
    }
    return unpacked;
}

// Step 5: every entry below the open folder `folder`, the owner's and closed to writes by
// others. The folder is ours alone (0700, in a folder only root may change), so no one can
// swap an entry for a link while this runs; links themselves are never followed.
std::expected<void, Error> give_entries(int folder, const fs::path& path, uid_t uid, gid_t gid) {
    for (const std::string& name : list_folder(folder)) {
        const fs::path entry = path / name;
        struct stat info{};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::fchownat(folder, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(failure(entry, errno));
        }
        if (S_ISLNK(info.st_mode)) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            const UniqueFd inner(
                ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner.valid()) {
                return std::unexpected(failure(entry, errno));
            }
            if (auto given = give_entries(inner.get(), entry, uid, gid); !given) {
                return given;
            }
        }
        // After the owner: changing it may clear mode bits, never the other way round.
        if (::fchmodat(folder, name.c_str(), info.st_mode & 07777 & ~OTHERS_WRITE, 0) != 0) {
            return std::unexpected(failure(entry, errno));
        }
    }
    return {};
}

std::expected<void, Error> give_tree(const TempFolder& fresh, uid_t uid, gid_t gid) {
    if (auto given = give_entries(fresh.fd(), fresh.path(), uid, gid); !given) {
        return given;
    }
    if (::fchownat(fresh.base(), fresh.name().c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(fresh.base(), fresh.name().c_str(), 0755, 0) != 0) {
        return std::unexpected(failure(fresh.path(), errno));
    }
    return {};
}

// Steps 1 to 3: the bundle of `request`, reached through folders that only root may change,
// and a version to install above the floor.
struct Target {
    fs::path bundle;
    UniqueFd folder;  // the folder that holds the bundle
    UniqueFd opened;  // the bundle (O_PATH)
    struct stat owner{};
};

std::expected<Target, Error> open_target(const HelperRequest& request, const HelperBuild& build) {
    Target target;
    std::error_code error;
    target.bundle = fs::canonical(request.bundle, error);
    if (error) {
        return std::unexpected(Error(request.bundle.native() + ": " + error.message()));
    }
    // 1.
    std::expected<UniqueFd, Error> folder = open_root_only_folder(target.bundle.parent_path());
    if (!folder) {
        return std::unexpected(folder.error());
    }
    target.folder = std::move(*folder);
    // 2.
    std::expected<UniqueFd, Error> opened =
        open_bundle(target.folder.get(), target.bundle, target.owner);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    target.opened = std::move(*opened);
    // 3.
    if (auto checked =
            check_version(request.signature.version, build, target.opened.get(), target.bundle);
        !checked) {
        return std::unexpected(checked.error());
    }
    return target;
}

// Step 5 for a small update: the index verified by the helper's own key before anything else
// of the input is read, then the new tree assembled as root from the pieces and from the
// installed bundle, each file checked again as it is written and the tree against the index.
std::expected<void, Error> assemble_delta(int input, const HelperRequest& request,
                                          const HelperBuild& build, const Target& target,
                                          const TempFolder& holding, const TempFolder& fresh) {
    std::expected<DeltaDownload, Error> delta =
        read_delta_helper_input(input, request.signature.signature_text, build.pubkey,
                                request.signature.version, holding.fd());
    if (!delta) {
        return std::unexpected(delta.error());
    }
    const UniqueFd folder(::openat(fresh.base(), fresh.name().c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        return std::unexpected(failure(fresh.path(), errno));
    }
    return assemble_bundle(*delta, target.opened.get(), folder.get());
}

// Steps 5 (its end) and 6: the filled fresh folder given the old bundle's owner, then swapped
// in. The temporary folders, old bundle included, go with the replacement.
std::expected<void, Error> swap_in(Target& target, TempFolder holding, TempFolder fresh,
                                   const ReplaceOptions& options) {
    if (auto given = give_tree(fresh, target.owner.st_uid, target.owner.st_gid); !given) {
        return given;
    }
    const int bundle_folder = target.folder.get();
    const fs::path bundle = target.bundle;
    Replacement replacement{std::move(target.folder), bundle.filename().native(), bundle,
                            std::move(holding), std::move(fresh)};
    if (int placed = put_in_place(replacement, options); placed != 0) {
        const std::string name = recovery_name(bundle);
        return std::unexpected(recover(replacement, os_error(placed),
                                       {{bundle_folder, name, bundle.parent_path() / name}},
                                       options));
    }
    // Kept root-owned as it was, for a rollback; it replaces one that a user could not remove
    // at the commit of an earlier update.
    (void)keep_previous(replacement, options);
    return {};
}

// The rollback: the previous bundle beside the bundle, held to the bundle's own checks and
// owner, and naming the version asked for, exchanged back. No version floor: going back to
// what was installed before is the point.
std::expected<void, Error> roll_back_as_helper(const HelperRequest& request,
                                               const ReplaceOptions& options) {
    std::expected<std::optional<VersionedInstall>, Error> versioned =
        open_versioned_install(request.bundle);
    if (!versioned) {
        return std::unexpected(versioned.error());
    }
    // The two trees, in the folder `trees`; the install's record beside the bundle path.
    fs::path bundle, previous;
    UniqueFd own_folder;
    int trees = -1, records = -1;
    std::string name;
    if (*versioned) {
        VersionedInstall& install = **versioned;
        if (!install.previous) {
            return std::unexpected(
                Error("no previous version is kept at " + install.link.native() + ".previous"));
        }
        const fs::path versions = install.link.parent_path() / VERSIONS_FOLDER;
        bundle = versions / install.current;
        previous = versions / *install.previous;
        trees = install.versions.get();
        records = install.root.get();
        name = install.name;
    } else {
        std::error_code error;
        bundle = fs::canonical(request.bundle, error);
        if (error) {
            return std::unexpected(Error(request.bundle.native() + ": " + error.message()));
        }
        std::expected<UniqueFd, Error> folder = open_root_only_folder(bundle.parent_path());
        if (!folder) {
            return std::unexpected(folder.error());
        }
        own_folder = std::move(*folder);
        trees = records = own_folder.get();
        previous = bundle.parent_path() / previous_name(bundle);
        name = bundle.filename().native();
    }
    struct stat owner{}, previous_owner{};
    std::expected<UniqueFd, Error> opened = open_bundle(trees, bundle, owner);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    std::expected<UniqueFd, Error> kept = open_bundle(trees, previous, previous_owner);
    if (!kept) {
        return std::unexpected(kept.error());
    }
    if (previous_owner.st_uid != owner.st_uid || previous_owner.st_gid != owner.st_gid) {
        return std::unexpected(
            Error(previous.native() + " is not owned as " + bundle.native() + " is"));
    }
    std::expected<semver::Version, Error> version = installed_version(kept->get(), previous);
    if (!version) {
        return std::unexpected(version.error());
    }
    if (version->to_string() != semver::without_leading_v(request.signature.version)) {
        return std::unexpected(Error("the previous version kept is " + version->to_string() +
                                     ", not " + request.signature.version));
    }
    // The version rolled back: a version that some person's instance committed on this install
    // stays, whatever another person's probation says. Listed before the exchange, so that an
    // interruption errs towards never installing it again.
    // With versions side by side, the folder's name is the version it was installed as.
    std::string current;
    if (*versioned) {
        current = (*versioned)->current;
    } else if (std::expected<semver::Version, Error> marked =
                   installed_version(opened->get(), bundle);
               marked) {
        current = marked->to_string();
    } else {
        return std::unexpected(marked.error());
    }
    if (committed_on_install(records, name, current)) {
        return std::unexpected(Error(current +
                                     " was committed on this install by an instance that ran it; "
                                     "it is not rolled back"));
    }
    if (auto listed = add_to_rolled_back_list(records, name, current); !listed) {
        return std::unexpected(listed.error());
    }
    if (*versioned) {
        return restore_previous_version(**versioned);
    }
    if (int restored = restore_previous(trees, name, bundle, options); restored != 0) {
        return std::unexpected(failure(bundle, restored));
    }
    return {};
}

}  // namespace

std::expected<HelperRequest, Error> read_helper_request(std::span<const char* const> arguments) {
    const std::string_view verb = arguments.empty() ? std::string_view() : arguments[0];
    const bool rollback = verb == "rollback" && arguments.size() == 3;
    if (!rollback && (arguments.size() != 4 || (verb != "install" && verb != "install-delta"))) {
        return std::unexpected(
            Error("expected: install|install-delta <bundle> <version> <signature>, or rollback "
                  "<bundle> <version>"));
    }
    const std::string_view bundle = arguments[1];
    const std::string_view version = arguments[2];
    // A rollback verifies no download: it goes back to a bundle that was installed before.
    const std::string_view signature = rollback ? std::string_view("-") : arguments[3];
    if (bundle.empty() || bundle.front() != '/' || bundle.size() >= PATH_MAX) {
        return std::unexpected(Error("the bundle must be given as an absolute path"));
    }
    if (version.size() > MAX_VERSION_TEXT ||
        !semver::Version::parse(semver::without_leading_v(version))) {
        return std::unexpected(Error("the version is not a version"));
    }
    if (signature.empty() || signature.size() > MAX_SIGNATURE_TEXT) {
        return std::unexpected(Error("the signature is empty or too long"));
    }
    return HelperRequest{.bundle = fs::path(bundle),
                         .signature = {std::string(signature), std::string(version)},
                         .verb = rollback            ? HelperVerb::RollBack
                                 : verb == "install" ? HelperVerb::Install
                                                     : HelperVerb::InstallDelta};
}

std::expected<void, Error> install_as_helper(int input, const HelperRequest& request,
                                             const HelperBuild& build,
                                             const ReplaceOptions& options) {
    if (request.verb == HelperVerb::RollBack) {
        return roll_back_as_helper(request, options);
    }
    std::expected<std::optional<VersionedInstall>, Error> versioned =
        open_versioned_install(request.bundle);
    if (!versioned) {
        return std::unexpected(versioned.error());
    }
    // With versions side by side, the bundle path names the current version's folder: that is
    // the installed bundle, and its versions folder the one the new tree is made in.
    std::expected<Target, Error> target = open_target(request, build);
    if (!target) {
        return std::unexpected(target.error());
    }
    const int records = *versioned ? (*versioned)->root.get() : target->folder.get();
    const std::string name = *versioned ? (*versioned)->name : target->bundle.filename().native();
    const std::string version =
        semver::Version::parse(semver::without_leading_v(request.signature.version))->to_string();
    if (listed_as_rolled_back(records, name, version)) {
        return std::unexpected(Error("Refusing to install version " + version +
                                     ": it was rolled back on this install"));
    }

    // 4. A package's key is checked before a byte is taken. The trusted comment must name the
    // version: it is what stops an old signed package from being installed again over a newer
    // one. A small update's index is checked the same way once it is stored (step 5).
    std::optional<PackageVerification> verification;
    if (request.verb == HelperVerb::Install) {
        std::expected<PackageVerification, Error> begun = PackageVerification::begin(
            SignedPackage{.package = {},
                          .signature_text = request.signature.signature_text,
                          .pubkey = build.pubkey,
                          .announced_version = request.signature.version,
                          .require_signed_version = true});
        if (!begun) {
            return std::unexpected(begun.error());
        }
        verification.emplace(std::move(*begun));
    }
    // Beside the bundle: on its device, and in a folder that only root may change.
    const fs::path base = target->bundle.parent_path();
    std::expected<TempFolder, Error> holding =
        TempFolder::create(target->folder.get(), base, HOLDING_PREFIX);
    if (!holding) {
        return std::unexpected(holding.error());
    }
    // A package is stored whole before it is unpacked; a small update is read as it comes,
    // each piece into a file of its own, since the index bounds every piece it allows.
    UniqueFd file;
    if (verification) {
        std::expected<UniqueFd, Error> taken = take_input(input, *holding, &*verification);
        if (!taken) {
            return std::unexpected(taken.error());
        }
        if (auto verified = finish_verification(*verification, taken->get()); !verified) {
            return verified;
        }
        file = std::move(*taken);
    }

    // 5.
    std::expected<TempFolder, Error> fresh =
        TempFolder::create(target->folder.get(), base, NEW_BUNDLE_PREFIX);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    std::expected<void, Error> filled =
        request.verb == HelperVerb::Install
            ? unpack_package(file.get(), *fresh)
            : assemble_delta(input, request, build, *target, *holding, *fresh);
    if (!filled) {
        return filled;
    }
    file.reset();

    // Whoever commits the new version on this install leaves a file for it; one made before it
    // was installed does not count.
    if (auto prepared = prepare_commits_folder(records, name, version); !prepared) {
        return std::unexpected(prepared.error());
    }

    // 5. and 6.
    if (*versioned) {
        if (auto given = give_tree(*fresh, target->owner.st_uid, target->owner.st_gid); !given) {
            return given;
        }
        return install_version(**versioned, *fresh, version, options);
    }
    return swap_in(*target, std::move(*holding), std::move(*fresh), options);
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
