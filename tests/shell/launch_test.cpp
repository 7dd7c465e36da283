// Launches of the real program, staged as a bundle with an idle stand-in backend: a second
// launch hands over and ends without starting a backend, also while another stalls midway,
// closing the window ends cleanly, a killed first instance leaves nothing behind, simultaneous
// launches agree on one first instance, other users are never handed over nor can take the
// rendezvous first, and start-up failures say why.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../window/scenario.h"
#include "shell/single_instance.h"
#include "test_support.h"
#include "window/main_window.h"

namespace qel::shell {
namespace {

using namespace qel::test;

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        // Readable by every user, for the launch as another user.
        chmod(m_root.path().c_str(), 0755);
        const fs::path app = m_bundle / "resources" / "app";
        fs::create_directories(app);
        fs::copy_file(QEL_EXECUTABLE, m_executable);
        fs::create_symlink(NODE_PROGRAM, m_bundle / "node");
        // The stand-in backend idles until it is told to quit or its input closes.
        write_file(app / "backend.mjs",
                   "process.stdin.on('data', (d) => { if (String(d).includes('quit')) "
                   "process.exit(0); });\nprocess.stdin.on('end', () => process.exit(0));\n",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        setenv("XDG_DATA_HOME", (m_root.path() / "data").c_str(), 1);
    }

    Process launch(std::vector<std::string> arguments = {}, std::vector<std::string> env = {}) {
        arguments.insert(arguments.begin(), m_executable.string());
        return Process(std::move(arguments), m_root.path() / "output.txt", std::move(env));
    }

    // Waits for a visible window of `process`; returns its id.
    std::string window_of(Process& process) {
        std::string window;
        wait_until([&] {
            window = window_of_process(process.pid());
            return !window.empty() || !process.running();
        });
        return window;
    }

    static std::size_t visible_main_windows() {
        const std::string found =
            command_output("xdotool search --onlyvisible --name '^QEL AI$' 2>/dev/null");
        return found.empty() ? 0 : std::count(found.begin(), found.end(), '\n') + 1;
    }

    TempDir m_root;
    fs::path m_bundle = m_root.path() / "qel-ai";
    fs::path m_executable = m_bundle / "qel-ai-desktop";
};

TEST_F(Launch, SecondLaunchHandsOverAndEndsWithoutAWindow) {
    Process first = launch();
    ASSERT_FALSE(window_of(first).empty()) << read_file(m_root.path() / "output.txt");

    Process second = launch({"model.glb", "https://qel.ai/somewhere"});
    EXPECT_TRUE(exited_with(second.wait(), 0));
    EXPECT_TRUE(first.running());
    EXPECT_EQ(visible_main_windows(), 1u);
}

// The backend starts as soon as a launch knows it is the first instance, never before: a launch
// that hands over starts none. This one comes from a copy of the program without the runtime
// beside it, which could start no backend (the launch would fail), and still hands over.
TEST_F(Launch, AHandingOverLaunchStartsNoBackend) {
    Process first = launch();
    ASSERT_FALSE(window_of(first).empty()) << read_file(m_root.path() / "output.txt");

    const fs::path copy = m_root.path() / "copy" / "qel-ai";
    fs::create_directories(copy);
    fs::copy_file(m_executable, copy / "qel-ai-desktop");
    Process second({(copy / "qel-ai-desktop").string(), "model.glb"}, m_root.path() / "output.txt");
    EXPECT_TRUE(exited_with(second.wait(), 0)) << read_file(m_root.path() / "output.txt");
    EXPECT_TRUE(first.running());
    EXPECT_EQ(visible_main_windows(), 1u);
}

// Closing the window as a user does ends the program with status 0 and without a GLib
// warning or critical on its standard error (a handler once outlived the web view it was
// connected to). The keys are pressed again until the program has ended: on a busy machine the
// window manager may not have focused the window yet.
TEST_F(Launch, ClosingTheWindowEndsWithoutWarnings) {
    for (const char* keys : {"alt+F4", "ctrl+w"}) {
        SCOPED_TRACE(keys);
        const fs::path output = m_root.path() / (std::string("close-") + keys + ".txt");
        Process first({m_executable.string()}, output);
        const std::string window = window_of(first);
        ASSERT_FALSE(window.empty()) << read_file(output);
        wait_until([&] {
            command_output("xdotool windowactivate --sync " + window + " 2>/dev/null" +
                           " && xdotool key " + keys);
            return first.wait(2s).has_value();
        });
        EXPECT_TRUE(exited_with(first.wait(), 0)) << read_file(output);
        const std::string text = read_file(output);
        for (const char* level : {"-WARNING **", "-CRITICAL **"}) {
            EXPECT_EQ(text.find(level), std::string::npos) << text;
        }
    }
}

// A connection that stalls midway through its handover holds up no later launch; the first
// instance cuts it off once its time is up, however its bytes trickle in.
TEST_F(Launch, ALaterLaunchIsServedWhileAnotherStallsMidway) {
    Process first = launch();
    ASSERT_FALSE(window_of(first).empty()) << read_file(m_root.path() / "output.txt");
    auto dir = rendezvous_dir("ai.qel.desktop");
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    StalledLaunch stalled(*dir / "ai.qel.desktop.socket");
    ASSERT_TRUE(stalled.connected());

    Process second = launch({"model.glb"});
    EXPECT_TRUE(exited_with(second.wait(), 0)) << read_file(m_root.path() / "output.txt");
    EXPECT_TRUE(first.running());
    EXPECT_EQ(visible_main_windows(), 1u);

    ASSERT_TRUE(wait_until([&] { return stalled.closed_after().has_value(); }));
    EXPECT_GE(*stalled.closed_after(), 5s);
}

TEST_F(Launch, NextLaunchIsFirstAtOnceAfterTheFirstIsKilled) {
    Process first = launch();
    ASSERT_FALSE(window_of(first).empty());
    first.signal(SIGKILL);
    first.wait();

    Process next = launch();
    EXPECT_FALSE(window_of(next).empty()) << read_file(m_root.path() / "output.txt");
    EXPECT_TRUE(next.running());
}

TEST_F(Launch, OfSimultaneousLaunchesExactlyOneIsFirst) {
    constexpr int LAUNCHES = 6;
    std::vector<Process> launches;
    for (int i = 0; i < LAUNCHES; ++i) {
        launches.push_back(launch());
    }
    int handed_over = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            handed_over = 0;
            for (Process& process : launches) {
                handed_over += exited_with(process.wait(0ms), 0) ? 1 : 0;
            }
            return handed_over == LAUNCHES - 1;
        },
        60s))
        << handed_over << " launches handed over";
    int running = 0;
    for (Process& process : launches) {
        if (process.running()) {
            ++running;
            EXPECT_FALSE(window_of(process).empty());
        }
    }
    EXPECT_EQ(running, 1);
    EXPECT_EQ(visible_main_windows(), 1u);
}

// This process is the first instance. Another user's launch runs as its own first instance
// (its window shows) or fails on the display; it never hands over. A launch of this user's
// afterwards does: once this instance has taken that one, it would have taken one from the
// other user before it, so the handovers it saw are the proof.
TEST_F(Launch, AnotherUsersLaunchIsNeverHandedOver) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to launch as another user";
    }
    std::vector<std::vector<std::string>> handovers;  // main thread
    auto guard = std::make_shared<SingleInstance>(
        [&handovers](const AppHandle&, const std::vector<std::string>& arguments,
                     const std::string&, const std::string&) { handovers.push_back(arguments); });
    int status = run_with_main_window(
        [&](const AppHandle& app) {
            Process other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                           m_executable.string(), "--another-user"},
                          m_root.path() / "other-output.txt", {"HOME=" + m_root.path().string()});
            wait_until([&] { return !other.running() || !window_of_process(other.pid()).empty(); });
            EXPECT_FALSE(exited_with(other.wait(0ms), 0))
                << read_file(m_root.path() / "other-output.txt");

            Process mine = launch({"--this-user"});
            EXPECT_TRUE(exited_with(mine.wait(), 0)) << read_file(m_root.path() / "output.txt");
            const auto seen = [&] { return on_main(app, [&] { return handovers; }); };
            EXPECT_TRUE(wait_until([&] { return !seen().empty(); }));
            const std::vector<std::string> mine_only{m_executable.string(), "--this-user"};
            EXPECT_EQ(seen(), std::vector<std::vector<std::string>>{mine_only});
        },
        {guard});
    EXPECT_EQ(status, 0);
}

// Without a private runtime folder the rendezvous is in the user's state folder, where no other
// user can make it first: what another user plants in the shared temporary folder (where the
// rendezvous once was) or wherever else it may does not keep the application from starting,
// also when the state folder is too deep for a socket address.
TEST_F(Launch, AnotherUserCannotTakeTheRendezvousFirst) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const fs::path temp = m_root.path() / "tmp", home = m_root.path() / "home";
    fs::create_directories(temp);
    fs::create_directories(home);
    chmod(temp.c_str(), 01777);
    const fs::path planted = temp / ("ai.qel.desktop-" + std::to_string(geteuid()));
    const std::string plant = "mkdir -m 0700 '" + planted.string() + "'; mkdir -p '" +
                              (home / ".local" / "state" / "ai.qel.desktop").string() + "'";
    Process other(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "sh", "-c", plant});
    other.wait();
    struct stat info{};
    ASSERT_EQ(lstat(planted.c_str(), &info), 0);
    ASSERT_EQ(info.st_uid, 65534u);

    struct Case {
        const char* name;
        std::vector<std::string> env;
    };
    const std::vector<std::string> no_runtime = {"XDG_RUNTIME_DIR", "TMPDIR=" + temp.string(),
                                                 "HOME=" + home.string()};
    const Case cases[] = {
        {"state folder in the home folder", {"XDG_STATE_HOME"}},
        {"state folder too deep for a socket address",
         {"XDG_STATE_HOME=" + (m_root.path() / std::string(100, 's')).string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = no_runtime;
        env.insert(env.end(), c.env.begin(), c.env.end());
        Process first = launch({}, env);
        ASSERT_FALSE(window_of(first).empty()) << read_file(m_root.path() / "output.txt");
        Process second = launch({"model.glb"}, env);
        EXPECT_TRUE(exited_with(second.wait(), 0));
        EXPECT_TRUE(first.running());
        EXPECT_EQ(visible_main_windows(), 1u);
        first.signal(SIGTERM);
        EXPECT_TRUE(exited_with(first.wait(), 0));
    }
}

TEST_F(Launch, StartUpFailuresSayWhyAndLeaveNoWindow) {
    // No private runtime folder, and a state folder that others may write to.
    const fs::path shared = m_root.path() / "shared", state = m_root.path() / "state";
    fs::create_directories(shared);
    fs::create_directories(state / "ai.qel.desktop");
    chmod(shared.c_str(), 0777);
    chmod((state / "ai.qel.desktop").c_str(), 0777);
    struct Failure {
        const char* name;
        std::vector<std::string> env;
        std::string reason;
    };
    const Failure failures[] = {
        {"no private folder for the guard",
         {"XDG_RUNTIME_DIR=" + shared.string(), "XDG_STATE_HOME=" + state.string()},
         "single-instance guard: "},
        {"no display", {"DISPLAY"}, "cannot open the display"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        fs::remove(m_root.path() / "output.txt");
        Process process = launch({}, failure.env);
        auto status = process.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
        // The reason is the last line; the backend, started before the display was opened, has
        // been stopped before it.
        const std::string output = read_file(m_root.path() / "output.txt");
        const std::size_t last_line = output.rfind('\n', output.size() - 2) + 1;
        EXPECT_EQ(output.find("QEL AI couldn't start: ", last_line), last_line) << output;
        EXPECT_NE(output.find(failure.reason), std::string::npos) << output;
        EXPECT_EQ(visible_main_windows(), 0u);
    }
}

// This process is the first instance, showing a loopback page; the real program launched
// again hands over to it.
TEST_F(Launch, MinimisedFirstWindowIsRestoredAndFocusedWithoutReload) {
    PageServer server(PAGE_SERVER, m_root.path() / "requests.txt");
    auto guard = std::make_shared<SingleInstance>(
        [](const AppHandle& app, const std::vector<std::string>&, const std::string&,
           const std::string& token) { window::focus_main_window(app, token); });
    int status = run_with_main_window(
        [&](const AppHandle& app) {
            const std::string url = server.origin() + "/plain";
            on_main(app, [&] { (void)app.window("main")->navigate(url); });
            ASSERT_TRUE(wait_until([&] {
                return on_main(app, [&] {
                    return !app.window("main")->is_loading() && app.window("main")->url() == url;
                });
            }));
            const std::string window = window_of_process(getpid());
            command_output("xdotool windowminimize --sync " + window);
            ASSERT_TRUE(wait_until([&] {
                return window_state(window).find("_NET_WM_STATE_HIDDEN") != std::string::npos;
            })) << window_state(window);

            Process second = launch({"--ignored", "file.glb"});
            EXPECT_TRUE(exited_with(second.wait(), 0));
            EXPECT_TRUE(wait_until([&] {
                return window_state(window).find("_NET_WM_STATE_HIDDEN") == std::string::npos &&
                       active_window() == window;
            })) << window_state(window);
            EXPECT_EQ(on_main(app, [&] { return app.window("main")->url(); }), url);
            EXPECT_EQ(server.requests(), std::vector<std::string>{"/plain"});
        },
        {guard});
    EXPECT_EQ(status, 0);
}

// A launch while this first instance is ending (its exit event is being handled) does not
// hand over to the window that is about to go: it becomes the first instance itself.
TEST_F(Launch, ALaunchWhileTheFirstInstanceEndsBecomesTheFirstInstance) {
    auto guard = std::make_shared<SingleInstance>(nullptr);
    std::optional<Process> next;
    std::string next_window;
    int status = run_with_main_window([](const AppHandle&) {}, {guard},
                                      [&](const AppHandle&, const RunEvent& event) {
                                          if (event.kind == RunEventKind::Exit) {
                                              next.emplace(launch());
                                              next_window = window_of(*next);
                                          }
                                      });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next_window.empty()) << read_file(m_root.path() / "output.txt");
    EXPECT_TRUE(next->running());
}

}  // namespace
}  // namespace qel::shell
