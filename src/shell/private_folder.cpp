/*
 * Creates folders for this user alone and checks or narrows their permissions. make_private_dir
 * first runs create_private_dirs, then opens the result and takes away other users' access through
 * that descriptor. is_private_dir only looks and changes nothing. Failures carry the errno text,
 * so each message has to be built before another system call.
 */
#include "shell/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "shell/os/posix_fd.h"

namespace qel::shell {

namespace {

constexpr mode_t PRIVATE_DIR_MODE = 0700;

Error system_error(const std::string& what) {
    return Error(what + ": " + std::strerror(errno));
}

}  // namespace

std::expected<void, Error> create_private_dirs(const std::filesystem::path& dir) {
    // From the top down; a folder that exists is passed, also where this user could not have
    // made it (mkdir may then fail otherwise than with EEXIST).
    std::filesystem::path prefix;
    for (const std::filesystem::path& part : dir) {
        prefix /= part;
        // The path /a/b/ yields the parts "/", "a", "b" and an empty one; the root and the empty
        // part need no mkdir.
        if (part.empty() || prefix == prefix.root_path()) {
            continue;
        }
        if (mkdir(prefix.c_str(), PRIVATE_DIR_MODE) == 0 || errno == EEXIST) {
            continue;
        }
        // Built before stat, which may overwrite the errno that mkdir left.
        Error failed = system_error("cannot create " + prefix.string());
        struct stat info{};
        if (stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return std::unexpected(std::move(failed));
        }
    }
    struct stat info{};
    // EEXIST is also what mkdir says for a plain file or a dangling link, so the finished path is
    // checked here, links followed.
    if (stat(dir.c_str(), &info) != 0) {
        return std::unexpected(system_error("cannot create " + dir.string()));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(Error(dir.string() + " is not a folder"));
    }
    return {};
}

bool is_private_dir(const std::filesystem::path& dir) {
    struct stat info{};
    // lstat makes a link fail the folder test. Any group or other bit fails the mask: 0700 passes,
    // 0750 does not.
    return lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 0077) == 0;
}

std::expected<void, Error> make_private_dir(const std::filesystem::path& dir, FolderLink link) {
    if (auto made = create_private_dirs(dir); !made) {
        return made;
    }
    int no_follow = 0;
    if (link == FolderLink::LeaveAlone) {
        struct stat info{};
        if (lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return {};
        }
        // Nor a link put there since.
        no_follow = O_NOFOLLOW;
    }
    // Through a descriptor, so that the folder checked is the folder changed.
    const UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow));
    if (!folder.valid()) {
        return std::unexpected(system_error("cannot open " + dir.string()));
    }
    std::expected<void, Error> result;
    struct stat info{};
    // The mask only takes bits away: 0755 becomes 0700, and 0550 becomes 0500. A folder of another
    // user skips fchmod and still counts as success.
    if (fstat(folder.get(), &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 0077) != 0 &&
        fchmod(folder.get(), info.st_mode & PRIVATE_DIR_MODE) != 0) {
        result = std::unexpected(system_error("cannot make " + dir.string() + " private"));
    }
    return result;
}

}  // namespace qel::shell
