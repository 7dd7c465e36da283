#pragma once
// Removal of a test's temporary folder at its end, which never throws and never fails the test.
// Processes the test started (WebKit's helper processes, node backends, a killed shell's
// children) may still be adding and removing files in the folder while they end, so that one
// pass of std::filesystem::remove_all can trip over a file that has just vanished or find the
// folder refilled; the removal is retried until the folder is gone or a generous time has
// passed, and then given up quietly.

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace qel::test {

namespace detail {

// Makes every folder below `root` readable, writable and searchable by its owner, so that
// folders a test made read-only (old bundles, locked download folders) can be emptied.
inline void open_folders(const std::filesystem::path& root) noexcept {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
}

}  // namespace detail

// Any thread. Removes `path` and everything below it, retrying for up to `patience` while
// other processes still change what is inside; gives up without a word after that.
inline void remove_tree(const std::filesystem::path& path,
                        std::chrono::milliseconds patience = std::chrono::seconds(30)) noexcept {
    namespace fs = std::filesystem;
    if (path.empty()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (int attempt = 0;; ++attempt) {
        std::error_code error;
        fs::remove_all(path, error);
        // A path that is not there reads as "not found" along with an ENOENT error code.
        std::error_code status_error;
        if (fs::symlink_status(path, status_error).type() == fs::file_type::not_found) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        if (attempt == 0) {
            detail::open_folders(path);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace qel::test
