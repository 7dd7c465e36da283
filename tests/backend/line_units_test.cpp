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

TEST(ChildEnvironment, SetVariablesReplaceInheritedOnesInOrder) {
    std::vector<std::string> inherited = {"PATH=/usr/bin:/bin", "QEL_SITE=https://elsewhere.test",
                                          "HOME=/home/u", "EMPTY=", "QEL_SITEX=kept"};
    auto env = child_environment(
        inherited,
        {{"QEL_APP_DIR", "/a"}, {"QEL_SITE", "https://qel.ai"}, {"QEL_PLATFORM", "linux-x64"}});
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/u",
                                             "EMPTY=", "QEL_SITEX=kept", "QEL_APP_DIR=/a",
                                             "QEL_SITE=https://qel.ai", "QEL_PLATFORM=linux-x64"}));
}

}  // namespace
}  // namespace qel::shell
