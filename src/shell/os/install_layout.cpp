#include "shell/os/install_layout.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace qel::shell {

namespace {

constexpr const char* VERSIONS_FOLDER = "versions";
constexpr const char* BUNDLE_LINK = "qel-ai";

bool is_version_folder(const std::filesystem::path& executable_dir) {
    if (executable_dir.parent_path().filename() != VERSIONS_FOLDER) {
        return false;
    }
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(
        executable_dir.parent_path().parent_path() / BUNDLE_LINK, error);
    return !error && target.begin() != target.end() && *target.begin() == VERSIONS_FOLDER &&
           std::distance(target.begin(), target.end()) == 2;
}

}  // namespace

std::filesystem::path bundle_path_of(const std::filesystem::path& executable_dir) {
    return is_version_folder(executable_dir)
               ? executable_dir.parent_path().parent_path() / BUNDLE_LINK
               : executable_dir;
}

void hold_version_folder(const std::filesystem::path& executable_dir) {
    if (!is_version_folder(executable_dir)) {
        return;
    }
    // Held until the process ends: the descriptor is never closed. The backend, which the
    // shell ends before it ends itself, needs no descriptor of its own.
    const int folder = ::open(executable_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0 && ::flock(folder, LOCK_SH) != 0) {
        ::close(folder);
    }
}

}  // namespace qel::shell
