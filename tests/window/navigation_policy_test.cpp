// The main window's navigation decision on one table of addresses, with the system opener
// handing web and mail addresses to a recording handler installed as the user's default; and
// the rule that keeps sub-frames from the default applications, on its own.

#include <algorithm>

#include <gtest/gtest.h>

#include "../shell/test_support.h"
#include "config/app_context.h"
#include "shell/opener.h"
#include "window/navigation_policy.h"

namespace qel::window {
namespace {

using namespace qel::test;

struct Case {
    const char* url;
    bool allowed;
    const char* opened;  // what the default application receives, or nullptr
};

const Case CASES[] = {
    // Loopback and local pages stay, whatever the port, path or query.
    {"http://127.0.0.1:8080/app/index.html?x=1#top", true, nullptr},
    {"http://localhost/", true, nullptr},
    {"https://localhost:3000/path", true, nullptr},
    {"http://qel.localhost/", true, nullptr},
    {"HTTP://LOCALHOST:9000/", true, nullptr},
    // The application's pages, and pages the window makes itself.
    {"qel://localhost/index.html", true, nullptr},
    {"qel://localhost/index.html#stopped", true, nullptr},
    {"about:blank", true, nullptr},
    {"data:text/html,<p>hi</p>", true, nullptr},
    {"blob:http://127.0.0.1:8080/0b1c7d", true, nullptr},
    // What the parser makes of tricky hosts decides, not how the text looks.
    {"http://evil.example@127.0.0.1/", true, nullptr},
    {"http://0x7f.1/", true, nullptr},
    {"http://2130706433:8080/", true, nullptr},
    {"http://%6C%6F%63alhost/", true, nullptr},
    {"http://loc\talhost/", true, nullptr},
    {"http://local\nhost:1/", true, nullptr},
    {"http://127.0.0.1@evil.example/", false, "http://127.0.0.1@evil.example/"},
    {"http://localhost./", false, "http://localhost./"},
    {"https://localhost.evil.example/", false, "https://localhost.evil.example/"},
    {"http://[::1]:8080/", false, "http://[::1]:8080/"},
    {"http://127.0.0.2/", false, "http://127.0.0.2/"},
    {"https://exa\tmple.com/a b", false, "https://example.com/a%20b"},
    // Web and mail addresses go to the default applications.
    {"https://qel.ai/pricing?plan=pro", false, "https://qel.ai/pricing?plan=pro"},
    {"HTTPS://QEL.AI/Docs", false, "https://qel.ai/Docs"},
    {"mailto:support@qel.ai?subject=Hello", false, "mailto:support@qel.ai?subject=Hello"},
    // Everything else is refused without a word.
    {"file:///etc/passwd", false, nullptr},
    {"ftp://example.com/file", false, nullptr},
    {"qel-custom:do-something", false, nullptr},
    {"javascript:alert(1)", false, nullptr},
    {"ws://localhost/socket", false, nullptr},
    {"not a url", false, nullptr},
    {"", false, nullptr},
};

TEST(NavigationFrameRule, ASubFrameReachesTheDefaultApplicationsOnlyByAGesture) {
    using enum NavigationDecision;
    using Frame = shell::NavigationFrame;
    struct Row {
        NavigationDecision by_address;
        Frame frame;
        bool user_gesture;
        std::optional<NavigationDecision> expected;
    };
    const Row rows[] = {
        // The main frame keeps the address's decision, with or without a gesture.
        {OpenExternally, Frame::Main, false, OpenExternally},
        {OpenExternally, Frame::Main, true, OpenExternally},
        // What may be a sub-frame opens only on a gesture and is refused silently otherwise.
        {OpenExternally, Frame::MaybeSub, true, OpenExternally},
        {OpenExternally, Frame::MaybeSub, false, Refuse},
        // The frame has to be found out only when no gesture decides.
        {OpenExternally, Frame::Unknown, true, OpenExternally},
        {OpenExternally, Frame::Unknown, false, std::nullopt},
        // What loads, loads in any frame; what is refused is refused in every frame.
        {Allow, Frame::MaybeSub, false, Allow},
        {Allow, Frame::Unknown, false, Allow},
        {Refuse, Frame::Main, true, Refuse},
        {Refuse, Frame::Unknown, false, Refuse},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(decide_for_frame(rows[i].by_address, rows[i].frame, rows[i].user_gesture),
                  rows[i].expected);
    }
}

TEST(NavigationPolicy, DecidesEachAddressAndHandsWebAndMailToTheDefaultApplication) {
    TempDir root;
    const fs::path record = install_recording_handler(root.path());
    static char program[] = "qel-test";
    static char* argv[] = {program, nullptr};
    auto app = shell::Builder(config::app_context())
                   .facility(std::make_shared<shell::Opener>())
                   .build(1, argv);
    ASSERT_TRUE(app.has_value()) << app.error().message;
    const shell::AppHandle handle = app->handle();

    std::size_t expected_opened = 0;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(decide_navigation(handle, c.url), c.allowed);
        if (c.opened != nullptr) {
            ++expected_opened;
            EXPECT_TRUE(wait_until([&] {
                auto lines = read_lines(record);
                return std::find(lines.begin(), lines.end(), c.opened) != lines.end();
            })) << "the default application did not get "
                << c.opened;
        }
    }
    // Nothing else was opened. Rather than for a fixed time, this waits for a last web address
    // handed over after all of them: a handler started before it has had at least as long.
    const std::string last = "https://qel.ai/last";
    EXPECT_FALSE(decide_navigation(handle, last));
    EXPECT_TRUE(wait_until([&] {
        auto lines = read_lines(record);
        return std::find(lines.begin(), lines.end(), last) != lines.end();
    }));
    EXPECT_EQ(read_lines(record).size(), expected_opened + 1);
}

TEST(NavigationPolicy, NewWindowRequestsOpenOnlyClickedWebAndMailAddresses) {
    TempDir root;
    const fs::path record = install_recording_handler(root.path());
    static char program[] = "qel-test";
    static char* argv[] = {program, nullptr};
    auto app = shell::Builder(config::app_context())
                   .facility(std::make_shared<shell::Opener>())
                   .build(1, argv);
    ASSERT_TRUE(app.has_value()) << app.error().message;

    on_new_window_request(app->handle(), "https://qel.ai/no-click", false);
    on_new_window_request(app->handle(), "http://127.0.0.1:8080/local", true);
    on_new_window_request(app->handle(), "file:///etc/passwd", true);
    on_new_window_request(app->handle(), "https://qel.ai/clicked", true);
    // The clicked address is handed over last: a handler started before it has had at least as
    // long to record its address.
    EXPECT_TRUE(wait_until([&] {
        auto lines = read_lines(record);
        return std::find(lines.begin(), lines.end(), "https://qel.ai/clicked") != lines.end();
    }));
    EXPECT_EQ(read_lines(record), std::vector<std::string>{"https://qel.ai/clicked"});
}

}  // namespace
}  // namespace qel::window
