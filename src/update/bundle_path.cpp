/*
 * Derives the folder to replace by cutting parts off the executable's path: /opt/app/prog gives
 * /opt/app, and /x/A.app/Contents/MacOS/prog gives /x/A.app.
 */
#include "update/bundle_path.h"

namespace qel::update {

namespace {

const char* const NO_BUNDLE_PATH = "Failed to determine updater package extract path.";

}  // namespace

std::expected<std::filesystem::path, Error> bundle_path_for(
    const std::filesystem::path& executable) {
    // A bare file name such as "prog" has no folder part and fails here.
    if (!executable.has_parent_path()) {
        return std::unexpected(Error(NO_BUNDLE_PATH));
    }
    std::filesystem::path folder = executable.parent_path();
    if (folder.native().find("Contents/MacOS") == std::string::npos) {
        return folder;
    }
    // <bundle>.app/Contents/MacOS/<executable>: two levels up from the executable's folder.
    if (!folder.has_parent_path() || !folder.parent_path().has_parent_path()) {
        // The relative path Contents/MacOS/prog ends here, as nothing stands above "Contents".
        return std::unexpected(Error(NO_BUNDLE_PATH));
    }
    return folder.parent_path().parent_path();
}

}  // namespace qel::update
