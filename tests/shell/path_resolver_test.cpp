// The path resolver's folders from the environment the XDG way, and its errors when no home
// folder can be found.

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/path_resolver.h"
#include "test_support.h"

namespace qel::shell {
namespace {

using namespace qel::test;

TEST(PathResolver, ResourceFolderTravelsWithTheExecutable) {
    PathResolver paths("/opt/qel-ai/qel-ai-desktop", "ai.qel.test");
    EXPECT_EQ(paths.executable_dir(), "/opt/qel-ai");
    EXPECT_EQ(paths.resource_dir(), fs::path("/opt/qel-ai/resources"));
    EXPECT_FALSE(PathResolver("", "ai.qel.test").resource_dir().has_value());
}

TEST(PathResolver, FoldersFollowTheXdgSettings) {
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    const fs::path config = home.path() / "config";
    fs::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    PathResolver paths("/opt/qel-ai/qel-ai-desktop", "ai.qel.test");

    struct Case {
        const char* data_home;  // nullptr: unset
        fs::path expected;
    };
    const Case cases[] = {
        {"/srv/data", "/srv/data/ai.qel.test"},
        {"relative/data", home.path() / ".local/share/ai.qel.test"},  // ignored, as XDG says
        {"", home.path() / ".local/share/ai.qel.test"},
        {nullptr, home.path() / ".local/share/ai.qel.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_home ? c.data_home : "(unset)");
        if (c.data_home) {
            setenv("XDG_DATA_HOME", c.data_home, 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        EXPECT_EQ(paths.data_dir(), c.expected);
    }

    // The downloads folder: ~/Downloads unless the user has configured another one.
    EXPECT_EQ(paths.download_dir(), home.path() / "Downloads");
    write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Saved files\"\n",
               fs::perms::owner_read | fs::perms::owner_write);
    g_reload_user_special_dirs_cache();
    EXPECT_EQ(paths.download_dir(), home.path() / "Saved files");
}

TEST(PathResolver, NoHomeFolderIsAnError) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become a user without an account";
    }
    pid_t child = fork();
    if (child == 0) {
        // A user id with no account, and no HOME: no home folder can be named.
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        if (setgid(54321) != 0 || setuid(54321) != 0) {
            _exit(2);
        }
        PathResolver paths("/opt/qel-ai/qel-ai-desktop", "ai.qel.test");
        _exit(!paths.data_dir() && !paths.download_dir() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qel::shell
