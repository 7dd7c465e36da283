// Private folders under the common umask 022: made with mode 0700 from the top, a wider folder
// of the user narrowed, another user's folder, and a link's folder where asked, left alone.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "shell/private_folder.h"
#include "test_support.h"

namespace qel::shell {
namespace {

using namespace qel::test;

TEST(PrivateFolder, MadeOrNarrowedToTheUserAlone) {
    umask(022);
    TempDir root;

    // Missing, with missing parents: each new folder is 0700.
    const fs::path nested = root.path() / "a" / "b" / "c";
    ASSERT_TRUE(make_private_dir(nested).has_value());
    for (const fs::path& made : {root.path() / "a", root.path() / "a" / "b", nested}) {
        EXPECT_EQ(mode_of(made), "700") << made;
    }

    // An existing folder of the user that others may enter is narrowed; create_private_dirs
    // leaves it as it is (as it leaves parents such as ~/.local).
    const fs::path wide = root.path() / "wide";
    fs::create_directory(wide);
    chmod(wide.c_str(), 0755);
    ASSERT_TRUE(create_private_dirs(wide).has_value());
    EXPECT_EQ(mode_of(wide), "755");
    ASSERT_TRUE(make_private_dir(wide).has_value());
    EXPECT_EQ(mode_of(wide), "700");

    // A link at the path to a wide folder: followed where the link is the user's choice of
    // place, otherwise the folder it leads to is left as it is.
    for (const FolderLink link : {FolderLink::LeaveAlone, FolderLink::Follow}) {
        SCOPED_TRACE(link == FolderLink::Follow ? "follow" : "leave alone");
        const fs::path elsewhere = root.path() / "elsewhere";
        fs::create_directory(elsewhere);
        chmod(elsewhere.c_str(), 0755);
        fs::remove(root.path() / "link");
        fs::create_directory_symlink(elsewhere, root.path() / "link");
        ASSERT_TRUE(make_private_dir(root.path() / "link", link).has_value());
        EXPECT_EQ(mode_of(elsewhere), link == FolderLink::Follow ? "700" : "755");
    }

    // A file where the folder should be.
    std::ofstream(root.path() / "file") << "not a folder";
    EXPECT_FALSE(make_private_dir(root.path() / "file").has_value());
    EXPECT_FALSE(make_private_dir(root.path() / "file" / "below").has_value());

    // Another user's folder is not this user's to change.
    if (geteuid() == 0) {
        const fs::path other = root.path() / "other";
        fs::create_directory(other);
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
        const std::string before = mode_of(other);
        EXPECT_TRUE(make_private_dir(other).has_value());
        EXPECT_EQ(mode_of(other), before);
        EXPECT_FALSE(is_private_dir(other));
    }
}

}  // namespace
}  // namespace qel::shell
