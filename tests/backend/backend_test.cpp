// Launch, log, quit and the watcher, with real node backends in a staged folder layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/remove_tree.h"
#include "backend/backend.h"
#include "backend/backend_log.h"
#include "backend/watcher.h"
#include "shell/os/posix_fd.h"

namespace qel::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The backend is launched through the child-process facility, as the application does.
shell::ChildProcessFacility s_processes;

// Binary mode keeps NUL and CR bytes intact for the raw comparisons. A file that cannot be opened
// reads as an empty string, so an absent log shows up as a failed comparison and not as an
// exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The permission bits of `path` in octal, as "700".
std::string mode_of(const fs::path& path) {
    // Eight bytes are enough: the widest value, the "unknown" permissions of a path that does not
    // exist, prints as the six digits 177777. A set-id or sticky bit would add a fourth digit, so
    // comparing with "700" checks those bits too.
    char text[8];
    std::snprintf(text, sizeof(text), "%o", static_cast<unsigned>(fs::status(path).permissions()));
    return text;
}

// A bundle-like layout in a fresh folder: <root>/bundle/node, <root>/bundle/resources/app/
// backend.mjs (the fixture), and a data folder <root>/data that does not exist yet.
struct Layout {
    // Owned by the layout: the destructor removes the whole tree, so whatever a test reads from it
    // must be read while the layout is alive.
    fs::path root;
    LaunchSettings settings;

    // `fixture` names a script under FIXTURES. It is copied in as backend.mjs, while node is only
    // a link to the real runtime, so a test can remove either one without touching the original.
    explicit Layout(const std::string& fixture) {
        std::string pattern = (fs::temp_directory_path() / "qel-backend-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string and
        // not a path.
        root = ::mkdtemp(pattern.data());
        fs::path bundle = root / "bundle";
        fs::create_directories(bundle / "resources" / "app");
        fs::create_symlink(NODE_PATH, bundle / "node");
        fs::copy_file(fs::path(FIXTURES) / fixture, bundle / "resources" / "app" / "backend.mjs");
        // Filled by position: the folder that holds node, the resource folder, the data folder,
        // the two sites, the version and the platform. The launch test expects these same values
        // in the backend's environment.
        settings = {bundle,           bundle / "resources", root / "data",
                    "https://qel.ai", "https://qel.ai",     "1.5.12",
                    "linux-x64"};
    }
    ~Layout() { qel::test::remove_tree(root); }
    // Follows from the data folder, so it names the place of the logs whether or not the folder
    // exists yet.
    fs::path logs() const { return settings.data_dir / "logs"; }
};

// Records what the watcher asks of the window.
class RecordingTarget : public WatchTarget {
public:
    void show_backend_page(const std::string& url) override { add("ready " + url); }
    void focus_main_window() override { add("focus"); }
    void show_stopped_page() override { add("stopped"); }
    // A constant answer that is not recorded, so the expected call lists hold just the things the
    // watcher asked for.
    bool has_main_window() override { return true; }
    void install_request() override { add("install"); }
    // Returns a copy made under the lock, because the watcher may be running on another thread
    // while a test looks.
    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void add(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Runs the watcher over a launched backend until its channel closes, mirroring into a file.
struct WatchResult {
    std::vector<std::string> calls;
    std::string mirrored;
};

// Takes the launch by value because its event channel is moved into run_watcher, which runs on the
// calling thread. The call therefore returns after the end has been handled, and the log files can
// be read at once.
WatchResult watch_to_end(LaunchedBackend launched, const fs::path& mirror_path) {
    RecordingTarget target;
    // Truncated on open, so when a test runs twice with the same mirror path, the second result
    // holds the second run's output alone.
    shell::UniqueFd mirror(
        ::open(mirror_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    run_watcher(std::move(launched.events), launched.logs_dir, target, mirror.get());
    mirror.reset();
    return {target.calls(), read_file(mirror_path)};
}

// The fixture leaves its environment, command line and working folder as files in the data folder.
// The test first plants conflicting and unwanted variables in its own environment, then checks
// what became of them in the backend's.
TEST(BackendLaunch, EnvironmentArgumentsAndFolders) {
    Layout layout("env.mjs");
    // Made up front so that the folder is there when the fixture writes its files.
    fs::create_directories(layout.settings.data_dir);
    ::setenv("QEL_SITE", "https://elsewhere.test", 1);
    ::setenv("QEL_SIGNIN_SITE", "https://signin.elsewhere.test", 1);
    ::setenv("QEL_TEST_KEPT", "kept value", 1);
    // The backend may start while the toolkit still waits for the launch's startup id.
    ::setenv("DESKTOP_STARTUP_ID", "launch-id_TIME0", 1);
    ::setenv("XDG_ACTIVATION_TOKEN", "launch-token", 1);
    Backend backend;
    auto launched = spawn_backend(s_processes, backend, layout.settings);
    // The backend has its own copy of the environment once it is spawned. Clearing the variables
    // before the first assertion keeps them out of later tests even when the launch failed.
    for (const char* name : {"QEL_SITE", "QEL_SIGNIN_SITE", "QEL_TEST_KEPT", "DESKTOP_STARTUP_ID",
                             "XDG_ACTIVATION_TOKEN"}) {
        ::unsetenv(name);
    }
    ASSERT_TRUE(launched) << launched.error().message;
    {
        // The child handle is shared state guarded by the backend's mutex, so it is looked at
        // under the lock.
        std::lock_guard lock(backend.mutex);
        ASSERT_TRUE(backend.child.has_value());
    }
    // Waits for the backend to end, so the files read below are complete.
    watch_to_end(std::move(*launched), layout.root / "mirror");

    std::vector<std::string> env;
    std::string environ_bytes = read_file(layout.settings.data_dir / "environ");
    // Splits at the NUL that ends an entry. For "A=1", NUL, "B=2", NUL, the first pass has start 0
    // and end 3 and takes "A=1"; the next starts at 4 and takes "B=2".
    for (std::size_t start = 0, end; start < environ_bytes.size(); start = end + 1) {
        end = environ_bytes.find('\0', start);
        env.push_back(environ_bytes.substr(start, end - start));
    }
    const fs::path app = layout.settings.resource_dir / "app";
    const std::vector<std::string> six = {
        "QEL_APP_DIR=" + app.string(), "QEL_DATA_DIR=" + layout.settings.data_dir.string(),
        "QEL_SITE=https://qel.ai",     "QEL_SIGNIN_SITE=https://qel.ai",
        "QEL_VERSION=1.5.12",          "QEL_PLATFORM=linux-x64",
    };
    // The six come last, in this order, and nothing else names them.
    ASSERT_GE(env.size(), six.size());
    // The size check above must come first, since stepping back six from the end of a shorter list
    // would leave the vector.
    EXPECT_EQ(std::vector<std::string>(env.end() - 6, env.end()), six);
    // One entry means the planted elsewhere.test value was replaced. Had the new value merely been
    // appended, the count would be 2 and the backend could pick up the wrong one.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("QEL_SITE="); }),
              1);
    // Variables the launch has no opinion on are passed through.
    EXPECT_NE(std::find(env.begin(), env.end(), "QEL_TEST_KEPT=kept value"), env.end());
    // The startup id and the activation token must be stripped altogether, not passed on empty:
    // even "DESKTOP_STARTUP_ID=" with no value would match here.
    for (const std::string name : {"DESKTOP_STARTUP_ID=", "XDG_ACTIVATION_TOKEN="}) {
        EXPECT_EQ(std::find_if(env.begin(), env.end(),
                               [&](const std::string& e) { return e.starts_with(name); }),
                  env.end())
            << name;
    }
    EXPECT_NE(std::find(env.begin(), env.end(), std::string("PATH=") + std::getenv("PATH")),
              env.end());

    // Arguments are NUL-terminated, so this equality also proves that there are exactly two: the
    // runtime and the script, both by full path, with no extra flags between them.
    std::string cmdline = read_file(layout.settings.data_dir / "cmdline");
    EXPECT_EQ(cmdline, (layout.settings.executable_dir / "node").string() + '\0' +
                           (app / "backend.mjs").string() + '\0');
    // The backend inherits the working folder and is not moved into the bundle.
    EXPECT_EQ(read_file(layout.settings.data_dir / "cwd"), fs::current_path().string());
}

// The two cases fail at different stages. Without node the spawn itself reports an error; without
// the script node starts, complains and exits with code 1, which reaches the user as an ordinary
// stop.
TEST(BackendLaunch, MissingRuntimeFailsAndMissingScriptEndsTheBackend) {
    Layout no_node("silent.mjs");
    fs::remove(no_node.settings.executable_dir / "node");
    Backend backend;
    EXPECT_FALSE(spawn_backend(s_processes, backend, no_node.settings));
    EXPECT_FALSE(backend.child.has_value());

    Layout no_script("silent.mjs");
    fs::remove(no_script.settings.resource_dir / "app" / "backend.mjs");
    // The same Backend can be used again because the failed launch above left no child in it.
    auto launched = spawn_backend(s_processes, backend, no_script.settings);
    ASSERT_TRUE(launched) << launched.error().message;
    auto result = watch_to_end(std::move(*launched), no_script.root / "mirror");
    EXPECT_EQ(result.calls, std::vector<std::string>{"stopped"});
    // The text is node's own and goes to standard error, so finding it here shows that early
    // failures are mirrored as well.
    EXPECT_NE(result.mirrored.find("Cannot find module"), std::string::npos);
    // Only the ending is compared, because the wording before it belongs to node.
    EXPECT_TRUE(result.mirrored.ends_with(
        "[qel] the backend stopped: BackendExit { code: Some(1), signal: None }\n"));
}

// The layout is kept across both runs: the first has to create the data and logs folders, the
// second finds them in place and must append to the logs.
TEST(BackendLog, RecordsTailAndStopLinePerRun) {
    Layout layout("stderr_then_exit.mjs");
    std::string expected_stderr;
    // Rebuilds the text the fixture is expected to print, line i carrying i % 50 dots. The loop
    // stops at or just past 10000 bytes and the resize cuts it to exactly 10000, possibly in the
    // middle of a line.
    for (int i = 0; expected_stderr.size() < 10000; ++i) {
        expected_stderr +=
            "stderr line " + std::to_string(i) + " " + std::string(i % 50, '.') + "\n";
    }
    expected_stderr.resize(10000);
    const std::string stop =
        "[qel] the backend stopped: BackendExit { code: Some(2), signal: None }\n";
    // backend.log gets just the last 8192 bytes of the error output. Of 10000 bytes the first 1808
    // are dropped, so the record starts at a byte count and not at a line start.
    const std::string record = expected_stderr.substr(10000 - 8192) + stop;

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Backend backend;
        auto launched = spawn_backend(s_processes, backend, layout.settings);
        ASSERT_TRUE(launched) << launched.error().message;
        auto result = watch_to_end(std::move(*launched), layout.root / "mirror");
        // Mirrored whole, followed by the stop line; the data and logs folders were created.
        EXPECT_EQ(result.mirrored, expected_stderr + stop);
        EXPECT_EQ(result.calls, std::vector<std::string>{"stopped"});
        std::string expected_log, expected_shell_log;
        // After run 2 the expected log is two records one after the other and shell.log is two
        // stop lines. The mirror has no such history, being truncated for each run.
        for (int i = 0; i < run; ++i) {
            expected_log += record;
            expected_shell_log += stop;
        }
        EXPECT_EQ(read_file(layout.logs() / "backend.log"), expected_log);
        // The stop line is the shell's own: shell.log has it too, without the backend's output.
        EXPECT_EQ(read_file(layout.logs() / "shell.log"), expected_shell_log);
    }
}

// Error output is mirrored decoded and recorded raw, whichever reads it arrives in.
TEST(BackendLog, ErrorBytesAreMirroredDecodedAndRecordedRaw) {
    Layout layout("stderr_bytes.mjs");
    Backend backend;
    auto launched = spawn_backend(s_processes, backend, layout.settings);
    ASSERT_TRUE(launched) << launched.error().message;
    auto result = watch_to_end(std::move(*launched), layout.root / "mirror");
    const std::string stop =
        "[qel] the backend stopped: BackendExit { code: Some(3), signal: None }\n";
    // Three things are mixed: a valid two-byte character, the invalid byte FF, and a lead byte C3
    // whose continuation is not there because "(" follows. The NUL is added as a char, since a
    // string built from a plain literal would end at it.
    const std::string raw =
        std::string("caf\xC3\xA9 split\nbad \xFF\xC3(\nnul ") + '\0' + " cr\rtail";
    // The two invalid bytes become one replacement character each, EF BF BD. The "(" after the
    // broken lead byte survives, and NUL, CR and the valid character pass through unchanged.
    const std::string decoded =
        std::string("caf\xC3\xA9 split\nbad \xEF\xBF\xBD\xEF\xBF\xBD(\nnul ") + '\0' + " cr\rtail";
    EXPECT_EQ(result.mirrored, decoded + stop);
    EXPECT_EQ(read_file(layout.logs() / "backend.log"), raw + stop);
}

// A signalled end has no code and a normal end has no signal; the stop line has to show both
// fields in either case.
TEST(BackendLog, SignalAndSilentEnds) {
    Layout killed("killed.mjs");
    Backend backend;
    auto launched = spawn_backend(s_processes, backend, killed.settings);
    ASSERT_TRUE(launched);
    watch_to_end(std::move(*launched), killed.root / "mirror");
    EXPECT_EQ(read_file(killed.logs() / "backend.log"),
              "about to be killed\n[qel] the backend stopped: BackendExit { code: None, signal: "
              "Some(9) }\n");

    Layout silent("silent.mjs");
    // The Backend is launched into a second time without a quit in between, so the new child takes
    // the place of the ended one.
    launched = spawn_backend(s_processes, backend, silent.settings);
    ASSERT_TRUE(launched);
    watch_to_end(std::move(*launched), silent.root / "mirror");
    // With no error output the record is the stop line by itself, with no blank line before it.
    EXPECT_EQ(read_file(silent.logs() / "backend.log"),
              "[qel] the backend stopped: BackendExit { code: Some(0), signal: None }\n");
}

TEST(BackendLog, UnwritableLogsFolderStillReportsTheStop) {
    Layout layout("silent.mjs");
    fs::create_directories(layout.settings.data_dir);
    // A regular file named logs makes it impossible to create the folder. The data folder has to
    // exist first, or this file could not be created either.
    std::ofstream(layout.logs()) << "a file where the folder should be";
    Backend backend;
    auto launched = spawn_backend(s_processes, backend, layout.settings);
    ASSERT_TRUE(launched);
    auto result = watch_to_end(std::move(*launched), layout.root / "mirror");
    // Losing the log must not cost the user the message: both the mirror and the stopped page are
    // still expected, with no extra error text in the mirror.
    EXPECT_EQ(result.mirrored,
              "[qel] the backend stopped: BackendExit { code: Some(0), signal: None }\n");
    EXPECT_EQ(result.calls, std::vector<std::string>{"stopped"});
}

// The record holds the backend's raw error output: under the common umask 022 the folders
// made for it are 0700 and the log 0600.
TEST(BackendLog, LogAndItsFoldersAreTheUsersAlone) {
    Layout layout("silent.mjs");
    // Called directly, without a backend. Neither the data folder nor logs exists yet, so this one
    // call has to create both and then the file.
    append_log_record(layout.logs(), "tail\n", "line\n");
    // The tail comes before the stop line, the order in which a reader expects to find them.
    EXPECT_EQ(read_file(layout.logs() / "backend.log"), "tail\nline\n");
    // With umask 022 a plain mkdir would give 755 and a plain file 644, so these values show that
    // tight modes are asked for and do not come from the umask.
    EXPECT_EQ(mode_of(layout.settings.data_dir), "700");
    EXPECT_EQ(mode_of(layout.logs()), "700");
    EXPECT_EQ(mode_of(layout.logs() / "backend.log"), "600");
}

// An entry planted where backend.log goes is neither followed nor written to: that record is
// lost and nothing else is touched.
TEST(BackendLog, PlantedEntryAtTheLogIsLeftAlone) {
    using Plant = std::function<void(const fs::path& log, const fs::path& outside)>;
    // `plant` puts the entry at the log path. It may also create `outside`, the file a followed
    // link would reach.
    struct Case {
        const char* name;
        Plant plant;
    };
    std::vector<Case> cases = {
        {"link to a file",
         [](const fs::path& log, const fs::path& outside) {
             // The target has contents, so a write through the link would show as a change in
             // them.
             std::ofstream(outside) << "kept";
             fs::create_symlink(outside, log);
         }},
        {"dangling link",
         [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside, log); }},
        {"fifo", [](const fs::path& log, const fs::path&) { ::mkfifo(log.c_str(), 0600); }},
    };
    // Giving a file away takes root, so this case is added just for root and the others run for
    // any user.
    if (::geteuid() == 0) {
        cases.push_back({"file of another user", [](const fs::path& log, const fs::path&) {
                             std::ofstream(log) << "kept";
                             // Every permission bit is set, so the file mode gives no reason to
                             // refuse the write. What has to stop it is the owner.
                             fs::permissions(log, fs::perms::all);
                             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
                         }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout("silent.mjs");
        // The folder must exist before the entry can be planted, so this test does not exercise
        // folder creation.
        fs::create_directories(layout.logs());
        const fs::path log = layout.logs() / "backend.log", outside = layout.root / "outside";
        c.plant(log, outside);
        // symlink_status looks at the entry itself, so a link or a fifo gives "(none)" without
        // being opened. Opening the fifo to read would block for want of a writer.
        auto contents = [](const fs::path& path) {
            return fs::is_regular_file(fs::symlink_status(path)) ? read_file(path) : "(none)";
        };
        const fs::file_type log_type = fs::symlink_status(log).type();
        const std::string log_before = contents(log), outside_before = contents(outside);

        // On a thread of its own, so that a writer held by the fifo fails the case instead of
        // hanging the test.
        auto written = std::make_shared<std::promise<void>>();
        std::future<void> done = written->get_future();
        // The folder path is copied into the thread for the same reason: the layout may already be
        // destroyed.
        std::thread([logs = layout.logs(), written] {
            append_log_record(logs, "tail\n", "line\n");
            written->set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "held by the planted entry";
        // A link must still be a link. Replacing it with a fresh regular file would also count as
        // touching the planted entry.
        EXPECT_EQ(fs::symlink_status(log).type(), log_type);
        EXPECT_EQ(contents(log), log_before);
        // For the dangling link this stays "(none)" on both sides, which shows that no file was
        // created at the link's target.
        EXPECT_EQ(contents(outside), outside_before);
    }
}

// The application stops its watcher at exit, after it has stopped the backend: the end must
// still be logged, and a grandchild that holds the pipes open must not keep the watch going.
TEST(BackendWatch, AStopEndsTheWatchOnceTheEndIsHandled) {
    // The fixture exits with code 5 and leaves a process behind that keeps the pipes open, so the
    // channel does not close by itself when the backend ends.
    Layout layout("grandchild.mjs");
    fs::create_directories(layout.settings.data_dir);
    Backend backend;
    auto launched = spawn_backend(s_processes, backend, layout.settings);
    ASSERT_TRUE(launched) << launched.error().message;
    std::stop_source stop;
    stop.request_stop();  // before the end: it has no effect until the end is handled
    RecordingTarget target;
    // Runs on the test's own thread, so returning at all is part of the check. The mirror is -1
    // because there is no descriptor to copy to.
    run_watcher(std::move(launched->events), launched->logs_dir, target, -1, stop.get_token());
    // Without the stop the watch would last as long as the grandchild's 900 s.
    EXPECT_EQ(target.calls(), std::vector<std::string>{"stopped"});
    EXPECT_TRUE(read_file(layout.logs() / "backend.log")
                    .ends_with("[qel] the backend stopped: BackendExit { code: Some(5), "
                               "signal: None }\n"));
    // The fixture leaves the pid in this file. It is checked before the conversion, as stoi throws
    // on empty text, and the process is then killed so that it does not linger after the test.
    const std::string grandchild = read_file(layout.settings.data_dir / "grandchild");
    ASSERT_FALSE(grandchild.empty());
    ::kill(std::stoi(grandchild), SIGKILL);
}

// Spawns, then waits until the backend printed its first line, with the watcher running.
struct Running {
    Backend backend;
    RecordingTarget target;
    // Declared after `target`, so it is destroyed, and thereby joined, before the target it writes
    // to. The join lasts until the channel closes, so a test has to quit the backend before a
    // Running goes out of scope.
    std::jthread watcher;
    // Stays -1 when the launch failed.
    pid_t pid = -1;
    std::string pid_line;

    explicit Running(const Layout& layout) {
        fs::create_directories(layout.settings.data_dir);
        auto launched = spawn_backend(s_processes, backend, layout.settings);
        if (!launched) {
            ADD_FAILURE() << launched.error().message;
            return;
        }
        // Copied now because quit_backend empties the handle, and the tests check afterwards that
        // this pid is gone.
        pid = backend.child->pid();
        // The fixtures say "up" on standard output and their pid on standard error.
        bool up = false;
        // The two lines come through different pipes and may arrive in either order, so the loop
        // waits until both have been seen.
        while (!up || pid_line.empty()) {
            // Events taken here do not reach the watcher. That is why the quit tests can expect a
            // backend.log with the stop line alone, without the pid line.
            auto event = launched->events.next();
            if (!event || event->kind == BackendEventKind::Exited) {
                ADD_FAILURE() << "the backend ended early";
                return;
            }
            if (event->kind == BackendEventKind::OutLine) {
                up = event->bytes == "up\n";
            } else if (event->kind == BackendEventKind::ErrLine) {
                pid_line = event->bytes;
            }
        }
        // The channel is moved into the thread and then into run_watcher, which needs a mutable
        // lambda. The lambda also holds `this`, so a Running must stay where it was built.
        watcher = std::jthread([this, launched = std::move(*launched)]() mutable {
            run_watcher(std::move(launched.events), launched.logs_dir, target, -1);
        });
    }
};

// A zombie keeps its /proc entry until its parent collects it, so an absent entry means the
// process has both ended and been waited for.
bool reaped(pid_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

// The fixture copies what it reads on standard input to a file, which shows the exact bytes of the
// quit request.
TEST(BackendQuit, HonouredQuitReadsExactlyQuitAndLf) {
    Layout layout("quit_honours.mjs");
    Running running(layout);
    const auto start = std::chrono::steady_clock::now();
    quit_backend(running.backend);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 400ms);  // the grace period is always waited out
    // Nothing precedes the request and nothing follows its line feed.
    EXPECT_EQ(read_file(layout.settings.data_dir / "stdin"), "quit\n");
    EXPECT_TRUE(reaped(running.pid));
    EXPECT_FALSE(running.backend.child.has_value());
    // The watcher thread writes the record, so it has to be finished before the log is read.
    running.watcher.join();
    EXPECT_EQ(read_file(layout.logs() / "backend.log"),
              "[qel] the backend stopped: BackendExit { code: Some(0), signal: None }\n");
    // A second quit and later lines find no backend and do nothing.
    quit_backend(running.backend, 0ms);
    write_line(running.backend, "update-ready 9.9.9");
}

// This fixture does not act on the quit line, so the end has to come from the kill after the grace
// period, seen below as signal 9 with no code.
TEST(BackendQuit, IgnoredQuitIsCutOffByKill) {
    Layout layout("quit_ignores.mjs");
    Running running(layout);
    const auto start = std::chrono::steady_clock::now();
    quit_backend(running.backend);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 400ms);
    // Cut off: the backend would never end by itself. The bound leaves room for a loaded
    // machine.
    EXPECT_LT(took, 30s);
    // Killed and reaped by the time quit_backend returns: no zombie, no orphan.
    EXPECT_TRUE(reaped(running.pid));
    running.watcher.join();
    EXPECT_EQ(read_file(layout.logs() / "backend.log"),
              "[qel] the backend stopped: BackendExit { code: None, signal: Some(9) }\n");
}

TEST(BackendQuit, QuitAfterTheBackendEndedOnItsOwn) {
    Layout layout("silent.mjs");
    Backend backend;
    auto launched = spawn_backend(s_processes, backend, layout.settings);
    ASSERT_TRUE(launched);
    watch_to_end(std::move(*launched), layout.root / "mirror");
    // The handle stays until quit; lines to an ended backend are dropped without harm.
    ASSERT_TRUE(backend.child.has_value());
    write_line(backend, "update-ready 1.6.0");
    const auto start = std::chrono::steady_clock::now();
    // The grace period is waited out even though the backend is already gone, and the handle is
    // dropped afterwards as in a normal quit.
    quit_backend(backend);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_FALSE(backend.child.has_value());
}

TEST(BackendLines, NoticesReachTheBackendWhole) {
    Layout layout("quit_honours.mjs");
    Running running(layout);
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i) {
        // Eight threads write 50 lines each at the same time. A line looks like "update-ready
        // 3.17.0" followed by 300 v's, so two writes mixed together would spoil the start or the
        // end of some line.
        writers.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) {
                write_line(running.backend, "update-ready " + std::to_string(i) + "." +
                                                std::to_string(k) + ".0" + std::string(300, 'v'));
            }
        });
    }
    // Destroying the jthreads joins them. Every notice is therefore written before the quit line,
    // which the checks below need to be last.
    writers.clear();
    quit_backend(running.backend);
    std::string got = read_file(layout.settings.data_dir / "stdin");
    std::istringstream lines(got);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Ends the count, so the quit line is not taken for a notice.
        if (line == "quit") {
            break;
        }
        ++count;
        EXPECT_TRUE(line.starts_with("update-ready ") && line.ends_with(std::string(300, 'v')))
            << line.substr(0, 40);
    }
    // 8 writers times 50 lines: none was lost or split in two.
    EXPECT_EQ(count, 400);
    EXPECT_TRUE(got.ends_with("quit\n"));
}

// The error output is compared byte by byte while it arrives, so the test needs no 200 MiB copy in
// memory or on disk.
TEST(BackendFlood, ErrorOutputIsMirroredCompletely) {
    Layout layout("flood.mjs");
    const std::size_t megabytes = 200;
    ::setenv("FLOOD_MB", std::to_string(megabytes).c_str(), 1);
    Backend backend;
    auto launched = spawn_backend(s_processes, backend, layout.settings);
    ::unsetenv("FLOOD_MB");
    ASSERT_TRUE(launched);

    // The block the fixture repeats; the mirror must be exactly that, repeated and cut.
    std::string lines;
    // Line i has 3 * i marks, so the lines differ in number and in length and a lost or repeated
    // piece shifts everything after it.
    for (int i = 0; i < 64; ++i) {
        lines += "flood " + std::to_string(i) + " " + std::string(i * 3, '#') + "\n";
    }
    std::string block;
    for (int i = 0; i < 64; ++i) {
        block += lines;
    }
    // 200 << 20 is 209715200 bytes. The block is 427392 bytes long, so the output is 490 whole
    // blocks and a final one cut after 293120 bytes.
    const std::size_t total = megabytes << 20;
    const std::string stop =
        "[qel] the backend stopped: BackendExit { code: Some(0), signal: None }\n";

    int pipe_fds[2];
    // Made after the spawn, so the backend holds no copy of the write end that could keep the
    // reader from seeing end of file.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    shell::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    // Written by the reader thread and looked at here after the join, so they need no lock.
    // SIZE_MAX stands for "no mismatch".
    std::size_t received = 0, mismatch_at = SIZE_MAX;
    std::string trailer;
    // Must run alongside the watcher: a pipe holds little, and without a reader the watcher would
    // block on its first full pipe.
    std::jthread reader([&] {
        std::vector<char> buffer(1 << 16);
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0) {
            for (ssize_t i = 0; i < n; ++i, ++received) {
                // Up to `total` the block repeats; after that comes the stop line. The index is
                // held at its last character, so surplus bytes cannot read past the string, and
                // the count check below reports them.
                char expected = received < total
                                    ? block[received % block.size()]
                                    : stop[std::min(received - total, stop.size() - 1)];
                // Keeps the first difference, which is the useful one, since later bytes are
                // usually shifted by it.
                if (buffer[i] != expected && mismatch_at == SIZE_MAX) {
                    mismatch_at = received;
                }
            }
        }
    });
    RecordingTarget target;
    run_watcher(std::move(launched->events), launched->logs_dir, target, write_end.get());
    // Closes the last write end so that the reader gets end of file. Without this the join below
    // would wait forever.
    write_end.reset();
    reader.join();
    EXPECT_EQ(received, total + stop.size());
    EXPECT_EQ(mismatch_at, SIZE_MAX);
    EXPECT_EQ(target.calls(), std::vector<std::string>{"stopped"});
}

}  // namespace
}  // namespace qel::backend

// The process-wide settings come before any test runs. With SIGPIPE ignored, writing to a backend
// that has already ended gives an error and does not kill the test program.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The common umask, under which the log's modes are checked.
    ::umask(022);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
