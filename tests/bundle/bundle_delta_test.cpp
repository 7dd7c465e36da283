// Small updates on real folders: a release's store made with the zstd tool and signed by the
// real minisign, the downloads checked against the index, and the new bundle assembled from
// the installed one.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bundle_fixture.h"
#include "update/bundle/bundle_install.h"
#include "update/bundle/bundle_replace.h"
#include "update/contract/delta_download.h"
#include "update/delta/delta_update.h"

namespace qel::update {
namespace {

using namespace qel::update::testing;

// The workspace's bundle ("old") and a 1.6.0 beside it in staging/new: the shell and
// version.txt changed (patched), a new file (downloaded), backend.mjs as before (kept).
struct DeltaRig {
    BundleWorkspace workspace;
    fs::path next = workspace.staging() / "new";
    std::map<std::string, std::uint64_t> served;
    std::vector<std::string> log;
    DeltaRelease release;

    DeltaRig() {
        // Files large enough that a patch beats the object, as a shell's would.
        std::string lines;
        for (int i = 0; i < 2000; ++i) {
            lines += "# line " + std::to_string(i * 7919 % 10007) + "\n";
        }
        write_file(workspace.bundle() / "qel-ai-desktop", "#!/bin/sh\n" + lines, 0755);
        write_file(workspace.bundle() / "resources/app/version.txt", "1.5.12\n" + lines);
        fs::copy(workspace.bundle(), next,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        write_file(next / "qel-ai-desktop", "#!/bin/sh\necho 1.6.0\n" + lines, 0755);
        write_file(next / "resources/app/version.txt", "1.6.0\n" + lines);
        write_file(next / "resources/models/figure.glb", std::string(5000, 'g'), 0600);
        release = publish_delta(next, "1.6.0", workspace.root() / "store", workspace.bundle());
        release.served = &served;
    }

    std::expected<DeltaDownload, Error> download(const std::string& version = "1.6.0") {
        return download_delta(
            {release.index_url, release.index_signature, QEL_TEST_PUBKEY, version},
            workspace.bundle(), release.fetcher(),
            [this](std::string_view line) { log.emplace_back(line); });
    }

    fs::path object_of(const fs::path& file) const {
        return release.store / "files" / (sha256_hex(read_bytes(file)) + ".zst");
    }
};

TEST(BundleDelta, TakesOnlyWhatTheInstalledBundleLacks) {
    DeltaRig rig;
    auto delta = rig.download();
    ASSERT_TRUE(delta) << delta.error().message;
    EXPECT_EQ(delta->copied_files, 1u);
    EXPECT_EQ(delta->patched_files, 2u);
    EXPECT_EQ(delta->fetched_files, 1u);
    EXPECT_TRUE(rig.log.empty());
    // The index, two patches and one object: nothing of what is installed.
    EXPECT_EQ(rig.served.size(), 4u);
    std::uint64_t served = 0;
    for (const auto& [path, bytes] : rig.served) {
        served += bytes;
        EXPECT_TRUE(path.starts_with("index/") || path.starts_with("patches/") ||
                    path == rig.object_of(rig.next / "resources/models/figure.glb")
                                .lexically_relative(rig.release.store)
                                .native())
            << path;
    }
    EXPECT_EQ(delta->downloaded_bytes, served);

    auto installed = install_delta(*delta, QEL_TEST_PUBKEY, "1.6.0", rig.workspace.bundle(),
                                   rig.workspace.options());
    ASSERT_TRUE(installed) << installed.error().with_detail();
    EXPECT_EQ(snapshot(rig.workspace.bundle()), snapshot(rig.next));
    EXPECT_TRUE(leftovers(rig.workspace.tmp()).empty());
}

TEST(BundleDelta, NothingThatDoesNotMatchTheIndexIsTaken) {
    struct Case {
        const char* name;
        std::function<void(DeltaRig&)> spoil;
        std::string version;
        const char* failure;  // nullptr: taken after a fallback logged as `logged`
        const char* logged;
    } cases[] = {
        {"an object of another content",
         [](DeltaRig& rig) {
             fs::copy_file(rig.object_of(rig.next / "qel-ai-desktop"),
                           rig.object_of(rig.next / "resources/models/figure.glb"),
                           fs::copy_options::overwrite_existing);
         },
         "1.6.0", "resources/models/figure.glb", nullptr},
        {"a truncated object",
         [](DeltaRig& rig) {
             const fs::path object = rig.object_of(rig.next / "resources/models/figure.glb");
             fs::resize_file(object, fs::file_size(object) - 5);
         },
         "1.6.0", "figure.glb is cut short", nullptr},
        {"a missing object",
         [](DeltaRig& rig) { fs::remove(rig.object_of(rig.next / "resources/models/figure.glb")); },
         "1.6.0", "404 Not Found", nullptr},
        {"a patch for another base",
         [](DeltaRig& rig) {
             for (const auto& patch : fs::directory_iterator(rig.release.store / "patches")) {
                 write_file(rig.workspace.staging() / "other", "#!/bin/sh\necho other\n");
                 shell("zstd -q -f --patch-from=" + shell_word(rig.workspace.staging() / "other") +
                       " " + shell_word(rig.next / "qel-ai-desktop") + " -o " +
                       shell_word(patch.path()));
             }
         },
         "1.6.0", nullptr, "the patch to"},
        {"an index announced for another version", [](DeltaRig&) {}, "1.7.0",
         "signed for version 1.6.0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaRig rig;
        const auto before = snapshot(rig.workspace.bundle());
        c.spoil(rig);
        auto delta = rig.download(c.version);
        if (c.failure != nullptr) {
            ASSERT_FALSE(delta);
            EXPECT_NE(delta.error().message.find(c.failure), std::string::npos)
                << delta.error().message;
            EXPECT_EQ(snapshot(rig.workspace.bundle()), before);
            continue;
        }
        ASSERT_TRUE(delta) << delta.error().message;
        ASSERT_FALSE(rig.log.empty());
        EXPECT_NE(rig.log.front().find(c.logged), std::string::npos) << rig.log.front();
        ASSERT_TRUE(install_delta(*delta, QEL_TEST_PUBKEY, "1.6.0", rig.workspace.bundle(),
                                  rig.workspace.options()));
        EXPECT_EQ(snapshot(rig.workspace.bundle()), snapshot(rig.next));
    }
}

TEST(BundleDelta, AnInstalledFileChangedAfterTheDownloadLeavesTheBundleAsItIs) {
    DeltaRig rig;
    auto delta = rig.download();
    ASSERT_TRUE(delta) << delta.error().message;
    write_file(rig.workspace.bundle() / "resources/app/backend.mjs", "// edited\n");
    const auto before = snapshot(rig.workspace.bundle());

    auto installed = install_delta(*delta, QEL_TEST_PUBKEY, "1.6.0", rig.workspace.bundle(),
                                   rig.workspace.options());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, DELTA_MISMATCH);
    EXPECT_NE(installed.error().detail.find("backend.mjs"), std::string::npos)
        << installed.error().detail;
    EXPECT_EQ(snapshot(rig.workspace.bundle()), before);
    EXPECT_TRUE(leftovers(rig.workspace.tmp()).empty());
}

}  // namespace
}  // namespace qel::update
