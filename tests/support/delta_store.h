/*
 * Walks a bundle folder in path order and appends one JSON object per entry to an index string,
 * while the command line zstd tool writes the compressed files that the object refers to. An
 * entry's compressed sizes are read back from the store, so its objects must be written before its
 * index text is built. A failing tool marks the running test as failed instead of throwing, which
 * ties these helpers to a GoogleTest program.
 */
#pragma once
// A small update's store, as a release publishes it beside its package: index/<version>.json
// (every entry of a bundle folder, unsigned here), files/<sha256>.zst (each file's content,
// compressed by the zstd tool) and patches/<from>-<to>.zst (made by the zstd tool's
// --patch-from from the file at the same path of an earlier bundle, when given).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "update/delta/delta_update.h"

namespace qel::test {

namespace delta_detail {

namespace fs = std::filesystem;

// Makes one shell word of a path: inside single quotes the shell leaves everything alone but the
// quote itself, so that is closed, escaped and reopened. The path it's becomes 'it'\''s'.
inline std::string quoted(const fs::path& path) {
    std::string word = "'";
    for (char c : path.native()) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

inline std::string sha256_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    return update::sha256_hex(bytes);
}

inline void zstd(const std::string& arguments) {
    const std::string command = "zstd -q -f " + arguments;
    // The failure is recorded and the code goes on; a later `file_size` of an output that does not
    // exist then throws.
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "failed: " << command;
    }
}

inline std::string mode_text(const fs::path& path) {
    // Zeroed first, so a failed `lstat` gives "0000" and not stray memory.
    struct stat info{};
    ::lstat(path.c_str(), &info);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 0777));
    return text;
}

}  // namespace delta_detail

// Writes the store for the bundle `folder` of `version` into `store` and returns the index
// file's path.
inline std::filesystem::path write_delta_store(const std::filesystem::path& folder,
                                               const std::string& version,
                                               const std::filesystem::path& store,
                                               const std::filesystem::path& earlier = {}) {
    namespace fs = std::filesystem;
    using namespace delta_detail;
    for (const char* part : {"index", "files", "patches"}) {
        fs::create_directories(store / part);
    }
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries.push_back(entry.path());
    }
    // Directory iteration has no set order. Sorted paths put a folder before what it holds, as the
    // index reader demands.
    std::sort(entries.begin(), entries.end());
    std::string index = R"({"version": ")" + version + R"(", "entries": [)";
    const char* separator = "\n";
    for (const fs::path& path : entries) {
        const std::string name = path.lexically_relative(folder).generic_string();
        index += separator;
        separator = ",\n";
        // Must come before the folder test: `is_directory` follows links and would list a link to
        // a folder as a folder.
        if (fs::is_symlink(path)) {
            index += R"({"path": ")" + name + R"(", "kind": "link", "target": ")" +
                     fs::read_symlink(path).native() + R"("})";
            continue;
        }
        if (fs::is_directory(path)) {
            index += R"({"path": ")" + name + R"(", "kind": "folder", "mode": ")" +
                     mode_text(path) + R"("})";
            continue;
        }
        const std::string sha256 = sha256_of(path);
        // Named by content, so two equal files share one object.
        const fs::path object = store / "files" / (sha256 + ".zst");
        zstd("-3 " + quoted(path) + " -o " + quoted(object));
        std::string patches;
        const fs::path old = earlier / name;
        // With no earlier bundle, `old` would be a path relative to the working directory, hence
        // the test for empty first. Unchanged content gets no patch.
        if (!earlier.empty() && fs::is_regular_file(old) && sha256_of(old) != sha256) {
            const std::string from = sha256_of(old);
            const fs::path patch = store / "patches" / (from + "-" + sha256 + ".zst");
            zstd("--patch-from=" + quoted(old) + " " + quoted(path) + " -o " + quoted(patch));
            patches = R"(, "patches": [{"from": ")" + from + R"(", "size": )" +
                      std::to_string(fs::file_size(patch)) + "}]";
        }
        index += R"({"path": ")" + name + R"(", "kind": "file", "mode": ")" + mode_text(path) +
                 R"(", "size": )" + std::to_string(fs::file_size(path)) + R"(, "sha256": ")" +
                 sha256 + R"(", "object_size": )" + std::to_string(fs::file_size(object)) +
                 patches + "}";
    }
    index += "\n]}\n";
    const fs::path index_file = store / "index" / (version + ".json");
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(index_file, std::ios::binary) << index;
    return index_file;
}

}  // namespace qel::test
