// The real shell with a real window and node backends: the line protocol end to end, the quit
// at exit, and the launch failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../support/remove_tree.h"
#include "shell/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::shell::ChildEventKind;
using qel::shell::ChildExit;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The permission bits of `path` in octal, as "700".
std::string mode_of(const fs::path& path) {
    char text[8];
    std::snprintf(text, sizeof(text), "%o", static_cast<unsigned>(fs::status(path).permissions()));
    return text;
}

bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    return fields.empty() || fields[fields.rfind(')') + 2] == 'Z';
}

// A staged bundle in a fresh folder with the given fixture as its backend, and private data,
// cache and runtime folders, so that tests may run side by side.
struct Bundle {
    fs::path root, dir, data, cache;

    explicit Bundle(const std::string& fixture) {
        std::string pattern = (fs::temp_directory_path() / "qel-shell-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        dir = root / "qel-ai";
        fs::create_directories(dir / "resources" / "app");
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        fs::copy_file(SHELL_EXECUTABLE, dir / "qel-ai-desktop");
        fs::create_symlink(NODE_PATH, dir / "node");
        if (!fixture.empty()) {
            fs::copy_file(fs::path(FIXTURES) / fixture, dir / "resources" / "app" / "backend.mjs");
        }
        data = root / "data" / QEL_IDENTIFIER;
        cache = root / "cache" / QEL_IDENTIFIER;
    }
    // The shell's WebKit processes may still be clearing their files in the runtime folder.
    ~Bundle() { qel::test::remove_tree(root); }

    qel::shell::SpawnedChild start(
        std::vector<std::pair<std::string, std::string>> env = {}) const {
        env.push_back({"XDG_DATA_HOME", (root / "data").string()});
        env.push_back({"XDG_CACHE_HOME", (root / "cache").string()});
        env.push_back({"XDG_RUNTIME_DIR", (root / "runtime").string()});
        auto shell = qel::shell::spawn_child({dir / "qel-ai-desktop", {}, env});
        if (!shell) {
            ADD_FAILURE() << shell.error().message;
            std::abort();
        }
        return std::move(*shell);
    }
};

// Reads the shell's standard error until a line starts with `prefix` (returned) or it ends.
std::optional<std::string> wait_for_line(qel::shell::ChildEvents& events, std::string_view prefix,
                                         std::vector<std::string>* seen = nullptr) {
    while (auto event = events.next()) {
        if (event->kind == ChildEventKind::Exited) {
            return std::nullopt;
        }
        if (event->kind != ChildEventKind::ErrLine) {
            continue;
        }
        if (seen) {
            seen->push_back(event->bytes);
        }
        if (event->bytes.starts_with(prefix)) {
            return event->bytes;
        }
    }
    return std::nullopt;
}

TEST(ShellWithBackend, LineProtocolThroughTheWindow) {
    Bundle bundle("protocol.mjs");
    auto shell = bundle.start();
    std::vector<std::string> lines;
    auto done = wait_for_line(shell.events, "CASES ", &lines);
    ::kill(shell.process.pid(), SIGTERM);
    shell.process.wait();
    std::string transcript;
    for (const auto& line : lines) {
        transcript += line;
    }
    ASSERT_TRUE(done.has_value()) << transcript;
    ASSERT_EQ(*done, "CASES DONE\n") << transcript;

    std::map<std::string, std::string> outcome;
    for (const auto& line : lines) {
        if (line.starts_with("CASE ")) {
            std::istringstream fields(line.substr(5));
            std::string name, result;
            fields >> name;
            std::getline(fields >> std::ws, result);
            outcome[name] = result;
        }
    }
    const std::map<std::string, std::string> expected = {
        {"plain", "navigated"},
        {"spaces_around", "navigated"},
        {"cr_lf", "navigated"},
        {"two_tokens", "navigated"},
        {"install_answer", "\"update-failed nothing downloaded\""},
        {"leading_space", "ignored"},
        {"no_url", "ignored"},
        {"no_url_space", "ignored"},
        {"not_a_url", "ignored"},
        {"lower_case", "ignored"},
        {"tab_separator", "ignored"},
        {"focus_plain", "focused"},
        {"focus_spaces", "focused"},
        {"focus_cr_lf", "focused"},
        {"focus_lower_case", "unfocused"},
        {"focus_extra_words", "unfocused"},
    };
    for (const auto& [name, result] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome[name], result) << transcript;
    }
}

// Starts the shell with a quit fixture and returns the backend's pid once it is up.
pid_t backend_pid(qel::shell::ChildEvents& events) {
    auto line = wait_for_line(events, "pid ");
    return line ? std::stoi(line->substr(4)) : -1;
}

TEST(ShellWithBackend, ExitQuitsTheBackendThenKillsIt) {
    {
        Bundle bundle("quit_honours.mjs");
        auto shell = bundle.start();
        pid_t backend = backend_pid(shell.events);
        ASSERT_GT(backend, 0);
        ::kill(shell.process.pid(), SIGTERM);
        EXPECT_EQ(shell.process.wait(), (ChildExit{0, std::nullopt}));
        EXPECT_EQ(read_file(bundle.data / "stdin"), "quit\n");
        EXPECT_TRUE(gone(backend));
    }
    {
        Bundle bundle("quit_ignores.mjs");
        auto shell = bundle.start();
        pid_t backend = backend_pid(shell.events);
        ASSERT_GT(backend, 0);
        const auto start = std::chrono::steady_clock::now();
        ::kill(shell.process.pid(), SIGTERM);
        shell.process.wait();
        // Given its 400 ms, then killed: nothing of it is left once the shell has ended.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
        EXPECT_TRUE(gone(backend));
    }
}

TEST(ShellWithBackend, KilledShellTakesTheBackendWithIt) {
    Bundle bundle("quit_ignores.mjs");
    auto shell = bundle.start();
    pid_t backend = backend_pid(shell.events);
    ASSERT_GT(backend, 0);
    EXPECT_EQ(shell.process.kill(), qel::shell::ChildProcess::KillResult::Sent);
    shell.process.wait();
    const auto start = std::chrono::steady_clock::now();
    while (!gone(backend) && std::chrono::steady_clock::now() - start < 60s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone(backend)) << "the backend outlived the SIGKILLed shell";
}

TEST(ShellWithBackend, MissingRuntimeEndsStartUpMissingScriptShowsTheStop) {
    {
        Bundle bundle("silent.mjs");
        fs::remove(bundle.dir / "node");
        auto shell = bundle.start();
        ChildExit exit = shell.process.wait();
        EXPECT_TRUE(exit.code.has_value() && *exit.code != 0) << exit.code.value_or(-1);
    }
    // The data and cache folders are the user's alone (under umask 022), whether the shell
    // makes them or finds them left open to others, as older versions made them.
    for (const bool left_open : {false, true}) {
        SCOPED_TRACE(left_open ? "left open" : "new");
        Bundle bundle("");
        if (left_open) {
            for (const fs::path& folder : {bundle.data, bundle.cache}) {
                fs::create_directories(folder);
                ::chmod(folder.c_str(), 0755);
            }
        }
        auto shell = bundle.start();
        auto stop = wait_for_line(shell.events, "[qel] the backend stopped: ");
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(*stop,
                  "[qel] the backend stopped: BackendExit { code: Some(1), signal: None }\n");
        // The shell appends the line to the log after it prints it.
        const fs::path log = bundle.data / "logs" / "backend.log";
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!read_file(log).ends_with(*stop) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(read_file(log).ends_with(*stop));
        // The application keeps running on the stopped page.
        EXPECT_FALSE(shell.process.try_wait().has_value());
        EXPECT_EQ(mode_of(bundle.data), "700");
        // The cache folder is the web view's, which is set up after the backend has started
        // (and may have ended, as here).
        while (mode_of(bundle.cache) != "700" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(mode_of(bundle.cache), "700");
        EXPECT_EQ(mode_of(bundle.data / "logs"), "700");
        EXPECT_EQ(mode_of(bundle.data / "logs" / "backend.log"), "600");
        ::kill(shell.process.pid(), SIGTERM);
        shell.process.wait();
    }
}

// An X server of the test's own, which it can hold still: a program that opens its display waits
// until it goes on.
class HeldDisplay {
public:
    HeldDisplay() {
        auto server = qel::shell::spawn_child(
            {XVFB_PROGRAM,
             {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
             {}});
        if (!server) {
            ADD_FAILURE() << server.error().message;
            return;
        }
        m_server.emplace(std::move(*server));
        // The display's number, once the server takes clients.
        while (auto event = m_server->events.next()) {
            if (event->kind == ChildEventKind::OutLine) {
                m_name = ":" + event->bytes.substr(0, event->bytes.find('\n'));
                break;
            }
            if (event->kind == ChildEventKind::Exited) {
                break;
            }
        }
        EXPECT_FALSE(m_name.empty()) << "Xvfb did not start";
    }
    ~HeldDisplay() {
        if (m_server) {
            m_server->process.kill();
            m_server->process.wait();
        }
    }
    const std::string& name() const { return m_name; }
    void hold() { ::kill(m_server->process.pid(), SIGSTOP); }
    void go_on() { ::kill(m_server->process.pid(), SIGCONT); }

private:
    std::optional<qel::shell::SpawnedChild> m_server;
    std::string m_name;
};

// The backend starts before the toolkit opens the display; a ready line that comes while the
// display cannot be opened yet, so before any window exists, still gets its page shown once the
// window is there.
TEST(ShellWithBackend, AReadyLineBeforeTheWindowExistsIsShownOnceItDoes) {
    HeldDisplay display;
    ASSERT_FALSE(display.name().empty());
    display.hold();
    Bundle bundle("early_ready.mjs");
    auto shell = bundle.start({{"DISPLAY", display.name()}});
    std::vector<std::string> lines;
    // Mirrored by the shell while its display still waits.
    const bool sent = wait_for_line(shell.events, "early ready sent", &lines).has_value();
    display.go_on();
    const bool loaded = sent && wait_for_line(shell.events, "early page loaded", &lines);
    ::kill(shell.process.pid(), SIGTERM);
    shell.process.wait();
    std::string transcript;
    for (const auto& line : lines) {
        transcript += line;
    }
    EXPECT_TRUE(sent) << transcript;
    EXPECT_TRUE(loaded) << transcript;
}

TEST(ShellWithBackend, FloodIsMirroredWhileTheWindowStaysResponsive) {
    Bundle bundle("flood_window.mjs");
    const std::size_t megabytes = 200;
    auto shell = bundle.start({{"QEL_TEST_FLOOD", std::string(FIXTURES) + "/flood.mjs"},
                               {"FLOOD_MB", std::to_string(megabytes)}});
    // The flood's stream is fixed (flood.mjs): 64 lines, "flood <i> " and 3i "#", repeated.
    std::string lines;
    for (int i = 0; i < 64; ++i) {
        lines += "flood " + std::to_string(i) + " " + std::string(3 * i, '#') + "\n";
    }
    std::string block;
    for (int i = 0; i < 64; ++i) {
        block += lines;
    }
    // The shell's stderr is also that of its web processes, whose own lines (a graphics
    // driver's warning, say) may land between two pieces of a long write. Such a line is set
    // aside; every byte of the flood must still arrive, in order.
    std::size_t flood_bytes = 0;
    std::size_t foreign_bytes = 0;
    bool in_foreign_line = false;
    auto take = [&](std::string_view bytes) {
        for (char c : bytes) {
            if (!in_foreign_line && c == block[flood_bytes % block.size()]) {
                ++flood_bytes;
                continue;
            }
            in_foreign_line = c != '\n';
            ++foreign_bytes;
        }
    };
    bool stopped = false;
    std::deque<qel::shell::ChildEvent> batch;
    while (!stopped && shell.events.next_batch(batch)) {
        for (auto& event : batch) {
            // What the shell or its libraries write after the stop line is not the flood's.
            if (stopped || event.kind != ChildEventKind::ErrLine) {
                continue;
            }
            // The flood's last line has no LF (and may be cut short): the stop line may follow
            // it in the same unit.
            if (auto at = event.bytes.find("[qel] the backend stopped: ");
                at != std::string::npos) {
                stopped = true;
                event.bytes.erase(at);
            }
            take(event.bytes);
        }
        batch.clear();
    }
    ::kill(shell.process.pid(), SIGTERM);
    shell.process.wait();
    // The window loaded a page while the flood was still going on.
    std::string responsive = read_file(bundle.data / "responsive");
    EXPECT_TRUE(responsive.ends_with(" true")) << responsive;
    EXPECT_EQ(flood_bytes, megabytes << 20);
    EXPECT_LT(foreign_bytes, std::size_t{1} << 20) << "more than the web processes' own lines";
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The common umask, which the shell started here inherits.
    ::umask(022);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
