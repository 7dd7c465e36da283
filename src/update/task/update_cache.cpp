/*
 * Maps a version to a folder below the cache and clears out the others. open_release() goes
 * through release_path(), whose name check keeps the folder a direct child of the cache, then
 * makes it, opens it and inspects what it opened. No state is held but the path, so the file
 * system alone says what is kept.
 */
#include "update/task/update_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "shell/private_folder.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

// Canonical version text: digits, letters, ".", "-" and "+"; never "." or "..".
bool is_folder_name(std::string_view version) {
    return !version.empty() && version != "." && version != ".." &&
           version.find_first_not_of(
               "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+") ==
               std::string_view::npos;
}

}  // namespace

std::expected<fs::path, Error> UpdateCache::release_path(std::string_view version) const {
    if (!is_folder_name(version)) {
        return std::unexpected(Error("no download folder for the version " + std::string(version)));
    }
    return m_folder / version;
}

std::expected<shell::UniqueFd, Error> UpdateCache::open_release(std::string_view version) const {
    auto path = release_path(version);
    if (!path) {
        return std::unexpected(path.error());
    }
    if (auto made = shell::make_private_dir(m_folder, shell::FolderLink::LeaveAlone); !made) {
        return std::unexpected(made.error());
    }
    // EEXIST is no proof of a folder: a file or a link of that name is turned away by the open
    // below.
    if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(
            Error("cannot make " + path->native() + ": " + std::generic_category().message(errno)));
    }
    shell::UniqueFd folder(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0) {
        return std::unexpected(
            Error("cannot open " + path->native() + ": " + std::generic_category().message(errno)));
    }
    // One permission bit for group or others is enough to fail: 0750 & 0077 is 0050, while 0700
    // gives 0.
    if (info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
        return std::unexpected(Error(path->native() + " is not a private folder of this user"));
    }
    return folder;
}

void UpdateCache::keep_only(std::optional<std::string_view> keep) const {
    std::error_code error;
    for (fs::directory_iterator it(m_folder, error), end; !error && it != end;
         it.increment(error)) {
        if (keep && it->path().filename() == *keep) {
            continue;
        }
        // Kept apart from the iterator's error, so an entry that cannot be removed does not end
        // the walk.
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace qel::update
