#include "window/download_handler.h"

#include <cstdint>
#include <system_error>

#include "common/utf8.h"
#include "shell/opener.h"
#include "shell/path_resolver.h"

namespace qel::window {

namespace {

// Whether anything is at the path: a file, a folder, or a link of any kind. A link counts even
// when it leads nowhere: the web view will not write through a link, and when its write fails it
// removes whatever is at the destination, so choosing a dangling link would lose both the
// download and the link. A check that fails for a reason other than absence (a folder that may
// not be searched, say) counts as free, since nothing better is known about the candidate.
bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && std::filesystem::exists(status);
}

// Creates the downloads folder when it is missing (a fresh account may have none yet), so that
// the web view can write into it. A failure is left to the web view to report.
void ensure_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
}

}  // namespace

std::string download_file_name(const std::optional<std::filesystem::path>& proposed) {
    if (!proposed) {
        return std::string(DEFAULT_DOWNLOAD_NAME);
    }
    // Only the final component is used: a suggested "../../x" or "/etc/x" is saved as "x".
    const std::string last = proposed->filename().native();
    if (last.empty() || last == "." || last == "..") {
        return std::string(DEFAULT_DOWNLOAD_NAME);
    }
    return utf8::decode_lossy(last);
}

std::filesystem::path unique_download_path(const std::filesystem::path& folder,
                                           std::string_view name) {
    auto candidate = folder / name;
    if (!path_exists(candidate)) {
        return candidate;
    }
    // Split at the last dot; a dot at the very start begins a hidden name, not an extension.
    std::string_view stem = name;
    std::string_view extension;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    for (std::uint64_t n = 2;; ++n) {
        std::string numbered(stem);
        numbered += " (";
        numbered += std::to_string(n);
        numbered += ')';
        numbered += extension;
        candidate = folder / numbered;
        if (!path_exists(candidate)) {
            return candidate;
        }
    }
}

bool on_download_event(const shell::AppHandle& app, shell::DownloadEvent& event) {
    switch (event.kind) {
        case shell::DownloadEventKind::Requested: {
            const std::string name = download_file_name(event.path);
            const auto folder = app.paths().download_dir();
            if (!folder) {
                // No home folder: the web view's own proposal stands.
                return true;
            }
            ensure_folder(*folder);
            event.path = unique_download_path(*folder, name);
            return true;
        }
        case shell::DownloadEventKind::Finished:
            if (event.success && event.path) {
                if (auto opener = app.facility<shell::Opener>()) {
                    // Revealing is a courtesy: a file moved away or no file manager is ignored.
                    (void)opener->reveal(*event.path);
                }
            }
            return true;
    }
    return true;
}

}  // namespace qel::window
