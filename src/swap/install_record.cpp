/*
 * Keeps two records beside a bundle: a text list of versions that were rolled back, one to a line,
 * and a folder in which an empty file named after a version marks it as committed. The names come
 * from the bundle's name, and lookups start from the caller's descriptor of the folder that holds
 * it. prepare_commits_folder has to run before mark_committed can succeed, since open_commits
 * accepts the folder only when root owns it and its sticky bit is set. The list has no such
 * preparation: a missing one reads as empty, and the first addition creates it.
 */
#include "swap/install_record.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "semver/version.h"
#include "shell/os/posix_fd.h"

namespace qel::update {

namespace {

using shell::UniqueFd;

// A list longer than this is no list: a few dozen bytes a version.
constexpr std::size_t MAX_LIST_BYTES = std::size_t{64} << 10;

// Takes the error number as an argument so that a caller can save errno before clean-up calls
// overwrite it, as add_to_rolled_back_list does.
Error failure(std::string_view what, int error) {
    return Error(std::string(what) + ": " + std::system_category().message(error));
}

// The length is tested before parsing, so text over 256 bytes is refused unparsed. The functions
// that use a version as a file name in the commits folder check it here first.
bool is_version(std::string_view text) {
    return !text.empty() && text.size() <= 256 && semver::Version::parse(text).has_value();
}

// The commits folder, when it is root's and sticky.
UniqueFd open_commits(int folder, std::string_view bundle_name) {
    // O_PATH needs no read permission on the folder itself, and O_NOFOLLOW with O_DIRECTORY
    // refuses a symbolic link put in its place.
    UniqueFd commits(::openat(folder, commits_folder_name(bundle_name).c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    // In a sticky folder that root owns, a user can add a file but cannot remove or rename one
    // that belongs to somebody else.
    if (!commits.valid() || ::fstat(commits.get(), &info) != 0 || info.st_uid != 0 ||
        (info.st_mode & S_ISVTX) == 0) {
        return UniqueFd();
    }
    return commits;
}

}  // namespace

std::string rolled_back_list_name(std::string_view bundle_name) {
    return std::string(bundle_name) + ".rolled-back";
}

std::string commits_folder_name(std::string_view bundle_name) {
    return std::string(bundle_name) + ".committed";
}

bool is_shared_install(int folder, std::string_view bundle_name) {
    return open_commits(folder, bundle_name).valid();
}

// Returns the versions in file order. A list that cannot be opened or is not a regular file gives
// an empty result, not an error, so callers cannot tell it from an empty list.
std::vector<std::string> read_rolled_back_list(int folder, std::string_view bundle_name) {
    std::vector<std::string> versions;
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the regular-file test below
    // then turns it away.
    const UniqueFd file(::openat(folder, rolled_back_list_name(bundle_name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return versions;
    }
    std::string text;
    char buffer[4096];
    // The size is tested before each read, so up to 65536 + 4096 = 69632 bytes can be gathered;
    // whatever was read is still parsed.
    while (text.size() <= MAX_LIST_BYTES) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        // The last line may lack its newline. For "1.2.0\n1.3.0" the first end is 5 and 6 bytes
        // are removed; then find gives npos, end becomes 5, and the second min removes 5, not 6.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (const std::string_view line = rest.substr(0, end); is_version(line)) {
            versions.emplace_back(line);
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return versions;
}

// Compares the exact text, so "1.2.0" does not match a listed "1.2.0+a".
bool listed_as_rolled_back(int folder, std::string_view bundle_name, std::string_view version) {
    const std::vector<std::string> listed = read_rolled_back_list(folder, bundle_name);
    return std::find(listed.begin(), listed.end(), version) != listed.end();
}

bool committed_on_install(int folder, std::string_view bundle_name, std::string_view version) {
    if (!is_version(version)) {
        return false;
    }
    // An invalid descriptor ends the test before fstatat runs. A symbolic link or folder named
    // after the version does not count.
    const UniqueFd commits = open_commits(folder, bundle_name);
    struct stat info{};
    return commits.valid() &&
           ::fstatat(commits.get(), std::string(version).c_str(), &info, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           S_ISREG(info.st_mode);
}

std::expected<void, Error> mark_committed(int folder, std::string_view bundle_name,
                                          std::string_view version) {
    const std::string name = commits_folder_name(bundle_name);
    if (!is_version(version)) {
        return std::unexpected(Error(std::string(version) + " is not a version"));
    }
    const UniqueFd commits = open_commits(folder, bundle_name);
    if (!commits.valid()) {
        return std::unexpected(Error(name + " is not the commits folder of a shared install"));
    }
    // Through the folder's own descriptor; O_PATH cannot create, so open it for that.
    const UniqueFd writable(
        ::openat(commits.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!writable.valid()) {
        return std::unexpected(failure(name, errno));
    }
    // The file's existence is the whole mark, so nothing is written to it. EEXIST counts as
    // success, which makes marking a version twice harmless.
    const UniqueFd file(::openat(writable.get(), std::string(version).c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid() && errno != EEXIST) {
        return std::unexpected(failure(name + "/" + std::string(version), errno));
    }
    return {};
}

// Rewrites the whole list in a temporary file and renames it over the old one, so a reader sees
// either the old list or the new one. Lines that did not parse as versions are dropped by the
// rewrite.
std::expected<void, Error> add_to_rolled_back_list(int folder, std::string_view bundle_name,
                                                   std::string_view version) {
    std::vector<std::string> listed = read_rolled_back_list(folder, bundle_name);
    if (std::find(listed.begin(), listed.end(), version) != listed.end()) {
        return {};
    }
    listed.emplace_back(version);
    std::string text;
    for (const std::string& entry : listed) {
        text += entry + "\n";
    }
    const std::string name = rolled_back_list_name(bundle_name);
    const UniqueFd writable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!writable.valid()) {
        return std::unexpected(failure(name, errno));
    }
    // A file left by an interrupted run would make the O_EXCL open fail, so it is removed first.
    const std::string temporary = "." + name + ".new";
    ::unlinkat(writable.get(), temporary.c_str(), 0);
    UniqueFd file(::openat(writable.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) {
        return std::unexpected(failure(temporary, errno));
    }
    // fchmod restores the read bits a strict umask may have taken away. The fsync comes before the
    // rename so that a crash does not leave the final name on unwritten data.
    const bool written = shell::write_all(file.get(), text).has_value() &&
                         ::fchmod(file.get(), 0644) == 0 && ::fsync(file.get()) == 0;
    // Saved at once because closing the file may change errno; it is used only when writing
    // failed, while a failed rename supplies its own.
    const int error = errno;
    file.reset();
    if (!written ||
        ::renameat(writable.get(), temporary.c_str(), writable.get(), name.c_str()) != 0) {
        const int cause = written ? errno : error;
        ::unlinkat(writable.get(), temporary.c_str(), 0);
        return std::unexpected(failure(name, cause));
    }
    (void)::fsync(writable.get());
    return {};
}

// Can be run again on an existing folder: ownership and mode are set anew, and only the mark of
// the given version is removed, so that version starts out uncommitted.
std::expected<void, Error> prepare_commits_folder(int folder, std::string_view bundle_name,
                                                  std::string_view version) {
    const std::string name = commits_folder_name(bundle_name);
    const UniqueFd writable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!writable.valid()) {
        return std::unexpected(failure(name, errno));
    }
    // Created closed to others and opened up only through the descriptor below, since mkdirat's
    // mode would be cut by the umask.
    if (::mkdirat(writable.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(failure(name, errno));
    }
    const UniqueFd commits(
        ::openat(writable.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!commits.valid()) {
        return std::unexpected(failure(name, errno));
    }
    if (::fchown(commits.get(), 0, 0) != 0 || ::fchmod(commits.get(), 01777) != 0) {
        return std::unexpected(failure(name, errno));
    }
    // A folder of that name was never a commit: only a regular file counts.
    if (is_version(version) && ::unlinkat(commits.get(), std::string(version).c_str(), 0) != 0 &&
        errno != ENOENT && errno != EISDIR) {
        return std::unexpected(failure(name + "/" + std::string(version), errno));
    }
    return {};
}

}  // namespace qel::update
