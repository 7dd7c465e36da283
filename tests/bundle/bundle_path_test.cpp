// The bundle path rule, which the updater applies when it is obtained, and the path a copy for
// everyone with its versions side by side is started and updated through.
#include "update/contract/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/os/install_layout.h"

namespace qel::update {
namespace {

TEST(BundlePath, FromExecutablePath) {
    struct Case {
        const char* executable;
        const char* bundle;  // nullptr: the error
    } cases[] = {
        {"/opt/qel-ai/qel-ai-desktop", "/opt/qel-ai"},
        {"/home/ada/Apps/QEL AI/qel-ai-desktop", "/home/ada/Apps/QEL AI"},
        {"/Applications/QEL AI.app/Contents/MacOS/qel-ai-desktop", "/Applications/QEL AI.app"},
        {"/Users/ada/x/Example.app/Contents/MacOS/Example", "/Users/ada/x/Example.app"},
        // The rule looks at the folder's text, not at the folder's name.
        {"/a/Contents/MacOS/Helpers/tool", "/a/Contents"},
        {"/Contents/MacOS/app", "/"},
        {"/qel-ai-desktop", "/"},
        {"qel-ai-desktop", nullptr},
        {"Contents/MacOS/app", nullptr},
        {"MacOS/app", "MacOS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        auto bundle = bundle_path_for(c.executable);
        if (c.bundle == nullptr) {
            ASSERT_FALSE(bundle);
            EXPECT_EQ(bundle.error().message, "Failed to determine updater package extract path.");
        } else {
            ASSERT_TRUE(bundle) << bundle.error().message;
            EXPECT_EQ(bundle->native(), c.bundle);
        }
    }
}

TEST(BundlePath, AVersionFolderIsUpdatedThroughTheLinkToTheCurrentOne) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/qel-layout-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    for (const char* folder : {"versions/1.5.12", "versions/1.6.0", "apps/qel-ai", "other/1.6.0"}) {
        fs::create_directories(root / folder);
    }
    fs::create_directory_symlink("versions/1.6.0", root / "qel-ai");
    fs::create_directory_symlink("../apps/qel-ai", root / "other/qel-ai");
    const struct {
        const char* folder;
        const char* bundle;
    } cases[] = {
        {"versions/1.6.0", "qel-ai"},
        // Another person's update moved the link on: updates still go through it.
        {"versions/1.5.12", "qel-ai"},
        // A bundle folder, and a folder that a link leads to but not into versions/.
        {"apps/qel-ai", "apps/qel-ai"},
        {"other/1.6.0", "other/1.6.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(shell::bundle_path_of(root / c.folder), root / c.bundle);
    }
    // An instance holds its version folder: no one gets it alone while the instance runs.
    shell::hold_version_folder(root / "versions/1.6.0");
    const std::string locked = "flock -n -x " + (root / "versions/1.6.0").native() + " true";
    EXPECT_NE(std::system(locked.c_str()), 0);
    const std::string free = "flock -n -x " + (root / "versions/1.5.12").native() + " true";
    EXPECT_EQ(std::system(free.c_str()), 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace qel::update
