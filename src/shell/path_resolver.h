#pragma once
// Folders of the running application.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace qel::shell {

// Any thread. $HOME, else the user database's home folder; none when neither names a folder.
std::optional<std::filesystem::path> home_dir();

class PathResolver {
public:
    // `executable` is the absolute path of the running executable; `identifier` names the
    // per-user data folder.
    PathResolver(std::filesystem::path executable, std::string identifier);

    // The executable's absolute path and folder, as the kernel names them: the folder of the
    // running version, whose resources this instance uses for its whole life.
    const std::filesystem::path& executable() const;
    std::filesystem::path executable_dir() const;
    // The bundle path, which updates replace: the executable's folder, or for a copy for
    // everyone the link to its current version (install_layout.h).
    std::filesystem::path bundle() const;
    // The executable through the bundle path: what a restart starts, the current version.
    std::filesystem::path launch_executable() const;
    // <folder of the executable>/resources
    std::expected<std::filesystem::path, Error> resource_dir() const;
    // $XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>
    std::expected<std::filesystem::path, Error> data_dir() const;
    // $XDG_CACHE_HOME/<identifier>, default ~/.cache/<identifier>
    std::expected<std::filesystem::path, Error> cache_dir() const;
    // The XDG download folder, else ~/Downloads; an error when no home folder is known.
    std::expected<std::filesystem::path, Error> download_dir() const;

private:
    std::filesystem::path m_executable;
    std::string m_identifier;
};

}  // namespace qel::shell
