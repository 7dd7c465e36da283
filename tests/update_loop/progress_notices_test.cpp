// The pace of the backend's progress notices, on a clock of the test's making.
#include "update/task/progress_notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::update {
namespace {

using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

struct Report {
    milliseconds at;  // since the first report
    // Bytes received so far, a running count and not the size of one chunk. The loop below passes
    // 100 as the total for every report.
    std::uint64_t done;
};

TEST(ProgressNotices, AtMostFourASecondAndOnceOnCompletion) {
    struct Case {
        const char* name;
        std::vector<Report> reports;
        Strings expected;  // the bytes of each notice, completion included
    };
    // A notice needs 250 ms since the last one sent, not since the last report. With many in a
    // second, those at 0, 250, 500 and 750 pass; the one at 999 comes 249 ms after the last and is
    // held back, so completion tells it as "9 9".
    const std::vector<Case> cases = {
        {"chunks close together: the first, then the completion",
         {{milliseconds(0), 10}, {milliseconds(1), 20}, {milliseconds(2), 30}},
         {"10 100", "30 30"}},
        {"a quarter of a second apart: each",
         {{milliseconds(0), 10}, {milliseconds(250), 20}, {milliseconds(500), 30}},
         {"10 100", "20 100", "30 100", "30 30"}},
        {"many in a second: four",
         {{milliseconds(0), 1},
          {milliseconds(100), 2},
          {milliseconds(249), 3},
          {milliseconds(250), 4},
          {milliseconds(499), 5},
          {milliseconds(500), 6},
          {milliseconds(749), 7},
          {milliseconds(750), 8},
          {milliseconds(999), 9}},
         {"1 100", "4 100", "6 100", "8 100", "9 9"}},
        {"the last chunk told whole: no second completion",
         {{milliseconds(0), 50}, {milliseconds(300), 100}},
         {"50 100", "100 100"}},
        {"the last chunk held back, though whole: told on completion",
         {{milliseconds(0), 50}, {milliseconds(10), 100}},
         {"50 100", "100 100"}},
        {"nothing reported: nothing told", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        auto now = start;
        Strings sent;
        // The clock callback reads the local variable by reference, so assigning to it moves time
        // without waiting. Each line is copied, as the view need not outlast the call.
        ProgressNotices notices(
            "1.6.0", [&](std::string_view line) { sent.emplace_back(line); }, [&] { return now; });
        for (const Report& report : c.reports) {
            now = start + report.at;
            notices.report(report.done, 100);
        }
        // Completion gives the last reported count as both numbers, so 30 of 100 ends as "30 30".
        // It adds nothing if "100 100" was already sent or nothing was reported.
        notices.complete();
        Strings expected;
        for (const std::string& bytes : c.expected) {
            expected.push_back("update-progress 1.6.0 " + bytes);
        }
        // Comparing the whole list also catches surplus notices and a wrong order.
        EXPECT_EQ(sent, expected);
    }
}

}  // namespace
}  // namespace qel::update
