// The main window for real: a loopback page served by node loads in it, and clicks on its
// links (made with xdotool, so they count as the user's) go to the recording default
// application or are refused, while the window keeps its page.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "../shell/test_support.h"
#include "../support/local_names.h"
#include "scenario.h"

namespace qel::window {
namespace {

using namespace qel::test;

// The web addresses of the test pages' links, which the window hands to the default application.
const bool LOCAL_NAMES = (resolve_to_loopback({"qel.ai", "outside.example"}), true);

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        m_record = install_recording_handler(m_root.path());
        m_server.emplace(PAGE_SERVER, m_root.path() / "requests.txt");
    }

    // Loads `path` from the page server in the main window and waits until it has loaded.
    void load(const shell::AppHandle& app, const std::string& path) {
        const std::string url = m_server->origin() + path;
        on_main(app, [&] { (void)app.window(MAIN_WINDOW_LABEL)->navigate(url); });
        ASSERT_TRUE(wait_until([&] {
            return on_main(app, [&] {
                shell::Window* window = app.window(MAIN_WINDOW_LABEL);
                return !window->is_loading() && window->url() == url;
            });
        })) << "did not load "
            << url;
    }

    std::string page_url(const shell::AppHandle& app) {
        return on_main(app, [&] { return app.window(MAIN_WINDOW_LABEL)->url(); });
    }

    // A real click at the given height in the window: the middle, where every test page has its
    // link, or in the upper or lower quarter, where a page with two links has them.
    static constexpr int MIDDLE = 300, UPPER = 150, LOWER = 500;
    void click(int y = MIDDLE) {
        const std::string window = window_of_process(getpid());
        ASSERT_FALSE(window.empty());
        command_output("xdotool mousemove --window " + window + " 400 " + std::to_string(y) +
                       " click 1");
    }

    std::size_t served(const std::string& path) {
        auto requests = m_server->requests();
        return std::count(requests.begin(), requests.end(), path);
    }

    bool opened(const std::string& url) {
        return wait_until([&] {
            auto lines = read_lines(m_record);
            return std::find(lines.begin(), lines.end(), url) != lines.end();
        });
    }

    // Every address the default application has been asked to open, once no recording
    // handler that was started is still writing.
    std::vector<std::string> all_opened() {
        EXPECT_TRUE(wait_until([&] { return !recording_handler_running(m_record); }));
        return read_lines(m_record);
    }

    TempDir m_root;
    fs::path m_record;
    std::optional<PageServer> m_server;
};

TEST_F(MainWindow, OpensOnTheSplashPageAndLoadsALoopbackPage) {
    int status = run_with_main_window([&](const shell::AppHandle& app) {
        EXPECT_TRUE(wait_until([&] {
            return on_main(app, [&] {
                shell::Window* window = app.window(MAIN_WINDOW_LABEL);
                return window != nullptr && !window->is_loading() && window->url() == SPLASH_URL;
            });
        }));
        // The title, the application's icon and the minimum inner size reach the display.
        const std::string window = window_of_process(getpid());
        EXPECT_EQ(command_output("xdotool getwindowname " + window), "QEL AI");
        EXPECT_NE(command_output("xprop -id " + window + " _NET_WM_ICON").find("Icon (32 x 32)"),
                  std::string::npos);
        EXPECT_NE(command_output("xprop -id " + window + " WM_NORMAL_HINTS")
                      .find("minimum size: 960 by 640"),
                  std::string::npos)
            << command_output("xprop -id " + window + " WM_NORMAL_HINTS");
        load(app, "/plain");
        EXPECT_EQ(served("/plain"), 1u);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(MainWindow, ShowsTheBackendPageAndTheStoppedSplashPage) {
    const std::string stopped = std::string(SPLASH_URL) + "#stopped";
    auto shows = [](const shell::AppHandle& app, const std::string& url) {
        return wait_until([&] {
            return on_main(app, [&] {
                shell::Window* window = app.window(MAIN_WINDOW_LABEL);
                return !window->is_loading() && window->url() == url;
            });
        });
    };
    int status = run_with_main_window([&](const shell::AppHandle& app) {
        ASSERT_TRUE(shows(app, std::string(SPLASH_URL)));
        // From the loading splash page only the fragment changes.
        show_stopped_page(app);
        EXPECT_TRUE(shows(app, stopped));

        const std::string backend = m_server->origin() + "/plain";
        show_backend_page(app, *Url::parse(backend));
        EXPECT_TRUE(shows(app, backend));
        EXPECT_EQ(served("/plain"), 1u);
        // From the backend's page the splash page comes back in its stopped form.
        show_stopped_page(app);
        EXPECT_TRUE(shows(app, stopped));
    });
    EXPECT_EQ(status, 0);
}

// A loopback port that refuses connections while the socket lives: bound, but not listening.
struct RefusingPort {
    RefusingPort() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    shell::UniqueFd socket;
    int port = 0;
};

TEST_F(MainWindow, ADocumentHasLoadedWithoutWhatItAsksForAndAFailedOneNever) {
    using shell::DocumentLoad;
    struct Case {
        std::string url;       // navigated to
        std::string document;  // the document then shown
        DocumentLoad load;
    };
    const std::string origin = m_server->origin();
    const RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    const Case cases[] = {
        {origin + "/status?code=500", origin + "/status?code=500", DocumentLoad::Failed},
        // A refused connection: the web view shows its own error page in its place.
        {"http://127.0.0.1:" + std::to_string(refusing.port) + "/", "about:blank",
         DocumentLoad::Failed},
        {origin + "/plain", origin + "/plain", DocumentLoad::Loaded},
    };
    int status = run_with_main_window([&](const shell::AppHandle& app) {
        auto document = [&] {
            return on_main(app, [&] { return app.window(MAIN_WINDOW_LABEL)->main_document(); });
        };
        EXPECT_TRUE(wait_until([&] {
            const shell::MainDocument shown = document();
            return shown.url == SPLASH_URL && shown.load == DocumentLoad::Loaded;
        }));
        // A page whose image, font and script are never answered has loaded, while the web view
        // goes on loading them.
        const std::string held = origin + "/held";
        on_main(app, [&] { (void)app.window(MAIN_WINDOW_LABEL)->navigate(held); });
        EXPECT_TRUE(wait_until([&] {
            const shell::MainDocument shown = document();
            return shown.url == held && shown.load == DocumentLoad::Loaded;
        }));
        for (const char* part : {"/held/image.png", "/held/font.woff2", "/held/script.js"}) {
            EXPECT_TRUE(wait_until([&] { return served(part) == 1; })) << part;
        }
        EXPECT_TRUE(on_main(app, [&] { return app.window(MAIN_WINDOW_LABEL)->is_loading(); }));
        EXPECT_EQ(document().load, DocumentLoad::Loaded);

        for (const Case& item : cases) {
            SCOPED_TRACE(item.url);
            on_main(app, [&] { (void)app.window(MAIN_WINDOW_LABEL)->navigate(item.url); });
            EXPECT_TRUE(wait_until([&] {
                const shell::MainDocument shown = document();
                return shown.url == item.document && shown.load != DocumentLoad::Loading;
            }));
            EXPECT_EQ(document().load, item.load);
        }
    });
    EXPECT_EQ(status, 0);
}

TEST_F(MainWindow, ClickedWebLinksOpenInTheDefaultApplicationAndThePageStays) {
    struct Link {
        std::string path, opened;
    };
    const Link links[] = {
        {"/page?href=https://qel.ai/clicked", "https://qel.ai/clicked"},
        {"/page?href=mailto:support@qel.ai", "mailto:support@qel.ai"},
        {"/page?href=https://qel.ai/blank&target=_blank", "https://qel.ai/blank"},
        {"/open?href=https://qel.ai/popup", "https://qel.ai/popup"},
    };
    int status = run_with_main_window([&](const shell::AppHandle& app) {
        for (const Link& link : links) {
            SCOPED_TRACE(link.path);
            load(app, link.path);
            click();
            EXPECT_TRUE(opened(link.opened));
            EXPECT_EQ(page_url(app), m_server->origin() + link.path);
            EXPECT_EQ(served(link.path), 1u) << "the page was loaded again";
        }
    });
    EXPECT_EQ(status, 0);
}

TEST_F(MainWindow, FileAndCustomSchemeLinksAreRefusedSilently) {
    const std::string refused[] = {
        "/page?href=file:///etc/hostname",
        "/page?href=qel-test:do-something",
        "/page?href=file:///etc/hostname&target=_blank",
    };
    int status = run_with_main_window([&](const shell::AppHandle& app) {
        std::vector<std::string> web_links;
        for (const std::string& link : refused) {
            SCOPED_TRACE(link);
            // Below the refused link, a web link. The window decides the clicks in the order
            // they were made: once the web address has reached the default application, the
            // refused click has been decided too, and it reached the page.
            const std::string after = "https://qel.ai/after/" + std::to_string(web_links.size());
            const std::string path = link + "&then=" + after;
            load(app, path);
            click(UPPER);
            click(LOWER);
            EXPECT_TRUE(opened(after));
            web_links.push_back(after);
            EXPECT_EQ(page_url(app), m_server->origin() + path);
        }
        EXPECT_EQ(read_lines(m_record), web_links);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(MainWindow, SubFramesOpenTheDefaultApplicationOnlyOnAClick) {
    // A backend page with an outside iframe and a sub-frame whose timer sets its location to an
    // outside address, under a sub-frame whose link fills the window.
    const std::string page =
        "/frames?src=https://outside.example/iframe-src"
        "&timer=https://outside.example/sub-frame-timer&link=https://qel.ai/sub-frame-link";
    int status = run_with_main_window([&](const shell::AppHandle& app) {
        load(app, page);
        ASSERT_TRUE(wait_until([&] { return served("/timer-fired") == 1; }))
            << "the sub-frame's timer did not fire";
        // By now both outside addresses have been asked for: the page finishes loading only
        // once its iframes' addresses are decided, and the timer sets the location before it
        // reports. The clicked link is the only address the default application may get.
        click();
        EXPECT_TRUE(opened("https://qel.ai/sub-frame-link"));
        EXPECT_EQ(all_opened(), std::vector<std::string>{"https://qel.ai/sub-frame-link"});
        EXPECT_EQ(page_url(app), m_server->origin() + page);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(MainWindow, ASubFrameRemovedAsItNavigatesCannotOpenTheDefaultApplication) {
    // An embedded widget from another loopback port sets its location to a web address and
    // asks the page to close it; the page removes its only sub-frame at once, so that by the
    // time the window looks, the page holds none.
    PageServer widgets(PAGE_SERVER, m_root.path() / "widget-requests.txt");
    const std::string port = widgets.origin().substr(widgets.origin().rfind(':') + 1);
    const std::string page = "/host?widget=" + port + "&href=https://outside.example/widget";
    int status = run_with_main_window([&](const shell::AppHandle& app) {
        load(app, page);
        ASSERT_TRUE(wait_until([&] { return served("/closed") == 1; }))
            << "the page did not remove the widget";
        EXPECT_EQ(page_url(app), m_server->origin() + page);
        // The next page, without sub-frames, hands its own timer's address over: the window
        // decides navigations in the order they come, so the widget's has been decided by then.
        const std::string next = "/timer?href=https://qel.ai/next-page";
        load(app, next);
        EXPECT_TRUE(opened("https://qel.ai/next-page"));
        EXPECT_EQ(all_opened(), std::vector<std::string>{"https://qel.ai/next-page"});
    });
    EXPECT_EQ(status, 0);
}

TEST_F(MainWindow, TheMainFrameHandsWebAddressesToTheDefaultApplicationWithoutAClick) {
    int status = run_with_main_window([&](const shell::AppHandle& app) {
        // The page's own timer, in a page without sub-frames.
        const std::string page = "/timer?href=https://qel.ai/main-frame-timer";
        load(app, page);
        EXPECT_TRUE(opened("https://qel.ai/main-frame-timer"));
        EXPECT_EQ(page_url(app), m_server->origin() + page);
        EXPECT_EQ(served(page), 1u) << "the page was loaded again";
        // The shell's own navigation, as for a backend that reports an outside address, also
        // from a page that holds a sub-frame.
        const std::string framed = "/frames?link=https://qel.ai/unclicked";
        load(app, framed);
        show_backend_page(app, *Url::parse("https://qel.ai/reported"));
        EXPECT_TRUE(opened("https://qel.ai/reported"));
        EXPECT_EQ(all_opened(), (std::vector<std::string>{"https://qel.ai/main-frame-timer",
                                                          "https://qel.ai/reported"}));
        EXPECT_EQ(page_url(app), m_server->origin() + framed);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qel::window
