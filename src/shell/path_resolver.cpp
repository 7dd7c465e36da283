/*
 * Works out the application's folders from the executable's path, the environment and the user
 * database. Paths beside the program derive from the stored executable path, while the data, cache
 * and download folders are looked up afresh on each call, with home_dir as their fallback. Nothing
 * here creates a folder or checks that one exists.
 */
#include "shell/path_resolver.h"

#include "shell/os/install_layout.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace qel::shell {

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    // An empty or relative HOME is passed over, and the user database is asked instead.
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path(home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and only `found` tells that apart.
    // pw_dir points into `buffer`, so the path must be copied out before this returns.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

PathResolver::PathResolver(std::filesystem::path executable, std::string identifier)
    : m_executable(std::move(executable)), m_identifier(std::move(identifier)) {}

const std::filesystem::path& PathResolver::executable() const {
    return m_executable;
}

std::filesystem::path PathResolver::executable_dir() const {
    return m_executable.parent_path();
}

std::filesystem::path PathResolver::bundle() const {
    return m_executable.empty() ? std::filesystem::path() : bundle_path_of(executable_dir());
}

std::filesystem::path PathResolver::launch_executable() const {
    // With a versioned install, /opt/x/versions/1.6.0/app becomes /opt/x/qel-ai/app, so a restart
    // follows the link to whichever version is then current.
    return m_executable.empty() ? m_executable : bundle() / m_executable.filename();
}

std::expected<std::filesystem::path, Error> PathResolver::resource_dir() const {
    if (m_executable.empty()) {
        return std::unexpected(Error("the program's folder is unknown"));
    }
    return executable_dir() / "resources";
}

std::expected<std::filesystem::path, Error> PathResolver::data_dir() const {
    // XDG: a relative XDG_DATA_HOME is invalid and is ignored.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // An empty value fails this test too, since its first character is the terminator.
    if (data_home != nullptr && data_home[0] == '/') {
        return std::filesystem::path(data_home) / m_identifier;
    }
    auto home = home_dir();
    if (!home) {
        return std::unexpected(Error("no home folder is known for the data folder"));
    }
    return *home / ".local" / "share" / m_identifier;
}

std::expected<std::filesystem::path, Error> PathResolver::cache_dir() const {
    // XDG: a relative XDG_CACHE_HOME is invalid and is ignored.
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    if (cache_home != nullptr && cache_home[0] == '/') {
        return std::filesystem::path(cache_home) / m_identifier;
    }
    auto home = home_dir();
    if (!home) {
        return std::unexpected(Error("no home folder is known for the cache folder"));
    }
    return *home / ".cache" / m_identifier;
}

std::expected<std::filesystem::path, Error> PathResolver::download_dir() const {
    // Asked first, so an unknown home is an error even where a download folder is configured.
    auto home = home_dir();
    if (!home) {
        return std::unexpected(Error("no home folder is known for the downloads folder"));
    }
    // GLib owns this string, which is null when no such folder is set; it is copied and must not
    // be freed.
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (configured != nullptr && configured[0] == '/') {
        return std::filesystem::path(configured);
    }
    return *home / "Downloads";
}

}  // namespace qel::shell
