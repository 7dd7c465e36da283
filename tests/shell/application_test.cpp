// The window shell's application core on a real display: facilities in order, state records,
// posted work in posting order, windows by label, the run events and the ways to end.

#include <atomic>
#include <csignal>
#include <mutex>

#include <gtest/gtest.h>

#include "../window/scenario.h"
#include "test_support.h"

namespace qel::shell {
namespace {

using namespace qel::test;

// A facility that records its start and end in a shared log, and may fail to start.
class LoggingFacility : public Facility {
public:
    // The log is held by reference, so it has to outlive the facility; the tests declare it before
    // the application for that reason.
    LoggingFacility(std::string name, std::vector<std::string>& log, bool fails = false)
        : m_name(std::move(name)), m_log(log), m_fails(fails) {}
    std::string_view name() const override { return m_name; }
    std::expected<void, Error> initialise(const AppHandle&) override {
        // Written before the failure is decided, so a facility that fails to start still shows its
        // attempt in the log.
        m_log.push_back("initialise " + m_name);
        if (m_fails) {
            return std::unexpected(Error(m_name + " is broken"));
        }
        return {};
    }
    void shutdown() override { m_log.push_back("shutdown " + m_name); }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
    bool m_fails;
};

// A writable array, because argv takes `char*` and a string literal does not convert to that in
// C++.
char program[] = "qel-test";
// The null pointer closes the list, as argv[argc] must be null; the tests pass an argc of 1.
char* argv[] = {program, nullptr};

const char* event_name(RunEventKind kind) {
    switch (kind) {
        case RunEventKind::Ready:
            return "ready";
        case RunEventKind::ExitRequested:
            return "exit requested";
        case RunEventKind::Exit:
            return "exit";
        case RunEventKind::WindowEvent:
            return "window event";
    }
    return "?";
}

TEST(Application, AFailingFacilityFailsTheBuildAndTheStartedOnesShutDown) {
    std::vector<std::string> log;
    auto app = Builder(config::app_context())
                   .facility(std::make_shared<LoggingFacility>("one", log))
                   .facility(std::make_shared<LoggingFacility>("two", log, true))
                   .facility(std::make_shared<LoggingFacility>("three", log))
                   .build(1, argv);
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().message, "two is broken");
    // "three" is never started and "two" gets no shutdown, as its start failed. Only "one" is
    // undone, and that has happened by the time build returns.
    EXPECT_EQ(log, (std::vector<std::string>{"initialise one", "initialise two", "shutdown one"}));
}

struct Record {
    int value = 0;
};

TEST(Application, RunsSetupThenDeliversEveryEventAndEndsWithTheExitPath) {
    std::vector<std::string> log;
    auto record = std::make_shared<Record>();
    record->value = 42;
    auto app = Builder(config::app_context())
                   .facility(std::make_shared<LoggingFacility>("one", log))
                   .facility(std::make_shared<LoggingFacility>("two", log))
                   .manage(record)
                   .setup([&](const AppHandle& handle) -> std::expected<void, Error> {
                       log.push_back("setup");
                       // Two facilities share this type, and the lookup by type gives the one
                       // registered first. A type that was not registered gives null, as the next
                       // line checks.
                       EXPECT_EQ(handle.facility<LoggingFacility>()->name(), "one");
                       EXPECT_EQ(handle.facility<Opener>(), nullptr);
                       return {};
                   })
                   .build(1, argv);
    ASSERT_TRUE(app.has_value()) << app.error().message;
    // Declared outside the handler because a jthread joins when destroyed: as a local of the
    // handler it would make the handler wait for it.
    std::jthread worker;
    int status = app->run([&](const AppHandle& handle, const RunEvent& event) {
        log.push_back(std::string(event_name(event.kind)) + " " + std::to_string(event.exit_code));
        if (event.kind == RunEventKind::Ready) {
            // State records are found from any thread; exit is requested from one.
            worker = std::jthread([handle] {
                EXPECT_EQ(handle.state<Record>().value, 42);
                // The code given here passes through both exit events and becomes the return value
                // of run.
                handle.exit(3);
            });
        }
    });
    EXPECT_EQ(status, 3);
    // Facilities shut down in the reverse of their starting order, and only after the handler has
    // seen the exit event. Setup comes after both have started.
    EXPECT_EQ(log, (std::vector<std::string>{"initialise one", "initialise two", "setup", "ready 0",
                                             "exit requested 3", "exit 3", "shutdown two",
                                             "shutdown one"}));
}

TEST(Application, AFailingSetupEndsWithoutRunning) {
    bool ran = false;
    auto app = Builder(config::app_context())
                   .setup([](const AppHandle&) -> std::expected<void, Error> {
                       return std::unexpected(Error("no backend"));
                   })
                   .build(1, argv);
    // The build succeeds although setup is bound to fail; the error comes out only in run, as a
    // non-zero status and a message on stderr, with no event delivered.
    ASSERT_TRUE(app.has_value());
    testing::internal::CaptureStderr();
    int status = app->run([&](const AppHandle&, const RunEvent&) { ran = true; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0);
    EXPECT_FALSE(ran);
    EXPECT_NE(err.find("no backend"), std::string::npos) << err;
}

TEST(Application, PostedWorkRunsOnTheMainThreadInPostingOrder) {
    constexpr int THREADS = 4, POSTS = 2000;
    std::vector<int> ran;
    std::thread::id main_thread = std::this_thread::get_id();
    int status = run_with_main_window([&](const AppHandle& app) {
        // One lock covers both taking a ticket and posting it. Without it, a thread holding ticket
        // 5 could be overtaken by the one with ticket 6 before it posts, and the order check would
        // fail on a queue that works.
        std::mutex posting;
        int next = 0;
        std::vector<std::jthread> posters;
        for (int t = 0; t < THREADS; ++t) {
            posters.emplace_back([&] {
                for (int i = 0; i < POSTS; ++i) {
                    std::lock_guard lock(posting);
                    const int ticket = next++;
                    // The ticket is copied because it is gone once the loop moves on, while `ran`
                    // is shared by reference. It needs no lock, since the posted work runs on one
                    // thread.
                    app.dispatch([&ran, ticket, main_thread] {
                        EXPECT_EQ(std::this_thread::get_id(), main_thread);
                        ran.push_back(ticket);
                    });
                }
            });
        }
        // Destroying the threads joins them, so all 8000 pieces of work have been posted before
        // the empty one below is handed over.
        posters.clear();
        on_main(app, [] {});
    });
    EXPECT_EQ(status, 0);
    // Has to stop the test on a mismatch, as the loop below indexes up to this size.
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(THREADS * POSTS));
    for (int i = 0; i < THREADS * POSTS; ++i) {
        ASSERT_EQ(ran[i], i);
    }
}

TEST(Application, WindowsAreFoundByLabelAndLabelsAreUnique) {
    int status = run_with_main_window([&](const AppHandle& app) {
        on_main(app, [&] {
            ASSERT_NE(app.window("main"), nullptr);
            EXPECT_EQ(app.window("main")->label(), "main");
            EXPECT_EQ(app.window("other"), nullptr);
            WindowOptions again;
            again.label = "main";
            again.url = "about:blank";
            // The options are otherwise fit to open a window, so the label already in use is the
            // reason for the refusal, which comes as an error value.
            EXPECT_FALSE(app.create_window(again).has_value());
        });
    });
    EXPECT_EQ(status, 0);
}

// Real key presses in this process's window, after the window manager has focused it. On a busy
// machine the window may not be mapped yet, or a closing window of an earlier case may still be
// found first; so the keys are pressed again until the application has ended.
void press_in_window(const std::string& keys, const std::atomic<bool>& ended) {
    wait_until(
        [&] {
            // Looked up again on each attempt, because the window found last time may have been
            // one that was closing.
            const std::string window = window_of_process(getpid());
            if (!window.empty()) {
                // The keys are sent only if the activation succeeded; otherwise they could land in
                // whatever window has the focus.
                command_output("xdotool windowactivate --sync " + window + " 2>/dev/null" +
                               " && xdotool key " + keys);
            }
            // Gives the application two seconds to end before the keys are pressed again, and
            // stops the retries as soon as it has.
            return wait_until([&] { return ended.load(); }, 2s);
        },
        60s);
}

// Each way of ending the application runs the ordinary exit path: the handler sees the exit
// event, then the facilities shut down.
TEST(Application, KeysSignalsAndClosingTheWindowEndThroughTheExitPath) {
    struct Way {
        const char* name;
        // The flag tells the key presses when to stop. The signal cases ignore it, since they
        // raise their signal once.
        std::function<void(const std::atomic<bool>& ended)> end;
    };
    const Way ways[] = {
        {"Ctrl+Q", [](const std::atomic<bool>& ended) { press_in_window("ctrl+q", ended); }},
        {"Ctrl+W", [](const std::atomic<bool>& ended) { press_in_window("ctrl+w", ended); }},
        // The window manager's close (Alt+F4 in openbox) asks the window to close.
        {"closing the window",
         [](const std::atomic<bool>& ended) { press_in_window("alt+F4", ended); }},
        {"SIGTERM", [](const std::atomic<bool>&) { std::raise(SIGTERM); }},
        {"SIGINT", [](const std::atomic<bool>&) { std::raise(SIGINT); }},
        {"SIGHUP", [](const std::atomic<bool>&) { std::raise(SIGHUP); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        std::vector<std::string> log;
        auto facility = std::make_shared<LoggingFacility>("guard", log);
        std::atomic<bool> ended{false};
        // Declared after `ended` and so destroyed before it: the join finishes while the flag that
        // the thread reads still exists.
        std::jthread ender;
        auto app = Builder(config::app_context())
                       .facility(facility)
                       .setup([](const AppHandle& handle) -> std::expected<void, Error> {
                           WindowOptions options;
                           options.label = "main";
                           options.url = "about:blank";
                           auto window = handle.create_window(options);
                           if (!window) {
                               return std::unexpected(window.error());
                           }
                           return {};
                       })
                       .build(1, argv);
        ASSERT_TRUE(app.has_value());
        int status = app->run([&](const AppHandle&, const RunEvent& event) {
            if (event.kind == RunEventKind::Ready) {
                // The wait and the key presses run on a thread of their own, because doing them in
                // the handler would hold up the event loop that has to process the keys.
                ender = std::jthread([&way, &ended] {
                    // Signals too are held back until the window can be found, so each way ends an
                    // application that is fully up.
                    wait_until([] { return !window_of_process(getpid()).empty(); });
                    way.end(ended);
                });
            }
            if (event.kind == RunEventKind::Exit) {
                // Set from the handler and read by the thread that presses keys, hence the atomic.
                ended = true;
                log.push_back("exit");
            }
        });
        // Status 0 holds for the signals as well: they are turned into an ordinary exit instead of
        // killing the process.
        EXPECT_EQ(status, 0);
        EXPECT_EQ(log, (std::vector<std::string>{"initialise guard", "exit", "shutdown guard"}));
        EXPECT_TRUE(window_of_process(getpid()).empty());
    }
}

}  // namespace
}  // namespace qel::shell
