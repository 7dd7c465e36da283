#pragma once
// The child-process facility: starts a program with three pipes, reports its output in line
// units and its end as events on a channel, writes to its standard input, kills and reaps it.
//
// Guarantees:
// - One reader thread per output stream; each event holds exactly one line unit (line_units.h):
//   the bytes up to and including the first LF in the buffer, else up to and including the
//   first CR; at end of file the last piece unchanged. A unit longer than MAX_LINE_UNIT bytes is
//   delivered in pieces of at most that size, so a stream without line breaks cannot grow
//   memory. A receiver may take the units of each read together instead (next_blocks).
// - `Exited` follows every line the process wrote before it ended, yet never waits for a
//   grandchild that keeps the pipes open.
// - The end is collected once, by the child's reaper thread; `wait()` waits for that collection.
//   Signals go through a pidfd, so a reaped (and possibly reused) pid is never signalled.
// - The reaper thread also spawns the child and lives exactly as long as it; the child gets
//   PR_SET_PDEATHSIG(SIGKILL), so it ends with the shell even when the shell is SIGKILLed.
// - The channel is bounded: when the receiver falls behind, the readers stop reading and the
//   child blocks on its own writes, so memory stays flat under any amount of output.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "shell/application.h"
#include "shell/line_units.h"
#include "shell/os/posix_fd.h"

namespace qel::shell {

// The end of a child process: `code` when it exited by itself, `signal` when a signal ended it.
struct ChildExit {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;

    friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

enum class ChildEventKind { OutLine, ErrLine, ReadError, Exited };

struct ChildEvent {
    ChildEventKind kind;
    std::string bytes;  // OutLine and ErrLine: the raw line unit; ReadError: the message
    ChildExit exit;     // Exited only
};

// What next_blocks hands over: for OutLine and ErrLine every line unit of one read, one after
// another in `bytes`, with the end of each within it in `ends`; ReadError and Exited as in
// ChildEvent, without ends.
struct ChildBlock {
    ChildEventKind kind;
    std::string bytes;
    std::vector<std::size_t> ends;
    ChildExit exit;

    // Any thread. Unit `i` of an OutLine or ErrLine block.
    std::string_view unit(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
};

namespace detail {
struct ChildShared;
}

// The receiving end of a child's events. Move-only; any one thread may receive.
class ChildEvents {
public:
    explicit ChildEvents(std::shared_ptr<detail::ChildShared> shared);
    ChildEvents(ChildEvents&&) noexcept = default;
    ChildEvents& operator=(ChildEvents&&) noexcept = default;
    ~ChildEvents();

    // Blocks for the next event; none once the channel is closed and empty.
    std::optional<ChildEvent> next();
    // Blocks until at least one event is there, then moves all queued events into `out`.
    // False once the channel is closed and empty, or once `stop` is requested and the channel
    // is empty: a grandchild that keeps the pipes open keeps the channel open too.
    bool next_batch(std::deque<ChildEvent>& out, std::stop_token stop = {});
    // The same, a block per read: each read's line units stay together in one buffer, as the
    // reader filled it, and are never copied one by one. Units already received with next()
    // are not in the first block.
    bool next_blocks(std::deque<ChildBlock>& out, std::stop_token stop = {});

private:
    std::shared_ptr<detail::ChildShared> m_shared;
};

// The handle of a running child: the process and the write end of its standard input.
// Move-only. Releasing it closes standard input and does not stop the process.
class ChildProcess {
public:
    ChildProcess(std::shared_ptr<detail::ChildShared> shared, UniqueFd stdin_fd);

    int pid() const;

    // Any thread. Writes all of `bytes` to the child's standard input, retrying short and
    // interrupted writes. With a deadline, gives up when it passes (a child that does not
    // read its input cannot block the caller beyond it).
    std::expected<void, Error> write_all(
        std::string_view bytes,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Any thread. Sends SIGKILL to this process alone, unless its end has been collected.
    enum class KillResult { Sent, AlreadyCollected, Failed };
    KillResult kill();

    // Any thread. Blocks until the reaper has collected the end.
    ChildExit wait();
    // Any thread. The collected end, if the reaper has collected it.
    std::optional<ChildExit> try_wait() const;

    // Closes the shell's end of standard input (the child reads end of file).
    void close_stdin();

private:
    std::shared_ptr<detail::ChildShared> m_shared;
    UniqueFd m_stdin;
};

// What to start. The program is run by its path (never searched along PATH); the environment
// is the shell's own without the variables named in `unset`, plus `env`, set in order, each
// replacing an inherited variable of that name.
struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  // not including argv[0]; passed as bytes
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset = {};
};

struct SpawnedChild {
    ChildProcess process;
    ChildEvents events;
};

// Any thread. Starts the command with piped standard input, output and error. The child stays
// in the shell's process group and working directory. Fails when the program cannot be run.
std::expected<SpawnedChild, Error> spawn_child(const ChildCommand& command);

// The environment block a command gets: `inherited` ("NAME=value" entries) without the names
// in `unset`, with `set` applied in order. Pure; exposed for tests.
std::vector<std::string> child_environment(
    const std::vector<std::string>& inherited,
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset = {});

// The facility as registered on the application builder.
class ChildProcessFacility : public Facility {
public:
    std::string_view name() const override { return "child-process"; }
    std::expected<void, Error> initialise(const AppHandle&) override { return {}; }
    // Any thread.
    std::expected<SpawnedChild, Error> spawn(const ChildCommand& command) {
        return spawn_child(command);
    }
};

}  // namespace qel::shell
