// The facility's line units and the environment it builds, without a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/child_process.h"

namespace qel::shell {
namespace {

TEST(LineSplitter, UnitsEndAtLfElseCr) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> units;  // including the piece delivered at end of file
    };
    const std::vector<Case> cases = {
        {{"a\nb\n"}, {"a\n", "b\n"}},
        {{"a\r\n"}, {"a\r\n"}},
        {{"a\rb"}, {"a\r", "b"}},
        {{"a\rb\n"}, {"a\rb\n"}},  // an LF anywhere in the buffer wins over an earlier CR
        {{"ab", "c\n"}, {"abc\n"}},
        {{"a\r", "\n"}, {"a\r", "\n"}},
        {{"x", "y", "z"}, {"xyz"}},
        {{"one\ntwo"}, {"one\n", "two"}},
        {{"\n\n"}, {"\n", "\n"}},
        {{""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reads));
        LineSplitter splitter;
        std::vector<std::string> units;
        for (const auto& read : c.reads) {
            splitter.feed(read, units);
        }
        splitter.finish(units);
        EXPECT_EQ(units, c.units);
    }
}

TEST(LineSplitter, LongRunsWithoutBreaksAreCutAtCharacterBoundaries) {
    // Three-byte characters: a cut at MAX_LINE_UNIT would fall inside one.
    std::string euro = "\xE2\x82\xAC";
    std::string text;
    while (text.size() < 3 * MAX_LINE_UNIT) {
        text += euro;
    }
    text += "\n";
    LineSplitter splitter;
    std::vector<std::string> units;
    for (std::size_t i = 0; i < text.size(); i += 65536) {
        splitter.feed(std::string_view(text).substr(i, 65536), units);
    }
    splitter.finish(units);
    std::string joined;
    for (const auto& unit : units) {
        EXPECT_LE(unit.size(), MAX_LINE_UNIT);
        EXPECT_EQ(unit.size() % 3 == 0 || unit.back() == '\n', true);
        joined += unit;
    }
    EXPECT_GE(units.size(), 4u);
    EXPECT_EQ(joined, text);
}

// The readers' form: a block is taken after each read, holding the units completed so far; the
// piece that ends none waits in the next block, also when it ends inside a character.
TEST(LineBlocks, EachBlockHoldsTheUnitsCompletedSoFar) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::vector<std::string>> blocks;  // after each read, then at end of file
    };
    const std::vector<Case> cases = {
        {{"1\n2\n3\n4"}, {{"1\n", "2\n", "3\n"}, {"4"}}},
        {{"a\nb", "c\nd\r", "e"}, {{"a\n"}, {"bc\n", "d\r"}, {}, {"e"}}},
        {{"caf\xC3", "\xA9\n"}, {{}, {"caf\xC3\xA9\n"}, {}}},
        {{"x\ry\rz\n", "\r"}, {{"x\ry\rz\n"}, {"\r"}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reads));
        LineBlocks blocks;
        std::string block = "storage of a block before";
        std::vector<std::size_t> ends = {3};
        std::vector<std::vector<std::string>> taken;
        auto take = [&] {
            taken.emplace_back();
            if (!blocks.has_units()) {
                return;
            }
            blocks.take(block, ends);
            ASSERT_EQ(ends.back(), block.size());
            for (std::size_t i = 0; i < ends.size(); ++i) {
                std::size_t begin = i == 0 ? 0 : ends[i - 1];
                taken.back().push_back(block.substr(begin, ends[i] - begin));
            }
        };
        for (const auto& read : c.reads) {
            // The room offered is more than the read fills.
            EXPECT_EQ(blocks.read_from(read.size() + 100,
                                       [&](char* into, std::size_t) {
                                           read.copy(into, read.size());
                                           return static_cast<ssize_t>(read.size());
                                       }),
                      static_cast<ssize_t>(read.size()));
            take();
        }
        blocks.finish();
        take();
        EXPECT_EQ(taken, c.blocks);
    }
}

TEST(ChildEnvironment, UnsetVariablesGoAndSetOnesReplaceInheritedOnesInOrder) {
    std::vector<std::string> inherited = {"PATH=/usr/bin:/bin",
                                          "QEL_SITE=https://elsewhere.test",
                                          "DESKTOP_STARTUP_ID=id",
                                          "HOME=/home/u",
                                          "EMPTY=",
                                          "QEL_SITEX=kept",
                                          "DESKTOP_STARTUP_IDX=kept"};
    auto env = child_environment(
        inherited,
        {{"QEL_APP_DIR", "/a"}, {"QEL_SITE", "https://qel.ai"}, {"QEL_PLATFORM", "linux-x64"}},
        {"DESKTOP_STARTUP_ID", "NOT_THERE"});
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/u",
                                             "EMPTY=", "QEL_SITEX=kept", "DESKTOP_STARTUP_IDX=kept",
                                             "QEL_APP_DIR=/a", "QEL_SITE=https://qel.ai",
                                             "QEL_PLATFORM=linux-x64"}));
}

}  // namespace
}  // namespace qel::shell
