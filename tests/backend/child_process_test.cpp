// The child-process facility with real node children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/remove_tree.h"
#include "shell/child_process.h"

namespace qel::shell {
namespace {

using namespace std::chrono_literals;

// Runs `script` through node's -e option, so the tests need no fixture files. On failure it aborts
// the whole program, because there is no child to return and no caller could go on without one.
SpawnedChild run_node(const std::string& script,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
    auto spawned = spawn_child({NODE_PATH, {"-e", script}, std::move(env)});
    if (!spawned) {
        ADD_FAILURE() << spawned.error().message;
        std::abort();
    }
    return std::move(*spawned);
}

// Keeps the two streams apart because they travel through separate pipes and their order relative
// to each other is not fixed. The order list serves to check where the end falls.
struct Collected {
    std::vector<std::string> out, err;
    std::vector<ChildExit> exits;
    std::vector<std::string> order;  // "out", "err", "exit" as delivered
};

// Receives until the channel closes.
Collected collect(ChildEvents& events) {
    Collected c;
    // An exit event does not stop the loop; it goes on until the channel closes, so anything
    // delivered after the end would be collected too and show up in `order`.
    while (auto event = events.next()) {
        switch (event->kind) {
            case ChildEventKind::OutLine:
                c.out.push_back(event->bytes);
                c.order.push_back("out");
                break;
            case ChildEventKind::ErrLine:
                c.err.push_back(event->bytes);
                c.order.push_back("err");
                break;
            case ChildEventKind::Exited:
                c.exits.push_back(event->exit);
                c.order.push_back("exit");
                break;
            // Fails the test but keeps draining, so the remaining events still appear in the other
            // checks.
            case ChildEventKind::ReadError:
                ADD_FAILURE() << "read error: " << event->bytes;
                break;
        }
    }
    return c;
}

// Signal 0 tests for existence without sending anything. A zombie still exists for kill, so true
// means ended and collected. A process that may not be signalled gives EPERM and counts as
// present.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(ChildProcess, DeliversLineUnitsThenTheEnd) {
    auto child = run_node(R"(
        process.stdout.write('one\ntwo\r\nthree\rfour');
        process.stderr.write('e1\n');
        process.stderr.write('e2 no newline');
        process.exitCode = 3;
    )");
    Collected c = collect(child.events);
    // The terminator stays on its unit, CR LF is kept together as one, and the last piece is
    // delivered although nothing ends it.
    EXPECT_EQ(c.out, (std::vector<std::string>{"one\n", "two\r\n", "three\r", "four"}));
    EXPECT_EQ(c.err, (std::vector<std::string>{"e1\n", "e2 no newline"}));
    ASSERT_EQ(c.exits.size(), 1u);
    EXPECT_EQ(c.exits[0], (ChildExit{3, std::nullopt}));
    // The end comes after all output, so a receiver that has seen it has the complete text of both
    // streams.
    EXPECT_EQ(c.order.back(), "exit");
    // Asking again after the event gives the same result: reporting the end does not use it up.
    EXPECT_EQ(child.process.wait(), (ChildExit{3, std::nullopt}));
}

// A receiver may take each read's units as one block, also after taking some with next().
TEST(ChildProcess, BlocksHoldTheUnitsNotYetReceived) {
    // The line of 100000 e's is longer than a pipe normally holds, so it has to be put together
    // from several reads and still come out as one unit.
    auto child = run_node(R"(
        process.stdout.write('a\nb\r\nc\rd\n' + 'e'.repeat(100000) + '\nlast');
        process.stderr.write('x\ny\n');
    )");
    std::vector<std::string> out, err;
    // Takes one unit singly, from whichever stream is first. The rest of its read must then come
    // as a block, without that unit and without a gap.
    auto first = child.events.next();
    ASSERT_TRUE(first.has_value());
    (first->kind == ChildEventKind::OutLine ? out : err).push_back(first->bytes);
    std::deque<ChildBlock> blocks;
    bool exited = false;
    while (child.events.next_blocks(blocks)) {
        for (const ChildBlock& block : blocks) {
            ASSERT_FALSE(exited) << "a block after the end";
            if (block.kind == ChildEventKind::Exited) {
                exited = true;
                continue;
            }
            ASSERT_NE(block.kind, ChildEventKind::ReadError) << block.bytes;
            ASSERT_FALSE(block.ends.empty());
            // `ends` holds the offset just past each unit, so the last one must equal the block's
            // length. For the bytes "x\ny\n" the ends are 2 and 4, and no byte lies outside a
            // unit.
            EXPECT_EQ(block.ends.back(), block.bytes.size());
            for (std::size_t i = 0; i < block.ends.size(); ++i) {
                (block.kind == ChildEventKind::OutLine ? out : err).emplace_back(block.unit(i));
            }
        }
        blocks.clear();
    }
    EXPECT_TRUE(exited);
    // Built from the single unit and the blocks together, so a unit that was dropped or delivered
    // twice at the change from next() to next_blocks() would show here.
    EXPECT_EQ(out, (std::vector<std::string>{"a\n", "b\r\n", "c\rd\n",
                                             std::string(100000, 'e') + "\n", "last"}));
    EXPECT_EQ(err, (std::vector<std::string>{"x\n", "y\n"}));
}

TEST(ChildProcess, ReportsTheSignalThatEndedIt) {
    auto child = run_node("console.error('going'); process.kill(process.pid, 'SIGKILL');");
    Collected c = collect(child.events);
    EXPECT_EQ(c.err, std::vector<std::string>{"going\n"});
    ASSERT_EQ(c.exits.size(), 1u);
    // The first field is the exit code and the second the signal; exactly one of them is set.
    EXPECT_EQ(c.exits[0], (ChildExit{std::nullopt, 9}));
}

TEST(ChildProcess, EndIsReportedAlthoughAGrandchildHoldsThePipes) {
    // The grandchild inherits stdout and stderr and outlives its parent by far.
    auto child = run_node(R"(
        const { spawn } = require('node:child_process');
        const g = spawn('sleep', ['60'], { stdio: ['ignore', 'inherit', 'inherit'], detached: true });
        console.log('grandchild ' + g.pid);
        g.unref();
        process.exit(5);
    )");
    std::vector<std::string> lines;
    std::optional<ChildExit> exit;
    const auto start = std::chrono::steady_clock::now();
    // Waits for the exit event and not for the channel to close, because the grandchild keeps the
    // pipes open and the channel with them.
    while (!exit) {
        auto event = child.events.next();
        ASSERT_TRUE(event.has_value()) << "the channel closed before the end was reported";
        if (event->kind == ChildEventKind::OutLine) {
            lines.push_back(event->bytes);
        } else if (event->kind == ChildEventKind::Exited) {
            exit = event->exit;
        }
    }
    // Long before the grandchild's 60 s are over, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
    EXPECT_EQ(*exit, (ChildExit{5, std::nullopt}));
    // The child printed its line before it exited, so the line has to be delivered before the end.
    ASSERT_EQ(lines.size(), 1u);
    // From "grandchild 1234\n" this takes what follows the space; stoi stops at the line feed.
    pid_t grandchild = std::stoi(lines[0].substr(lines[0].find(' ') + 1));
    // Proves that the pipes were still held when the end was reported. If the grandchild had died
    // early, the test would show nothing.
    EXPECT_FALSE(process_gone(grandchild));
    ::kill(grandchild, SIGKILL);
    // With the grandchild gone the pipes reach end of file and the channel closes.
    EXPECT_FALSE(child.events.next().has_value());
}

TEST(ChildProcess, WritesToStandardInputAndClosesIt) {
    auto child = run_node(R"(
        let got = '';
        process.stdin.on('data', (d) => { got += d; });
        process.stdin.on('end', () => { process.stdout.write('read ' + JSON.stringify(got) + '\n'); });
    )");
    ASSERT_TRUE(child.process.write_all("hello\n"));
    // More than a pipe holds by default on Linux, 64 KiB, so write_all has to carry on while the
    // child reads and may not stop after a partial write.
    ASSERT_TRUE(child.process.write_all(std::string(200000, 'x')));
    // The child prints from its 'end' handler, so without this it would wait for more input and
    // collect() would not return.
    child.process.close_stdin();
    EXPECT_FALSE(child.process.write_all("late\n"));
    Collected c = collect(child.events);
    ASSERT_EQ(c.out.size(), 1u);
    // The text comes back as JSON, so the line feed that was sent appears as a backslash and an n.
    EXPECT_EQ(c.out[0], "read \"hello\\n" + std::string(200000, 'x') + "\"\n");
    EXPECT_EQ(c.exits, std::vector<ChildExit>{(ChildExit{0, std::nullopt})});
}

TEST(ChildProcess, KillIsCollectedOnceAndNeverRepeated) {
    // SIGTERM is caught and the timer keeps the child alive, so a polite signal would not end it.
    // The signal 9 expected below shows that kill() sends SIGKILL.
    auto child = run_node(
        "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000); console.log('up');");
    // Once "up" has arrived the SIGTERM handler is in place, since the script installs it first.
    auto first = child.events.next();
    ASSERT_TRUE(first && first->kind == ChildEventKind::OutLine);
    pid_t pid = child.process.pid();
    EXPECT_FALSE(child.process.try_wait().has_value());
    EXPECT_EQ(child.process.kill(), ChildProcess::KillResult::Sent);
    EXPECT_EQ(child.process.wait(), (ChildExit{std::nullopt, 9}));
    // Collected: no zombie is left, and the pid is never signalled again.
    EXPECT_TRUE(process_gone(pid));
    // After collection the kernel may give the pid to an unrelated process, so a second kill must
    // be refused and not sent.
    EXPECT_EQ(child.process.kill(), ChildProcess::KillResult::AlreadyCollected);
    // Although wait() has already collected the child, the channel still reports the end, and
    // reports it once.
    Collected c = collect(child.events);
    EXPECT_EQ(c.exits, std::vector<ChildExit>{(ChildExit{std::nullopt, 9})});
}

TEST(ChildProcess, WriteToAnEndedChildFailsWithoutSignal) {
    auto child = run_node("process.exit(0)");
    // Makes sure that the child is gone before the write; otherwise the bytes could still fit into
    // the pipe and the write would succeed.
    child.process.wait();
    collect(child.events);
    // SIGPIPE is ignored by this process, as by the shell: the write reports an error.
    EXPECT_FALSE(child.process.write_all("anyone there?\n"));
}

TEST(ChildProcess, ProgramIsRunByPathOnly) {
    char dir_template[] = "/tmp/qel-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    // "node" is on PATH, but a relative program name names a file, never a PATH search.
    std::string cwd = std::filesystem::current_path();
    // The new folder is empty, so "node" names no file here. A spawn that succeeded would mean
    // PATH had been searched.
    std::filesystem::current_path(dir);
    auto relative = spawn_child({"node", {"-e", "0"}, {}});
    // Put back before the first assertion, so a failure does not leave later tests in a folder
    // that is about to go.
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(relative);
    EXPECT_NE(relative.error().message.find("No such file"), std::string::npos)
        << relative.error().message;

    auto missing = spawn_child({dir + "/node", {}, {}});
    ASSERT_FALSE(missing);
    // A file created this way has no execute bit, so the spawn gets past "No such file" and fails
    // on permission.
    std::ofstream(dir + "/node") << "not executable";
    auto not_executable = spawn_child({dir + "/node", {}, {}});
    ASSERT_FALSE(not_executable);
    EXPECT_NE(not_executable.error().message.find("Permission denied"), std::string::npos)
        << not_executable.error().message;
    qel::test::remove_tree(dir);
}

TEST(ChildProcess, ChildDiesWithItsParentProcess) {
    // A stand-in shell spawns a child through the facility, then is SIGKILLed.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    UniqueFd report_read(report[0]), report_write(report[1]);
    // The fork stands in for the application. It must be a process of its own, since the test is
    // going to kill it with a signal that cannot be caught.
    pid_t shell = ::fork();
    if (shell == 0) {
        report_read.reset();
        auto child = spawn_child({NODE_PATH, {"-e", "setInterval(() => {}, 1000)"}, {}});
        if (!child) {
            ::_exit(1);
        }
        int pid = child->process.pid();
        // The pid goes through the pipe because the child belongs to the fork and the test has no
        // other way to learn it.
        [[maybe_unused]] auto n = ::write(report_write.get(), &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    // With this copy closed, the read below returns 0 and fails the check if the fork exits
    // without reporting; otherwise it would block.
    report_write.reset();
    int child_pid = 0;
    ASSERT_EQ(::read(report_read.get(), &child_pid, sizeof child_pid),
              static_cast<ssize_t>(sizeof child_pid));
    report_read.reset();
    // Alive before its parent is killed, so its end afterwards can be put down to that.
    EXPECT_FALSE(process_gone(child_pid));
    ::kill(shell, SIGKILL);
    int status;
    ::waitpid(shell, &status, 0);
    // The orphan is reparented and reaped by init (or a subreaper); it must not run on.
    const auto start = std::chrono::steady_clock::now();
    bool gone = false;
    // Polls because the end follows the parent's death asynchronously. The bound turns a surviving
    // child into a failure and not a hang.
    while (!gone && std::chrono::steady_clock::now() - start < 60s) {
        std::ifstream stat("/proc/" + std::to_string(child_pid) + "/stat");
        std::string fields;
        std::getline(stat, fields);
        // The state letter is two characters after the last ")": in "123 (node) S 1" that is index
        // 9, so the letter is at 11. The search runs from the back because the command name may
        // itself contain a ")".
        auto state = fields.empty() ? 'X' : fields[fields.rfind(')') + 2];
        // A zombie counts as gone: it no longer runs, and when it is collected is up to whichever
        // process adopted it. process_gone() would still call it present.
        gone = !stat || fields.empty() || state == 'Z' || state == 'X';
        if (!gone) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(gone) << "the child outlived its SIGKILLed parent";
}

}  // namespace
}  // namespace qel::shell

// SIGPIPE is ignored before any test runs, so the late writes in these tests return false and do
// not end the program.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
