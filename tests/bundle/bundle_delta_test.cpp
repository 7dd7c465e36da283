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
    // Declared before `next`, whose initialiser uses it: members are initialised in the order of
    // their declaration.
    BundleWorkspace workspace;
    fs::path next = workspace.staging() / "new";
    // Path within the store to bytes served, for each piece a download asks for. The release keeps
    // a pointer to this map, so a rig must stay where it was built; a copy's release would still
    // write into the first rig's map.
    std::map<std::string, std::uint64_t> served;
    // What the download reports through its callback. It stays empty when every patch applies, and
    // gets a line when one has to be given up.
    std::vector<std::string> log;
    DeltaRelease release;

    // The order matters: the installed bundle gets its large files first, the copy starts out
    // equal to it, and only then is the copy changed. Publishing comes after both trees are
    // complete, since the patches are made from one to the other.
    DeltaRig() {
        // Files large enough that a patch beats the object, as a shell's would.
        std::string lines;
        // 10007 is prime, so the 2000 numbers are all different and come in scattered order (0,
        // 7919, 5831, ...). That keeps the whole file costly to compress, while a patch has little
        // more to carry than the changed first lines.
        for (int i = 0; i < 2000; ++i) {
            lines += "# line " + std::to_string(i * 7919 % 10007) + "\n";
        }
        write_file(workspace.bundle() / "qel-ai-desktop", "#!/bin/sh\n" + lines, 0755);
        write_file(workspace.bundle() / "resources/app/version.txt", "1.5.12\n" + lines);
        // Links are copied as links; followed, they would become files of their own in the new
        // tree.
        fs::copy(workspace.bundle(), next,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        write_file(next / "qel-ai-desktop", "#!/bin/sh\necho 1.6.0\n" + lines, 0755);
        write_file(next / "resources/app/version.txt", "1.6.0\n" + lines);
        write_file(next / "resources/models/figure.glb", std::string(5000, 'g'), 0600);
        release = publish_delta(next, "1.6.0", workspace.root() / "store", workspace.bundle());
        release.served = &served;
    }

    // `version` is the one the caller expects, not the one published, which is always 1.6.0; a
    // case passes another to make the two disagree.
    std::expected<DeltaDownload, Error> download(const std::string& version = "1.6.0") {
        return release.download(workspace.bundle(), workspace.root() / "downloads", version,
                                [this](std::string_view line) { log.emplace_back(line); });
    }

    // The store names an object by the SHA-256 of the uncompressed content, so its path can be
    // worked out from the file in the new tree.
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
    // Besides the index and the patches, only the new file's object may be asked for. Fetching a
    // patched file whole would fail here, even if the counts above were right.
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

// A row ends in one of two ways. With `failure` set, the download must fail with that text and
// leave the installed bundle as it was; with `failure` null, it must log the fallback and still
// install exactly the new tree.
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
             // The substitute is a sound object of the same store, so it decompresses without
             // error and only the comparison with the index can refuse it.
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
             // Overwrites both patches with one made from an unrelated base, so neither fits its
             // installed file and the new contents have to come from elsewhere. The base is
             // written beside the new tree, not into it, and so stays out of the final comparison.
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
        // A fresh rig for each row, because spoiling alters the store on disk.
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
        // Must end the test when it fails: front() of an empty log is undefined.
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
    // This file is neither patched nor fetched, so its content is taken from the installed bundle
    // at install time, after the download has already succeeded. The snapshot is made after the
    // edit: the refused install must leave the edited file too.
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

TEST(BundleDelta, OnlyAFrameOfZstdsCurrentFormatIsDecoded) {
    using Bytes = std::vector<std::uint8_t>;
    // "hello\n" as the zstd tool compresses a file that holds it.
    const Bytes hello = {0x28, 0xb5, 0x2f, 0xfd, 0x24, 0x06, 0x31, 0x00, 0x00, 0x68,
                         0x65, 0x6c, 0x6c, 0x6f, 0x0a, 0x53, 0x88, 0xbd, 0x91};
    const Bytes hello_content = {'h', 'e', 'l', 'l', 'o', '\n'};
    // A skippable frame (magic 0x184D2A50) of four bytes.
    const Bytes skippable = {0x50, 0x2a, 0x4d, 0x18, 0x04, 0x00, 0x00, 0x00, 1, 2, 3, 4};
    // zstd's decoders step over a skippable frame, so this would give just the content, size and
    // hash listed for hello; the refusal has to come from looking at how the piece begins.
    Bytes skippable_then_hello = skippable;
    skippable_then_hello.insert(skippable_then_hello.end(), hello.begin(), hello.end());
    // Frames of zstd's v0.5, v0.6 and v0.7 formats that once led its legacy decoders astray.
    const Bytes v05 = {0x25, 0xb5, 0x2f, 0xfd, 0x00, 0x10, 0x00, 0x07, 0x5c, 0x6e, 0x6e,
                       0xb5, 0x2e, 0x70, 0x72, 0x61, 0x67, 0x6d, 0x61, 0xb5, 0x2f};
    Bytes v06 = {0x26, 0xb5, 0x2f, 0xfd, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0xb5, 0x2f, 0xfd};
    v06.resize(48);
    const Bytes v07 = {0x27, 0xb5, 0x2f, 0xfd, 0x24, 0x01, 0x00, 0x00, 0x02,
                       0x12, 0xff, 0xff, 0x00, 0x2b, 0x00, 0x00, 0x00};
    const Bytes base(1024, 'b');

    // The members are references. The temporary in the row with three bytes lives as long as the
    // array, because brace initialisation of an aggregate extends it.
    struct Case {
        const char* name;
        const Bytes& piece;
        const Bytes& content;  // what the index lists
    };
    // Serves as an empty piece and as an empty listed content. With the latter, a decoder that
    // yields no bytes would pass the size and hash checks, so those rows rest on the format check
    // alone.
    const Bytes nothing;
    const Case refused[] = {
        {"a v0.5 frame", v05, nothing},
        {"a v0.6 frame", v06, nothing},
        {"a v0.7 frame", v07, hello_content},
        {"a skippable frame, for an empty content", skippable, nothing},
        {"a skippable frame before the content's", skippable_then_hello, hello_content},
        {"three bytes of the magic", Bytes(hello.begin(), hello.begin() + 3), nothing},
        {"nothing", nothing, nothing},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        for (const bool patch : {false, true}) {
            std::size_t written = 0;
            // Accepts whatever it is given, so a refusal cannot come from here; the count shows
            // that no byte was handed on before the piece was refused.
            const ContentSink sink = [&](std::span<const std::uint8_t> block) {
                written += block.size();
                return std::expected<void, Error>();
            };
            const std::string sha256 = sha256_hex(c.content);
            const auto decoded =
                patch ? decode_patch(c.piece, base, "app/x", c.content.size(), sha256, sink)
                      : decode_object(c.piece, "app/x", c.content.size(), sha256, sink);
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().message, "app/x is not a zstd frame");
            EXPECT_EQ(written, 0u);
        }
    }

    // The counterpart: the same hello bytes, alone and whole, are accepted, so the refusals above
    // are not due to the sample itself.
    Bytes got;
    const auto decoded =
        decode_object(hello, "app/x", hello_content.size(), sha256_hex(hello_content),
                      [&](std::span<const std::uint8_t> block) {
                          got.insert(got.end(), block.begin(), block.end());
                          return std::expected<void, Error>();
                      });
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(got, hello_content);
}

}  // namespace
}  // namespace qel::update
