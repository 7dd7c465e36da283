// The release's content store on a small bundle released again and again: which objects and
// patches are written, that objects and patches decode with the client's own decoder (a patch
// with the earlier content as prefix), and that the index is one the client reads.
#include "release/content_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../support/remove_tree.h"
#include "release/bundle_contents.h"
#include "update/delta/delta_update.h"
#include "update/signature/bundle_index.h"

namespace qel::release {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qel-store-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { qel::test::remove_tree(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(std::string_view name) const { return m_path / name; }

private:
    fs::path m_path;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A model file of some 40 KB whose line `changed` (none: 0) reads differently.
std::string model_text(int changed) {
    std::string text;
    for (int line = 1; line <= 4000; ++line) {
        text += "vertex " + std::to_string(line) + (line == changed ? " moved" : "") + "\n";
    }
    return text;
}

// A staged bundle's shape: an executable, a folder with the model, a link into it.
fs::path make_bundle(const fs::path& folder, int changed) {
    fs::create_directories(folder / "resources" / "app");
    write_text(folder / "node", "#!/bin/sh\nexit 0\n");
    fs::permissions(folder / "node", fs::perms(0755));
    write_text(folder / "resources" / "app" / "model.obj", model_text(changed));
    fs::create_symlink("resources/app", folder / "app");
    return folder;
}

update::BundleIndex read_index(const fs::path& file) {
    auto index = update::read_bundle_index(read_text(file));
    EXPECT_TRUE(index) << index.error().message;
    return index ? *index : update::BundleIndex{};
}

const update::IndexEntry& entry_at(const update::BundleIndex& index, std::string_view path) {
    static const update::IndexEntry NONE;
    for (const auto& entry : index.entries) {
        if (entry.path == path) {
            return entry;
        }
    }
    ADD_FAILURE() << "no entry " << path;
    return NONE;
}

// The content of `compressed` decoded by the client's own decoder for the index entry `entry`:
// one frame of zstd's current format, within the window its size allows, of the entry's size
// and SHA-256; for a patch, against the earlier content `base`.
std::string client_decode(const std::string& compressed, const std::string& base,
                          const update::IndexEntry& entry) {
    std::string content;
    const update::ContentSink sink = [&](std::span<const std::uint8_t> block) {
        content.append(reinterpret_cast<const char*>(block.data()), block.size());
        return std::expected<void, Error>();
    };
    const auto bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const auto decoded =
        base.empty()
            ? update::decode_object(bytes(compressed), entry.path, entry.size, entry.sha256, sink)
            : update::decode_patch(bytes(compressed), bytes(base), entry.path, entry.size,
                                   entry.sha256, sink);
    EXPECT_TRUE(decoded) << decoded.error().message;
    return content;
}

// Each file of the folder, by name, with its last change time.
std::map<std::string, fs::file_time_type> listing(const fs::path& folder) {
    std::map<std::string, fs::file_time_type> files;
    for (const auto& item : fs::directory_iterator(folder)) {
        files[item.path().filename().string()] = item.last_write_time();
    }
    return files;
}

semver::Version version(std::string_view text) {
    return *semver::Version::parse(text);
}

TEST(ContentStore, ASecondReleaseAddsTheNewObjectAndAPatchThatDecodes) {
    TempDir dir;
    const fs::path store = dir / "store";
    auto first = write_release_store(make_bundle(dir / "1.0.0", 0), version("1.0.0"), store);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->files, 2u);
    EXPECT_EQ(first->objects_written, 2u);
    EXPECT_TRUE(first->earlier.empty());
    const auto objects_before = listing(store / "files");

    const fs::path bundle = make_bundle(dir / "1.1.0", 2000);
    auto second = write_release_store(bundle, version("1.1.0"), store);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->objects_written, 1u) << "only the changed model is new";
    EXPECT_EQ(second->patches_written, 1u);
    ASSERT_EQ(second->earlier.size(), 1u);
    EXPECT_EQ(second->earlier[0].to_string(), "1.0.0");
    // The objects there before are kept as they were.
    const auto objects_after = listing(store / "files");
    EXPECT_EQ(objects_after.size(), 3u);
    for (const auto& [name, time] : objects_before) {
        ASSERT_TRUE(objects_after.contains(name)) << name;
        EXPECT_EQ(objects_after.at(name), time) << name << " was written again";
    }

    // The index: every entry, parents first, with the sizes of what a client downloads.
    EXPECT_EQ(second->index, store / "index" / "1.1.0.json");
    const update::BundleIndex index = read_index(second->index);
    std::vector<std::string> paths;
    for (const auto& entry : index.entries) {
        paths.push_back(entry.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"app", "node", "resources", "resources/app",
                                               "resources/app/model.obj"}));
    EXPECT_EQ(entry_at(index, "app").target, "resources/app");
    EXPECT_EQ(entry_at(index, "node").mode, 0755u);
    const update::IndexEntry& model = entry_at(index, "resources/app/model.obj");
    const update::BundleIndex old_index = read_index(first->index);
    const update::IndexEntry& old_model = entry_at(old_index, "resources/app/model.obj");
    const std::string content = model_text(2000);
    EXPECT_EQ(model.size, content.size());
    EXPECT_EQ(model.sha256, *file_sha256(bundle / "resources/app/model.obj"));
    const fs::path object = store / "files" / (model.sha256 + ".zst");
    EXPECT_EQ(model.object_size, fs::file_size(object));
    EXPECT_EQ(client_decode(read_text(object), "", model), content);
    EXPECT_TRUE(entry_at(index, "node").patches.empty()) << "node did not change";

    // The patch from the earlier model gives the new one with libzstd, and is the smaller
    // download.
    ASSERT_EQ(model.patches.size(), 1u);
    EXPECT_EQ(model.patches[0].from, old_model.sha256);
    const fs::path patch = store / "patches" / (old_model.sha256 + "-" + model.sha256 + ".zst");
    EXPECT_EQ(model.patches[0].size, fs::file_size(patch));
    EXPECT_LT(model.patches[0].size, *model.object_size);
    EXPECT_EQ(client_decode(read_text(patch), model_text(0), model), content);

    // The same release again: nothing new is written, and the index comes out byte for byte.
    const std::string text = read_text(second->index);
    auto again = write_release_store(bundle, version("1.1.0"), store);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->objects_written + again->patches_written, 0u);
    EXPECT_EQ(read_text(again->index), text);
}

TEST(ContentStore, PatchesComeFromTheThreeLatestEarlierReleases) {
    TempDir dir;
    const fs::path store = dir / "store";
    // Written out of order: a later 2.0.0 is not an earlier release of 1.4.0.
    const std::vector<std::pair<std::string, int>> releases = {
        {"2.0.0", 50}, {"1.0.0", 10}, {"1.2.0", 30}, {"1.1.0", 20}, {"1.3.0", 40}};
    for (const auto& [name, changed] : releases) {
        auto written = write_release_store(make_bundle(dir / name, changed), version(name), store);
        ASSERT_TRUE(written) << name << ": " << written.error().message;
    }
    auto report = write_release_store(make_bundle(dir / "1.4.0", 60), version("1.4.0"), store);
    ASSERT_TRUE(report) << report.error().message;
    std::vector<std::string> earlier;
    for (const auto& from : report->earlier) {
        earlier.push_back(from.to_string());
    }
    EXPECT_EQ(earlier, (std::vector<std::string>{"1.3.0", "1.2.0", "1.1.0"}));
    const update::BundleIndex index = read_index(report->index);
    const update::IndexEntry& model = entry_at(index, "resources/app/model.obj");
    std::vector<std::string> sources;
    for (const auto& patch : model.patches) {
        sources.push_back(patch.from);
    }
    std::vector<std::string> expected;
    for (const char* name : {"1.3.0", "1.2.0", "1.1.0"}) {
        expected.push_back(*file_sha256(dir / name / "resources/app/model.obj"));
    }
    EXPECT_EQ(sources, expected);
}

}  // namespace
}  // namespace qel::release
