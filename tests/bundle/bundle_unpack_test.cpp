// What a package may put into the new bundle, seen through the whole replacement: the bundle
// path afterwards holds exactly the package's content, or, for a package that is unreadable
// or tries to write elsewhere, nothing on disk has changed.

#include "swap/bundle_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "bundle_fixture.h"
#include "update/bundle/bundle_replace.h"

namespace qel::update {
namespace {

using namespace testing;

// Installs packages through replace_bundle and compares snapshots of the bundle and of its
// surroundings before and after. Well-formed packages come from tar in several formats, while
// hostile ones are put together entry by entry, since tar would not readily write them. File modes
// are read with lstat, so a link is not followed, and include the set-id and sticky bits. The
// cases of a table may share one workspace, so a case that installs something has to put the old
// bundle back for the next.
mode_t mode_of(const fs::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Restores the file-creation mask at the end of a test.
class Umask {
public:
    // umask sets the new mask and returns the old one in a single call, so the initializer does
    // both. The mask belongs to the whole process, so it must not outlive the test.
    explicit Umask(mode_t mask) : m_previous(::umask(mask)) {}
    ~Umask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

TEST(BundleUnpack, GnuTarFormatsReplaceTheBundle) {
    // The formats store long names differently: ustar splits them between two header fields, gnu
    // puts them in an extra entry and posix in an extended header. Each of these has to give the
    // same tree.
    for (const char* format : {"ustar", "gnu", "posix"}) {
        SCOPED_TRACE(format);
        BundleWorkspace workspace;
        // Packaged under another name than the installed bundle's, with a private top folder.
        const fs::path source = workspace.staging() / "QEL AI 1.6.0";
        make_bundle(source, "new");
        ::chmod(source.c_str(), 0700);
        // The path is 216 characters long, more than the 100 bytes of a tar header's name field.
        // Its last part has 84, so ustar can still split it at a slash.
        const std::string long_name = "resources/" + std::string(60, 'd') + "/" +
                                      std::string(60, 'e') + "/" + std::string(80, 'f') + ".txt";
        write_file(source / long_name, "deep\n");
        // Snapshots include the link count, so unpacking the second name as a separate copy would
        // not match.
        fs::create_hard_link(source / "resources/app/backend.mjs",
                             source / "resources/app/backend-copy.mjs");
        fs::create_symlink("/usr/bin/env", source / "env");
        write_file(source / "private.key", "secret\n", 0600);
        write_file(source / "readme", "read only\n", 0444);
        // The file is written before its folder becomes read-only, since an ordinary user could
        // not create it afterwards. Unpacking faces the same problem: the folder's final mode must
        // not keep its content out.
        write_file(source / "ro/inside", "in a read-only folder\n", 0640);
        ::chmod((source / "ro").c_str(), 0555);
        fs::create_directories(source / "bin");
        ::chmod((source / "bin").c_str(), 0750);
        const auto expected = snapshot(source);
        const auto package = tar_package(source, format);

        {
            // With this mask a file created with mode 0755 would get 0700, so the modes match only
            // if unpacking sets them regardless of the mask. The inner block restores the old mask
            // before the checks.
            Umask umask(077);
            auto replaced = replace_bundle(package, workspace.bundle(), workspace.options());
            ASSERT_TRUE(replaced) << replaced.error().message;
        }
        EXPECT_EQ(snapshot(workspace.bundle()), expected);
        // The package's top folder has mode 0700, which would lock other users out of the
        // installed bundle, so it becomes 0755. The snapshots compared above do not cover the top
        // folder's own mode.
        EXPECT_EQ(mode_of(workspace.bundle()), 0755u);
        EXPECT_EQ(read_file(workspace.bundle() / long_name), "deep\n");
        EXPECT_TRUE(leftovers(workspace.tmp()).empty());
        EXPECT_TRUE(leftovers(workspace.apps()).empty());
        // The bundle's folder holds the bundle and the previous one, kept until a commit.
        std::set<std::string> beside;
        for (const auto& entry : fs::directory_iterator(workspace.apps())) {
            beside.insert(entry.path().filename().native());
        }
        EXPECT_EQ(beside, (std::set<std::string>{"qel-ai", "qel-ai.previous"}));
    }
}

// Each package tries to reach a folder beside the bundle, by its path, through a link or by a hard
// link, or holds an entry that a bundle may not have. Links that lead outside are allowed in
// themselves; writing through them is refused.
TEST(BundleUnpack, HostileArchivesWriteNothingOutside) {
    BundleWorkspace workspace;
    const std::string outside = workspace.outside().native();
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        // Whether the package must be refused. The cases with false are installed, but still must
        // not touch the outside folder.
        bool fails;
        const char* link_holds = nullptr;  // after an install: the content read at pkg/link
        const char* message = nullptr;     // part of the refusal
    } cases[] = {
        {"parent folder component", {{Entry::File, "pkg/../../outside/evil", "x"}}, true},
        {"parent folder component deeper down",
         {{Entry::Folder, "pkg/a", "", 0755}, {Entry::File, "pkg/a/../../../outside/evil", "x"}},
         true},
        {"absolute path", {{Entry::File, outside + "/evil", "x"}}, true},
        {"file through a link to an outside folder",
         {{Entry::Symlink, "pkg/link", outside}, {Entry::File, "pkg/link/evil", "x"}},
         true},
        {"file through a relative link",
         {{Entry::Symlink, "pkg/link", "../../outside"}, {Entry::File, "pkg/link/evil", "x"}},
         true},
        {"file through a chain of links",
         {{Entry::Symlink, "pkg/a", "b"},
          {Entry::Symlink, "pkg/b", outside},
          {Entry::File, "pkg/a/evil", "x"}},
         true},
        {"folder through a link",
         {{Entry::Symlink, "pkg/link", outside}, {Entry::Folder, "pkg/link/sub", "", 0755}},
         true},
        {"file into a new folder through a link",
         {{Entry::Symlink, "pkg/link", outside}, {Entry::File, "pkg/link/sub/evil", "x"}},
         true},
        {"hard link to an absolute path",
         {{Entry::Hardlink, "pkg/evil", outside + "/target"}},
         true},
        {"hard link with a parent folder component",
         {{Entry::Hardlink, "pkg/evil", "pkg/../../outside/target"}},
         true},
        {"hard link to the top folder",
         {{Entry::Hardlink, "pkg/a-hard-link-to-the-top-folder", "pkg"}},
         true,
         nullptr,
         "Refusing to unpack pkg/a-hard-link-to-the-top-folder: a hard link to the top folder"},
        {"hard link through a link",
         {{Entry::Symlink, "pkg/link", outside}, {Entry::Hardlink, "pkg/evil", "pkg/link/target"}},
         true},
        // A hard link to a link is a second name for the link; its content goes nowhere.
        {"hard link to a link, with content",
         {{Entry::Symlink, "pkg/link", outside + "/target"},
          {Entry::Hardlink, "pkg/hl", "pkg/link", 0644, "evil"}},
         false},
        {"device node", {{Entry::CharDevice, "pkg/null", "", 0666}}, true},
        {"fifo", {{Entry::Fifo, "pkg/fifo", "", 0644}}, true},
        {"top-level file", {{Entry::File, "evil", "x"}}, true},
        // "." names the top folder: a file there would take the new bundle's place.
        {"file named for the top folder through a dot",
         {{Entry::File, "pkg/.", "x"}},
         true,
         nullptr,
         "The package holds pkg/. outside its top folder"},
        {"link named for the top folder through dots",
         {{Entry::Symlink, "pkg/./.", outside}},
         true,
         nullptr,
         "The package holds pkg/./. outside its top folder"},
        // A file in place of an earlier link replaces the link, never its target.
        {"file over a link to an outside file",
         {{Entry::Symlink, "pkg/link", outside + "/target"}, {Entry::File, "pkg/link", "x"}},
         false,
         "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because a package that installs may change more in the
        // workspace than the bundle that is put back below.
        const auto before = snapshot(workspace.root());
        auto replaced =
            replace_bundle(hand_made_package(c.entries), workspace.bundle(), workspace.options());
        // Comparing the whole folder catches several kinds of escape: a new file adds an entry, a
        // write changes the content, and a hard link to target raises its link count from 1 to 2.
        EXPECT_EQ(snapshot(workspace.outside()),
                  (std::map<std::string, std::string>{
                      {"target", "file mode 644 links 1 content untouched\n"}}));
        if (c.fails) {
            ASSERT_FALSE(replaced);
            EXPECT_FALSE(replaced.error().message.empty());
            if (c.message != nullptr) {
                EXPECT_NE(replaced.error().message.find(c.message), std::string::npos)
                    << replaced.error().message;
            }
            // A refusal may leave nothing behind anywhere in the workspace, including the
            // temporary folder.
            EXPECT_EQ(snapshot(workspace.root()), before);
        } else {
            ASSERT_TRUE(replaced) << replaced.error().message;
            if (c.link_holds != nullptr) {
                // Reading "x" here, with target untouched above, shows that the file took the
                // link's place and was not written through it.
                EXPECT_EQ(read_file(workspace.bundle() / "link"), c.link_holds);
            }
            EXPECT_TRUE(leftovers(workspace.tmp()).empty());
            fs::remove_all(workspace.bundle());
            make_bundle(workspace.bundle(), "old");
        }
    }
}

// The set-id bits are masked out and the other permissions kept: 06755 becomes 0755 and 02775
// becomes 0775. Otherwise a package could install a program that runs with its owner's rights.
TEST(BundleUnpack, SetIdBitsAreDroppedAndOutsideLinksKept) {
    BundleWorkspace workspace;
    const std::string target = (workspace.outside() / "target").native();
    auto replaced = replace_bundle(hand_made_package({
                                       {Entry::Folder, "pkg/", "", 0755},
                                       {Entry::File, "pkg/setuid", "#!/bin/sh\n", 06755},
                                       {Entry::Folder, "pkg/shared", "", 02775},
                                       {Entry::Symlink, "pkg/outside", target},
                                   }),
                                   workspace.bundle(), workspace.options());
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(mode_of(workspace.bundle() / "setuid"), 0755u);
    EXPECT_EQ(mode_of(workspace.bundle() / "shared"), 0775u);
    // read_symlink returns the stored text of the link, so this proves that an absolute target is
    // kept as it was and not rewritten.
    EXPECT_EQ(fs::read_symlink(workspace.bundle() / "outside").native(), target);
    EXPECT_EQ(read_file(target), "untouched\n");
}

TEST(BundleUnpack, UnreadablePackagesLeaveTheBundle) {
    BundleWorkspace workspace;
    const auto valid = workspace.package("new");
    write_file(workspace.staging() / "text", "plain text, compressed\n");
    // With -k gzip keeps its input and writes text.gz beside it: valid compression around
    // something that is not an archive.
    shell("gzip -k " + shell_word(workspace.staging() / "text"));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> package;
        // Part of the expected message. The truncated package keeps its intact beginning, so it is
        // recognized as gzip and fails only while being read; the package with just a folder reads
        // well but installs nothing.
        const char* message;
    } cases[] = {
        {"disk image", {'k', 'o', 'l', 'y', 0, 0, 0, 4, 0, 0, 2, 0}, "Unrecognized archive format"},
        {"empty", {}, "Unrecognized archive format"},
        {"bare tar", hand_made_package({{Entry::File, "pkg/a", "x"}}, false),
         "The package is not gzip-compressed"},
        {"gzip but no tar", read_bytes(workspace.staging() / "text.gz"),
         "Unrecognized archive format"},
        {"truncated", {valid.begin(), valid.begin() + valid.size() / 2}, "truncated gzip input"},
        {"no files", hand_made_package({{Entry::Folder, "pkg/", "", 0755}}),
         "The package holds no files"},
    };
    // The table has already read the compressed file into memory, so both files can go before the
    // snapshot is taken.
    fs::remove(workspace.staging() / "text.gz");
    fs::remove(workspace.staging() / "text");
    // One snapshot serves for the whole table, because no case may change anything; a trace left
    // by one would also fail those after it.
    const auto before = snapshot(workspace.root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto replaced = replace_bundle(c.package, workspace.bundle(), workspace.options());
        ASSERT_FALSE(replaced);
        EXPECT_NE(replaced.error().message.find(c.message), std::string::npos)
            << replaced.error().message;
        EXPECT_EQ(snapshot(workspace.root()), before);
    }
}

}  // namespace
}  // namespace qel::update
