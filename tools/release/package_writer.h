#pragma once
// Writing the update package from a staged bundle folder, reproducibly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace qel::release {

// The time given to every entry when SOURCE_DATE_EPOCH is not set: 2020-01-01T00:00:00Z.
inline constexpr std::int64_t DEFAULT_ENTRY_TIME = 1577836800;

// Any thread. Writes the bundle `folder` as a gzip tar at `output`, every entry below the
// folder "qel-ai/". The same folder content gives the same bytes: entries in byte order of
// their paths, owner and group 0 without names, permission bits kept (set-ID bits dropped),
// every time `entry_time`, and a gzip header without name or time. Folders, regular files and
// symbolic links are packaged; anything else fails, and so do symbolic links that lead out of
// the folder (an absolute target, or ".." above the folder), every one of them named. A folder
// given through a link is packaged as the folder it leads to. The file appears whole or not at
// all, written first under a name of its own (release/partial_file.h).
std::expected<void, Error> write_package(const std::filesystem::path& folder,
                                         const std::filesystem::path& output,
                                         std::int64_t entry_time);

// A bundle folder as the release tool reads it: the folder itself (a folder given through a
// link is the folder it leads to), and the paths below it, relative to it and "/"-separated, in
// byte order: the order of the package's entries, where a folder comes before what it holds.
// Links are listed, not followed.
struct FolderListing {
    std::filesystem::path folder;
    std::vector<std::string> paths;
};

// Any thread.
std::expected<FolderListing, Error> list_folder(const std::filesystem::path& given_folder);

}  // namespace qel::release
