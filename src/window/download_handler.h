#pragma once
// Downloads from the web view: every file goes into the user's downloads folder under a name
// that overwrites nothing, and a saved file is shown in the file manager.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/application.h"

namespace qel::window {

// The file name used when the web view suggests no plain name.
inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "qel-rig.glb";

// Main thread. The main window's download handler. For a requested download the destination
// becomes the first free name in the downloads folder (the proposed destination stays when no
// downloads folder can be named); a finished, successful download is revealed in the file
// manager. Always answers true: the handler never cancels a download.
bool on_download_event(const shell::AppHandle& app, shell::DownloadEvent& event);

// Any thread. The name to save a download under, from the destination the web view proposes:
// its final component only, so that no suggested name can leave the downloads folder, with
// bytes that are not UTF-8 replaced by U+FFFD; DEFAULT_DOWNLOAD_NAME when there is no plain name.
std::string download_file_name(const std::optional<std::filesystem::path>& proposed);

// Any thread. folder/name if nothing is there, else the first of folder/"stem (n)ext" for
// n = 2, 3, ... where nothing is, the name split at its last dot (a dot only at the start begins
// no extension). A file, a folder or a link (even a dangling one) takes a name; a check that
// fails for any reason but absence counts as free.
std::filesystem::path unique_download_path(const std::filesystem::path& folder,
                                           std::string_view name);

}  // namespace qel::window
