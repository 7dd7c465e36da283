// What the backend asks of the main window before the window exists: held, then shown in order
// once the window is opened, and passed straight through after that.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/window_hold.h"

namespace qel::backend {
namespace {

// Runs `steps` ("page <name>", "stop", "open") on a hold; returns what was shown, with "open"
// where the window was opened.
std::vector<std::string> shown_after(const std::vector<std::string>& steps) {
    WindowHold hold;
    std::vector<std::string> shown;
    for (const std::string& step : steps) {
        if (step == "open") {
            shown.push_back("open");
            hold.open();
        } else if (step == "stop") {
            hold.show_stopped_page([&] { shown.push_back("stopped"); });
        } else {
            hold.show_backend_page([&shown, step] { shown.push_back(step); });
        }
    }
    return shown;
}

TEST(WindowHold, HoldsUntilTheWindowOpensThenPassesThrough) {
    struct Case {
        std::vector<std::string> steps;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {{"page a", "open"}, {"open", "page a"}},
        // A later ready line replaces the page, as its navigation would.
        {{"page a", "page b", "open"}, {"open", "page b"}},
        // The backend ended before the window: its page, if any, then the stopped page.
        {{"page a", "stop", "open"}, {"open", "page a", "stopped"}},
        {{"stop", "open"}, {"open", "stopped"}},
        {{"open", "page a", "page b", "stop"}, {"open", "page a", "page b", "stopped"}},
        {{"page a", "open", "page b", "open"}, {"open", "page a", "page b", "open"}},
        {{"page a"}, {}},
    };
    for (const Case& each : cases) {
        std::string steps;
        for (const std::string& step : each.steps) {
            steps += step + "; ";
        }
        SCOPED_TRACE(steps);
        EXPECT_EQ(shown_after(each.steps), each.shown);
    }
}

TEST(WindowHold, SaysWhetherTheWindowHasOpened) {
    WindowHold hold;
    EXPECT_FALSE(hold.window_opened());
    hold.open();
    EXPECT_TRUE(hold.window_opened());
}

}  // namespace
}  // namespace qel::backend
