// The restart request: the exit path runs, then the program at the executable's path starts
// anew in the same process with the same arguments, and becomes the first instance.

#include <gtest/gtest.h>

#include "test_support.h"

namespace qel::shell {
namespace {

using namespace qel::test;

class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_root.path() / "bin");
        fs::copy_file(RESTART_PROBE, m_probe);
        m_log = m_root.path() / "log.txt";
    }
    Process start() { return Process({m_probe.string(), m_log.string(), "model.glb", "--x"}); }
    void go() { std::ofstream(m_log.string() + ".go") << ""; }

    TempDir m_root;
    fs::path m_probe = m_root.path() / "bin" / "probe";
    fs::path m_log;
};

TEST_F(Restart, RunsTheExitPathThenStartsAnewWithTheSameArguments) {
    Process probe = start();
    ASSERT_TRUE(wait_until([&] { return read_file(m_log).find("ready 1") != std::string::npos; }));
    go();
    EXPECT_TRUE(exited_with(probe.wait(60s), 0));
    const std::string pid = std::to_string(probe.pid());
    const std::string arguments = " " + m_log.string() + " model.glb --x";
    EXPECT_EQ(read_lines(m_log),
              (std::vector<std::string>{"start 1 " + pid + arguments, "ready 1", "exit 1",
                                        "start 2 " + pid + arguments, "ready 2", "exit 2"}));
}

TEST_F(Restart, StartsWhatIsAtTheExecutablesPathNowNotTheRunningImage) {
    Process probe = start();
    ASSERT_TRUE(wait_until([&] { return read_file(m_log).find("ready 1") != std::string::npos; }));
    // Replace the program file the way a bundle replacement does: a rename over it.
    const fs::path replacement = m_root.path() / "bin" / "probe.new";
    write_file(replacement, "#!/bin/sh\necho \"replaced $*\" >> '" + m_log.string() + "'\n",
               fs::perms::owner_all);
    fs::rename(replacement, m_probe);
    go();
    EXPECT_TRUE(exited_with(probe.wait(60s), 0));
    auto lines = read_lines(m_log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "exit 1");
    EXPECT_EQ(lines.back(), "replaced " + m_log.string() + " model.glb --x");
}

}  // namespace
}  // namespace qel::shell
