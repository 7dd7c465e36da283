#pragma once
// Where downloaded updates are kept until they are installed: a private folder in the user's
// cache folder ($XDG_CACHE_HOME/<identifier>/updates, 0700) with one private folder per
// release, named by its version, that holds its package ("package.tar.gz") or its small
// update's index and pieces. A release's folder outlives the process, so that a download cut
// off by a quit continues, and a verified one is offered again after a restart.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "shell/os/posix_fd.h"

namespace qel::update {

// The name of a release's package in its folder.
inline constexpr std::string_view PACKAGE_FILE = "package.tar.gz";

class UpdateCache {
public:
    // Any thread. The cache at `folder`; nothing is made until a release's folder is asked for.
    explicit UpdateCache(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    const std::filesystem::path& path() const { return m_folder; }

    // Any thread. The folder of the release `version` (canonical version text, nothing that can
    // leave the folder), its path whether or not it is there.
    std::expected<std::filesystem::path, Error> release_path(std::string_view version) const;

    // Any thread. The folder of the release `version`, made private (0700) with the cache's
    // missing folders where it is not there, and opened without following a link: a folder of
    // this user that nobody else may enter, or an error.
    std::expected<shell::UniqueFd, Error> open_release(std::string_view version) const;

    // Any thread. Removes the folder of every release but `keep`'s (none: all of them).
    // Failures are dropped: what is left is removed next time.
    void keep_only(std::optional<std::string_view> keep) const;

private:
    std::filesystem::path m_folder;
};

}  // namespace qel::update
