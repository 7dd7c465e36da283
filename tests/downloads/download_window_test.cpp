// Downloads through a real window: a web view under a private display saves what a local web
// server offers into the XDG downloads folder of a temporary home, and each saved file is shown
// by a stand-in file manager on the private session bus. Run under with-display.sh.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/remove_tree.h"
#include "config/app_context.h"
#include "shell/application.h"
#include "shell/opener.h"
#include "shell/os/posix_fd.h"
#include "window/download_handler.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A helper process whose standard input and output are pipes to the test. Closing its input
// asks it to end; the destructor then waits for it.
class Helper {
public:
    explicit Helper(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe(in) != 0) {
            return;
        }
        qel::shell::UniqueFd in_read(in[0]), in_write(in[1]);
        if (pipe(out) != 0) {
            return;
        }
        qel::shell::UniqueFd out_read(out[0]), out_write(out[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        m_input = std::move(in_write);
        m_output.reset(fdopen(out_read.release(), "r"));
    }
    ~Helper() {
        m_input.reset();
        if (m_pid > 0) {
            // A helper that ignores its closed input is ended after a short while.
            for (int i = 0; i < 50; ++i) {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            if (m_pid > 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
    }
    // The next line the helper prints, without its newline; empty at its end.
    std::string read_line() {
        char buffer[512];
        if (!m_output || std::fgets(buffer, sizeof buffer, m_output.get()) == nullptr) {
            return {};
        }
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        return line;
    }

private:
    struct Fclose {
        void operator()(FILE* file) const { std::fclose(file); }
    };

    pid_t m_pid = -1;
    qel::shell::UniqueFd m_input;
    std::unique_ptr<FILE, Fclose> m_output;  // the read end of the helper's output
};

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One step of the run: the download it starts, and how: real input to the window (a command
// line of xdotool calls that presses the page's own button, given the keyboard focus by the
// window first), or a navigation of the window to the download's URL.
struct Step {
    std::string url;
    std::string input;               // empty: navigate to `url`
    std::function<void()> before{};  // prepares the downloads folder for this step
};

// The window, found by its title once the window manager shows it, and made active.
constexpr const char* FIND_WINDOW =
    "xdotool search --sync --onlyvisible --name '^QEL download test$' windowactivate --sync";

// Walks through the steps on the main thread: each starts when the previous download has ended.
class Driver {
public:
    Driver(std::string page, std::vector<Step> steps)
        : m_page(std::move(page)), m_steps(std::move(steps)) {}

    const std::string& page() const { return m_page; }

    // Main thread. Starts the current step, or ends the run after the last one.
    void start_next(const qel::shell::AppHandle& app) {
        if (m_next == m_steps.size()) {
            app.exit(0);
            return;
        }
        const Step& step = m_steps[m_next];
        if (step.before) {
            step.before();
        }
        auto* window = app.window("main");
        if (window == nullptr) {
            ADD_FAILURE() << "the window is gone";
            app.exit(1);
            return;
        }
        if (step.input.empty()) {
            (void)window->navigate(step.url);
            return;
        }
        // The keys must reach the page. A click into the page would give it the focus too, but
        // the web view may pass a key on before mouse events queued ahead of it, so that no
        // pause between click and key is ever long enough on a busy machine.
        (void)window->set_focus();
        std::thread([command = step.input] {
            if (const int status = std::system(command.c_str()); status != 0) {
                ADD_FAILURE() << "input failed (" << status << "): " << command;
            }
        }).detach();
    }

    // Main thread. A download event, after the handler under test has seen it.
    void on_event(const qel::shell::AppHandle& app, const qel::shell::DownloadEvent& event) {
        const bool finished = event.kind == qel::shell::DownloadEventKind::Finished;
        std::fprintf(stderr, "download %s %s -> %s%s\n", finished ? "finished" : "requested",
                     event.url.c_str(), event.path ? event.path->c_str() : "(none)",
                     finished ? (event.success ? " (ok)" : " (failed)") : "");
        if (!finished || m_next == m_steps.size() || event.url != m_steps[m_next].url) {
            return;
        }
        ++m_next;
        app.dispatch([this, app] { start_next(app); });
    }

    // Main thread. Starts the first step once the first page has loaded.
    void when_page_loaded(const qel::shell::AppHandle& app) {
        auto* window = app.window("main");
        if (window != nullptr && window->url() == m_page && !window->is_loading()) {
            start_next(app);
            return;
        }
        std::thread([this, app] {
            std::this_thread::sleep_for(50ms);
            app.dispatch([this, app] { when_page_loaded(app); });
        }).detach();
    }

    std::size_t steps_done() const { return m_next; }

private:
    std::string m_page;
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
};

// Ends the application with status 1 unless cancelled within `limit`.
class Watchdog {
public:
    Watchdog(qel::shell::AppHandle app, std::chrono::seconds limit)
        : m_thread([this, app, limit](std::stop_token stop) {
              std::unique_lock lock(m_mutex);
              if (!m_wake.wait_for(lock, stop, limit, [] { return false; })) {
                  if (!stop.stop_requested()) {
                      ADD_FAILURE() << "the downloads did not finish in time";
                      app.exit(1);
                  }
              }
          }) {}

private:
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::jthread m_thread;
};

TEST(DownloadWindow, SavesIntoTheDownloadsFolderAndRevealsWhatFinished) {
    // A temporary home whose XDG downloads folder is not ~/Downloads, and does not exist yet.
    std::string pattern = (fs::temp_directory_path() / "qel-dl-home-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path home = pattern;
    // Removed however the test ends; the web view's processes may still be writing in it.
    struct Removal {
        fs::path path;
        ~Removal() { qel::test::remove_tree(path); }
    } removal{home};
    const fs::path downloads = home / "Fetched files";
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);

    const fs::path record = home / "shown.txt";
    Helper file_manager({FILE_MANAGER_STAND_IN, record.string()});
    ASSERT_EQ(file_manager.read_line(), "ready");
    // The demo backend's page offers model.glb behind its first button; the download server
    // offers the awkward names.
    Helper demo({DEMO_NODE, DEMO_BACKEND});
    const std::string demo_ready = demo.read_line();
    ASSERT_TRUE(demo_ready.starts_with("QEL_READY ")) << demo_ready;
    const std::string demo_page = demo_ready.substr(10);
    Helper server({NODE_PROGRAM, DOWNLOAD_SERVER});
    const std::string ready = server.read_line();
    ASSERT_TRUE(ready.starts_with("port ")) << ready;
    const std::string base = "http://127.0.0.1:" + ready.substr(5);

    // The first press: in the page, which has the keyboard focus and no focused element, Tab
    // reaches the download button (the first control shown) and Return presses it. The
    // second: Return again. Keys reach the page in the order they were pressed. (A key
    // chained after the window search would go to that window as a synthetic event, which the
    // window ignores: the keys are a call of their own.)
    const std::string first_press = std::string(FIND_WINDOW) + " && xdotool key Tab Return";
    Driver driver(demo_page, {
                                 {demo_page + "model.glb", first_press},
                                 {demo_page + "model.glb", "xdotool key Return"},
                                 {base + "/evil", ""},
                                 {base + "/bad-bytes", ""},
                                 {base + "/broken", ""},
                                 {base + "/linked.glb", "",
                                  [&] {
                                      // A link that leads nowhere holds the name.
                                      fs::create_symlink(home / "nowhere.glb",
                                                         downloads / "linked.glb");
                                  }},
                                 {base + "/?nameless", ""},
                             });

    qel::shell::Builder builder(qel::config::app_context());
    builder.facility(std::make_shared<qel::shell::Opener>());
    builder.setup([&](const qel::shell::AppHandle& app) -> std::expected<void, qel::Error> {
        qel::shell::WindowOptions options;
        options.label = "main";
        options.title = "QEL download test";
        options.url = driver.page();
        options.on_navigation = [](const qel::shell::AppHandle&,
                                   const qel::shell::NavigationRequest&) -> std::optional<bool> {
            return true;
        };
        options.on_download = [&](const qel::shell::AppHandle& app,
                                  qel::shell::DownloadEvent& event) {
            if (event.kind == qel::shell::DownloadEventKind::Finished && !event.success &&
                event.path) {
                // The web view removes what a failed download wrote, and a missing file cannot
                // be revealed anyway; a marker file in its place makes a wrongful reveal visible.
                EXPECT_FALSE(fs::exists(fs::symlink_status(*event.path))) << *event.path;
                std::ofstream(*event.path) << "marker";
            }
            const bool go_on = qel::window::on_download_event(app, event);
            EXPECT_TRUE(go_on);
            driver.on_event(app, event);
            return go_on;
        };
        auto window = app.create_window(std::move(options));
        if (!window) {
            return std::unexpected(window.error());
        }
        driver.when_page_loaded(app);
        return {};
    });
    char program[] = "download_window_test";
    char* argv[] = {program, nullptr};
    auto app = builder.build(1, argv);
    ASSERT_TRUE(app) << app.error().message;
    int status = -1;
    {
        // Below the test's own time limit, so that a run that stalls says where it stood.
        Watchdog watchdog(app->handle(), 180s);
        status = app->run([](const qel::shell::AppHandle&, const qel::shell::RunEvent&) {});
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(driver.steps_done(), 7u);

    // Every file landed in the downloads folder under its own name (broken.glb is the test's
    // marker), and the link that held "linked.glb" is still there.
    const std::string bad_name = "bad\uFFFD\uFFFDname.glb";
    const std::set<std::string> expected = {"model.glb",      "model (2).glb", "evil.glb",
                                            bad_name,         "broken.glb",    "linked.glb",
                                            "linked (2).glb", "qel-rig.glb"};
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        found.insert(entry.path().filename().string());
    }
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(downloads / "linked.glb")));
    for (const auto& name : expected) {
        if (name != "linked.glb" && name != "broken.glb" && fs::exists(downloads / name)) {
            EXPECT_EQ(read_file(downloads / name).substr(0, 4), "glTF") << name;
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.path().filename() == "evil.glb") {
            EXPECT_EQ(entry.path().parent_path(), downloads);
        }
    }

    // The file manager was asked to show each saved file, in order, and never the failed one.
    const std::vector<std::string> saved_in_order = {"model.glb", "model (2).glb",  "evil.glb",
                                                     bad_name,    "linked (2).glb", "qel-rig.glb"};
    std::vector<std::string> wanted;
    for (const auto& name : saved_in_order) {
        wanted.push_back("ShowItems " + fs::weakly_canonical(downloads / name).string());
    }
    // The file manager's calls are not awaited by the window: wait for the lines to arrive.
    std::vector<std::string> shown;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((shown = lines_of(record)).size() < wanted.size() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(shown, wanted);
}

}  // namespace
