/*
 * Walks a path down from the root by descriptors and accepts it only while each folder met passes
 * an ownership and write check. The walk is in open_root_only_folder; open_root_only_subfolder
 * takes one such step from a folder already open, and root_only_program resolves links, walks to
 * the program's folder and then judges the file in it. All three share check_root_only, which
 * works on stat data the caller has read.
 */
#include "swap/root_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace qel::update {

namespace fs = std::filesystem;

namespace {

using shell::UniqueFd;

// The group counts as others, so a root-owned folder of mode 0775 without the sticky bit is
// refused just as one of 0757 is.
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

Error failure(const fs::path& path, int error) {
    return Error(path.native() + ": " + std::system_category().message(error));
}

std::expected<void, Error> check_root_only(const fs::path& path, const struct stat& info) {
    if (info.st_uid != 0) {
        return std::unexpected(Error(path.native() + " does not belong to root"));
    }
    // The sticky bit excuses a folder only: 01777 passes and 0777 fails, while a file with either
    // write bit fails whatever else its mode holds.
    if ((info.st_mode & OTHERS_WRITE) != 0 &&
        (!S_ISDIR(info.st_mode) || (info.st_mode & S_ISVTX) == 0)) {
        return std::unexpected(Error(path.native() + " may be changed by others than root"));
    }
    return {};
}

}  // namespace

std::expected<UniqueFd, Error> open_root_only_subfolder(int folder, const fs::path& folder_path,
                                                        const std::string& name) {
    const fs::path path = folder_path / name;
    UniqueFd opened(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!opened.valid() || ::fstat(opened.get(), &info) != 0) {
        return std::unexpected(failure(path, errno));
    }
    if (auto checked = check_root_only(path, info); !checked) {
        return std::unexpected(checked.error());
    }
    return opened;
}

std::expected<UniqueFd, Error> open_root_only_folder(const fs::path& path) {
    if (!path.is_absolute()) {
        return std::unexpected(Error(path.native() + " is not an absolute path"));
    }
    const fs::path relative = path.relative_path();
    fs::path reached = path.root_path();
    UniqueFd folder(::open(reached.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Each turn checks the folder that the turn before opened, and only then opens the next. For
    // "/opt/app" it checks "/", "/opt" and "/opt/app" in that order, and returns the last
    // descriptor once no part is left.
    for (auto part = relative.begin();; ++part) {
        if (!folder.valid()) {
            return std::unexpected(failure(reached, errno));
        }
        struct stat info{};
        if (::fstat(folder.get(), &info) != 0) {
            return std::unexpected(failure(reached, errno));
        }
        if (auto checked = check_root_only(reached, info); !checked) {
            return std::unexpected(checked.error());
        }
        // A trailing separator leaves an empty last part.
        while (part != relative.end() && part->empty()) {
            ++part;
        }
        if (part == relative.end()) {
            return folder;
        }
        // O_NOFOLLOW does not stop "..", which would lead back up while `reached` went on growing.
        if (*part == "." || *part == "..") {
            return std::unexpected(Error(path.native() + " is not a plain path"));
        }
        reached /= *part;
        // openat runs before reset replaces the descriptor, so the parent is still open for it. A
        // failed open is met at the top of the next turn.
        folder.reset(
            ::openat(folder.get(), part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

std::expected<fs::path, Error> root_only_program(const fs::path& path) {
    std::error_code error;
    // The walk refuses links, so they are resolved first: where /bin links to usr/bin, a program
    // in /bin is checked along /usr/bin.
    const fs::path program = fs::canonical(path, error);
    if (error) {
        return std::unexpected(Error(path.native() + ": " + error.message()));
    }
    std::expected<UniqueFd, Error> folder = open_root_only_folder(program.parent_path());
    if (!folder) {
        return std::unexpected(folder.error());
    }
    struct stat info{};
    // Looked up in the folder just checked and without following a link, so a link found there now
    // fails the regular-file test.
    if (::fstatat(folder->get(), program.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(failure(program, errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(Error(program.native() + " is not a program file"));
    }
    if (auto checked = check_root_only(program, info); !checked) {
        return std::unexpected(checked.error());
    }
    return program;
}

}  // namespace qel::update
