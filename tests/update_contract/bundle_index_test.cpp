// The signed bundle index: what is taken as an index, and the signature that must hold first,
// made by the real minisign.

#include "update/signature/bundle_index.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

namespace qel::update {
namespace {

using namespace qel::update::testing;

// Sixty-four lower-case hex digits, the written length of a SHA-256. No content is hashed in these
// tests, so any value of the right form will do.
const std::string SHA = std::string(64, 'a');

// ", " and a file entry of the index, as JSON.
std::string file_entry(const std::string& path, const std::string& mode, const std::string& size,
                       const std::string& sha256) {
    // The size goes in without quotes, so "-1" reaches the reader as a negative JSON number and
    // not as a string; the mode stays a string, as the index has it. The leading comma lets the
    // result follow the last of the usual entries directly.
    return R"(, {"path": ")" + path + R"(", "kind": "file", "mode": ")" + mode + R"(", "size": )" +
           size + R"(, "sha256": ")" + sha256 + R"("})";
}

// An index of `version` holding the usual top entries and then `more` (JSON objects).
std::string index_text(const std::string& version, const std::string& more = "") {
    // The four usual entries are in a valid order, each folder before what it holds. The tests
    // rely on their details: the first entry's mode and size are checked, `app` is a link so that
    // a path below it can be tried, and the count of four is asserted. Whatever is passed as
    // `more` has to begin with a comma, since it is placed right after the last entry.
    return R"({"version": ")" + version +
           R"(", "entries": [)"
           R"({"path": "qel-ai-desktop", "kind": "file", "mode": "0755", "size": 12, "sha256": ")" +
           SHA +
           R"("},)"
           R"({"path": "resources", "kind": "folder", "mode": "0755"},)"
           R"({"path": "resources/app", "kind": "folder", "mode": "0755"},)"
           R"({"path": "app", "kind": "link", "target": "resources/app"})" +
           more + "]}";
}

// Most refused cases add a single bad entry to an index that is otherwise taken, so the expected
// message points at that entry. The taken cases mark the borders: mode "644" is as good as "0644",
// a size of 0 is allowed, and object size and patches may be left out. The file below `app` shows
// that a link does not count as the folder holding an entry, even when its target is a listed
// folder.
TEST(BundleIndex, TakesOnlyPlainEntries) {
    struct Case {
        const char* name;
        std::string text;
        const char* failure;  // nullptr: taken
    } cases[] = {
        {"the usual entries", index_text("1.6.0"), nullptr},
        {"a file below a listed folder",
         index_text("1.6.0", file_entry("resources/app/backend.mjs", "644", "0", SHA)), nullptr},
        {"a parent component",
         index_text("1.6.0",
                    R"(, {"path": "resources/../../etc", "kind": "folder", "mode": "0755"})"),
         "has a path that is not a plain relative path: resources/../../etc"},
        {"an absolute path", index_text("1.6.0", file_entry("/etc/passwd", "0644", "1", SHA)),
         "has a path that is not a plain relative path: /etc/passwd"},
        {"a dot component",
         index_text("1.6.0", R"(, {"path": "resources/./x", "kind": "folder", "mode": "0755"})"),
         "not a plain relative path"},
        {"an empty component",
         index_text("1.6.0", R"(, {"path": "resources//x", "kind": "folder", "mode": "0755"})"),
         "not a plain relative path"},
        {"an entry before its folder",
         index_text("1.6.0", file_entry("models/a.glb", "0644", "1", SHA)),
         "comes before the folder that holds it"},
        {"a file below a link", index_text("1.6.0", file_entry("app/x", "0644", "1", SHA)),
         "comes before the folder that holds it"},
        {"a path twice",
         index_text("1.6.0", R"(, {"path": "resources", "kind": "folder", "mode": "0755"})"),
         "is listed twice"},
        {"a set-user-ID mode", index_text("1.6.0", file_entry("x", "4755", "1", SHA)),
         "lacks a mode of permission bits"},
        {"an upper-case hash",
         index_text("1.6.0", file_entry("x", "0644", "1", std::string(64, 'A'))),
         "lacks a SHA-256"},
        {"a negative size", index_text("1.6.0", file_entry("x", "0644", "-1", SHA)),
         "lacks a size"},
        {"a device", index_text("1.6.0", R"(, {"path": "x", "kind": "device", "mode": "0644"})"),
         "has an unknown kind: device"},
        {"a link without a target", index_text("1.6.0", R"(, {"path": "x", "kind": "link"})"),
         "is a link without a target"},
        {"a file with its object's size and a patch",
         index_text("1.6.0", R"(, {"path": "x", "kind": "file", "mode": "0644", "size": 9, )"
                             R"("sha256": ")" +
                                 SHA +
                                 R"(", "object_size": 7, "patches": )"
                                 R"([{"from": ")" +
                                 std::string(64, 'b') + R"(", "size": 3}]})"),
         nullptr},
        {"a patch without its source",
         index_text("1.6.0", R"(, {"path": "x", "kind": "file", "mode": "0644", "size": 9, )"
                             R"("sha256": ")" +
                                 SHA + R"(", "patches": [{"size": 3}]})"),
         "lists a patch without its source or size"},
        {"a negative object size",
         index_text("1.6.0", R"(, {"path": "x", "kind": "file", "mode": "0644", "size": 9, )"
                             R"("sha256": ")" +
                                 SHA + R"(", "object_size": -7})"),
         "has an unusable object_size"},
        {"not a version", index_text("1.6"), "The bundle index's version"},
        {"no entries", R"({"version": "1.6.0", "entries": []})", "lists no entries"},
        {"not JSON", "version 1.6.0", "The bundle index is not an index"},
    };
    // Each case is parsed on its own, without a signature, so a refusal here comes from the
    // reader's own rules.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = read_bundle_index(c.text);
        if (c.failure == nullptr) {
            ASSERT_TRUE(index) << index.error().message;
            // Holds for every taken case, since each of them is built by `index_text("1.6.0")`
            // around the same first entry. Mode 0755 is compared as an octal number, which shows
            // that the text was converted.
            EXPECT_EQ(index->version.to_string(), "1.6.0");
            EXPECT_EQ(index->entries.front().path, "qel-ai-desktop");
            EXPECT_EQ(index->entries.front().mode, 0755u);
            EXPECT_EQ(index->entries.front().size, 12u);
            const qel::update::IndexEntry& last = index->entries.back();
            // Among the taken cases just the one with an object size and a patch ends in an entry
            // named "x"; the others end in `app` or in backend.mjs. A new taken case that ends in
            // "x" would have to carry the same object size and patch.
            if (last.path == "x") {
                EXPECT_EQ(last.object_size, 7u);
                // Stops the test here if the patch is missing, because the next lines index into
                // the list.
                ASSERT_EQ(last.patches.size(), 1u);
                EXPECT_EQ(last.patches[0].from, std::string(64, 'b'));
                EXPECT_EQ(last.patches[0].size, 3u);
            }
        } else {
            ASSERT_FALSE(index);
            // Looks for a part of the message, so a case may name the offending path or just the
            // words that tell its rule from the others.
            EXPECT_NE(index.error().message.find(c.failure), std::string::npos)
                << index.error().message;
        }
    }
}

// Three things have to agree before an index is taken: the signature with one of the trusted keys,
// the version named in the signed comment with the announced one, and the version inside the index
// with the announced one. Each refused case breaks one link and keeps the signature itself
// genuine, apart from the changed byte, where the text no longer matches what was signed.
TEST(BundleIndex, IsReadOnlyOnceItsSignatureAndVersionHold) {
    TempDir dir;
    const MinisignKey key(dir / "maker");
    const MinisignKey other(dir / "other");
    const fs::path file = dir / "1.6.0.json";
    // The signature is made over this file while the check is given `text`, so both must hold the
    // same bytes.
    write_file(file, index_text("1.6.0"));
    const std::string text = index_text("1.6.0");
    const fs::path older = dir / "1.5.0.json";
    // Signed below for 1.6.0 although its own text says 1.5.0. The signature and its comment both
    // hold there, so the refusal has to come from comparing the version inside the index.
    write_file(older, index_text("1.5.0"));
    const fs::path broken = dir / "broken.json";
    // Gets a genuine signature, which shows that a valid signature does not spare the text from
    // being parsed.
    write_file(broken, "not an index");
    struct Case {
        const char* name;
        std::string text;
        std::string signature;
        // One key or several separated by commas; a signature by any one of them is enough, as the
        // case with the second key shows.
        std::string pubkey;
        // May carry a leading "v": "v1.6.0" matches a signature and an index that say 1.6.0.
        const char* announced;
        // For the changed byte, a space after the closing brace leaves the JSON valid, so the
        // signature is what must catch it.
        const char* failure;  // nullptr: taken
    } cases[] = {
        {"signed for its version", text, key.sign(file, "version:1.6.0"), key.pubkey_setting(),
         "v1.6.0", nullptr},
        {"another key", text, other.sign(file, "version:1.6.0"), key.pubkey_setting(), "1.6.0",
         "The signature was created with a different key than the one provided"},
        {"the second of two trusted keys", text, other.sign(file, "version:1.6.0"),
         key.pubkey_setting() + "," + other.pubkey_setting(), "1.6.0", nullptr},
        {"a changed byte", text + " ", key.sign(file, "version:1.6.0"), key.pubkey_setting(),
         "1.6.0", "The signature verification failed"},
        {"signed for another version", text, key.sign(file, "version:1.7.0"), key.pubkey_setting(),
         "1.6.0", "The update was signed for version 1.7.0"},
        {"no version signed", text, key.sign(file), key.pubkey_setting(), "1.6.0",
         "does not specify the version"},
        {"an older index signed for the announced version", index_text("1.5.0"),
         key.sign(older, "version:1.6.0"), key.pubkey_setting(), "1.6.0",
         "The bundle index is for version 1.5.0, not 1.6.0"},
        {"signed but not an index", "not an index", key.sign(broken, "version:1.6.0"),
         key.pubkey_setting(), "1.6.0", "The bundle index is not an index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = verify_bundle_index(c.text, c.signature, c.pubkey, c.announced);
        if (c.failure == nullptr) {
            ASSERT_TRUE(index) << index.error().message;
            // The usual entries and nothing more, as no case here adds any.
            EXPECT_EQ(index->entries.size(), 4u);
        } else {
            ASSERT_FALSE(index);
            EXPECT_NE(index.error().message.find(c.failure), std::string::npos)
                << index.error().message;
        }
    }
}

}  // namespace
}  // namespace qel::update
