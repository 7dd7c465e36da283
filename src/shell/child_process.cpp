#include "shell/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

extern char** environ;

namespace qel::shell {

namespace {

// How much undelivered output the channel holds before the readers wait for the receiver.
constexpr std::size_t CHANNEL_BYTES = 4 << 20;
constexpr std::size_t CHANNEL_EVENTS = 8192;
constexpr std::size_t READ_CHUNK = 256 << 10;
// Larger output pipes let a busy child write on while a reader is busy delivering.
constexpr int OUTPUT_PIPE_SIZE = 1 << 20;

std::string errno_text(int error) {
    return std::strerror(error);
}

struct Pipe {
    UniqueFd read, write;
};

std::expected<Pipe, Error> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(Error("couldn't create a pipe: " + errno_text(errno)));
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

// ---- Shared state -----------------------------------------------------------------------------

namespace detail {

// What travels through the channel: the line units of one read, in the buffer the reader read
// them into, or a single event. Whole blocks keep allocation and copying off the line path.
using Packet = ChildBlock;

// How many events a packet makes.
std::size_t units_of(const Packet& packet) {
    return packet.ends.empty() ? 1 : packet.ends.size();
}

struct ChildShared {
    std::mutex mutex;
    // Events arrived or the channel closed; "_any" so that a receiver's stop request wakes it.
    std::condition_variable_any receiver_cv;
    std::condition_variable sender_cv;  // room in the channel
    std::condition_variable state_cv;   // collection and reader drains

    // The channel.
    std::deque<Packet> queue;
    std::size_t next_unit = 0;  // units of queue.front() already received
    std::size_t queued_bytes = 0;
    std::size_t queued_units = 0;
    int senders = 3;  // two readers and the reaper
    bool receiver_gone = false;

    // The process.
    pid_t pid = -1;
    UniqueFd pidfd;
    std::optional<ChildExit> collected;

    // The drain after the end: each reader reads what the pipe held and then settles.
    bool drain_requested = false;
    bool settled[2] = {false, false};
    UniqueFd wake[2];

    // Blocks while the channel is full; drops the packet when nobody receives any more.
    void push(Packet&& packet) {
        if (packet.kind != ChildEventKind::Exited && packet.kind != ChildEventKind::ReadError &&
            packet.ends.empty()) {
            return;
        }
        std::unique_lock lock(mutex);
        sender_cv.wait(lock, [&] {
            return receiver_gone || queue.empty() ||
                   (queued_bytes < CHANNEL_BYTES && queued_units < CHANNEL_EVENTS);
        });
        if (receiver_gone) {
            return;
        }
        bool was_empty = queue.empty();
        queued_bytes += packet.bytes.size();
        queued_units += units_of(packet);
        queue.push_back(std::move(packet));
        if (was_empty) {
            receiver_cv.notify_one();
        }
    }

    // The receiver's side, under the lock: moves out the next unit of the front packet.
    ChildEvent pop_unit() {
        Packet& front = queue.front();
        ChildEvent event{front.kind, {}, front.exit};
        if (front.ends.empty()) {
            event.bytes = std::move(front.bytes);
        } else {
            event.bytes = front.unit(next_unit);
        }
        --queued_units;
        if (++next_unit >= units_of(front)) {
            queued_bytes -= front.bytes.size();
            queue.pop_front();
            next_unit = 0;
        }
        return event;
    }

    // The receiver's side: waits for the first packet, then moves every queued packet into
    // `packets`, with the number of units of the first that next() has already taken. False
    // once the channel is closed and empty, or `stop` is requested while it is empty.
    bool take_all(std::deque<Packet>& packets, std::size_t& first_unit, std::stop_token stop) {
        std::unique_lock lock(mutex);
        receiver_cv.wait(lock, stop, [&] { return !queue.empty() || senders == 0; });
        if (queue.empty()) {
            return false;
        }
        packets.swap(queue);
        first_unit = std::exchange(next_unit, 0);
        queued_bytes = 0;
        queued_units = 0;
        sender_cv.notify_all();
        return true;
    }

    void sender_done() {
        std::lock_guard lock(mutex);
        if (--senders == 0) {
            receiver_cv.notify_all();
        }
    }

    void settle(int stream) {
        std::lock_guard lock(mutex);
        settled[stream] = true;
        state_cv.notify_all();
    }
};

}  // namespace detail

namespace {

using detail::ChildShared;

// One reader thread per output stream (0: standard output, 1: standard error).
void read_stream(std::shared_ptr<ChildShared> shared, int stream, UniqueFd pipe) {
    const ChildEventKind kind = stream == 0 ? ChildEventKind::OutLine : ChildEventKind::ErrLine;
    const int wake = shared->wake[stream].get();
    // Each read lands in the block that is handed on whole.
    LineBlocks blocks;
    bool draining = false;
    bool settled = false;

    auto deliver = [&] {
        if (blocks.has_units()) {
            detail::Packet packet{kind, {}, {}, {}};
            blocks.take(packet.bytes, packet.ends);
            shared->push(std::move(packet));
        }
    };

    // Reads up to `limit` bytes; returns false at end of file or on an error.
    auto read_some = [&](std::size_t limit, bool& more) {
        more = false;
        int error = 0;
        const ssize_t n =
            blocks.read_from(std::min(limit, READ_CHUNK), [&](char* into, std::size_t room) {
                const ssize_t got = ::read(pipe.get(), into, room);
                error = errno;
                return got;
            });
        if (n > 0) {
            more = true;
            return true;
        }
        if (n < 0 && (error == EAGAIN || error == EINTR)) {
            return true;
        }
        if (n == 0) {
            blocks.finish();
            deliver();
        } else {
            std::string message = std::string(stream == 0 ? "standard output" : "standard error") +
                                  ": " + errno_text(error);
            deliver();
            shared->push(detail::Packet{ChildEventKind::ReadError, std::move(message), {}, {}});
        }
        return false;
    };

    for (;;) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, settled ? 1 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (!settled && (fds[1].revents & POLLIN)) {
            std::uint64_t value;
            [[maybe_unused]] auto ignored = ::read(wake, &value, sizeof value);
            draining = true;
        }
        if (draining) {
            // The process has ended: everything it wrote is in the pipe now. Read that much
            // (and whatever little follows), then let the reaper report the end.
            int available = 0;
            ::ioctl(pipe.get(), FIONREAD, &available);
            std::size_t budget = static_cast<std::size_t>(std::max(available, 0)) + READ_CHUNK;
            bool open = true, more = true;
            while (open && more && budget > 0) {
                open = read_some(budget, more);
                budget -= std::min(budget, READ_CHUNK);
                deliver();
            }
            if (!open) {
                break;
            }
            shared->settle(stream);
            draining = false;
            settled = true;
            continue;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            bool more;
            if (!read_some(READ_CHUNK, more)) {
                break;
            }
            deliver();
        }
    }
    shared->settle(stream);
    shared->sender_done();
}

ChildExit exit_of(const siginfo_t& info) {
    ChildExit exit;
    if (info.si_code == CLD_EXITED) {
        exit.code = info.si_status;
    } else {
        exit.signal = info.si_status;
    }
    return exit;
}

// The reaper: waits for the end, collects it once, lets the readers drain, reports `Exited`.
void reap(std::shared_ptr<ChildShared> shared) {
    siginfo_t info{};
    for (;;) {
        pollfd fd{shared->pidfd.get(), POLLIN, 0};
        int ready = ::poll(&fd, 1, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PIDFD, static_cast<id_t>(shared->pidfd.get()), &info, WEXITED) == 0) {
            break;
        }
        if (errno != EINTR) {
            // Cannot happen for our own unreaped child; report an end rather than hang.
            info.si_code = CLD_KILLED;
            info.si_status = SIGKILL;
            break;
        }
    }
    ChildExit exit = exit_of(info);
    {
        std::unique_lock lock(shared->mutex);
        shared->collected = exit;
        shared->drain_requested = true;
        shared->state_cv.notify_all();
    }
    for (auto& wake : shared->wake) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake.get(), &one, sizeof one);
    }
    {
        std::unique_lock lock(shared->mutex);
        shared->state_cv.wait(lock, [&] { return shared->settled[0] && shared->settled[1]; });
    }
    shared->push(detail::Packet{ChildEventKind::Exited, {}, {}, exit});
    shared->sender_done();
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(pid_t parent, int in, int out, int err, int report,
                             const char* program, char* const* argv, char* const* envp) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(127);  // the shell died before the line above took effect
    }
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        int error = errno;
        [[maybe_unused]] auto ignored = ::write(report, &error, sizeof error);
        ::_exit(127);
    }
    // Nothing else of the shell's leaks into the child.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program, argv, envp);
    int error = errno;
    [[maybe_unused]] auto ignored = ::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

std::vector<std::string> child_environment(
    const std::vector<std::string>& inherited,
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset) {
    std::vector<std::string> result = inherited;
    for (const std::string& name : unset) {
        const std::string prefix = name + "=";
        std::erase_if(result, [&](const std::string& entry) { return entry.starts_with(prefix); });
    }
    for (const auto& [name, value] : set) {
        std::string prefix = name + "=";
        std::erase_if(result, [&](const std::string& entry) { return entry.starts_with(prefix); });
        result.push_back(prefix + value);
    }
    return result;
}

std::expected<SpawnedChild, Error> spawn_child(const ChildCommand& command) {
    // Everything the child needs is prepared here, before fork.
    std::vector<std::string> inherited;
    for (char** entry = environ; entry && *entry; ++entry) {
        inherited.emplace_back(*entry);
    }
    std::vector<std::string> env = child_environment(inherited, command.env, command.unset);
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = command.program.native();
    std::vector<std::string> args = command.args;
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    auto report = make_pipe();
    for (auto* pipe : {&in, &out, &err, &report}) {
        if (!*pipe) {
            return std::unexpected(pipe->error());
        }
    }
    auto shared = std::make_shared<ChildShared>();
    for (auto& wake : shared->wake) {
        wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.get() < 0) {
            return std::unexpected(Error("couldn't create an event: " + errno_text(errno)));
        }
    }

    // The thread that forks is the child's parent for PR_SET_PDEATHSIG, so the reaper forks:
    // it lives exactly as long as the child does.
    std::promise<std::expected<void, Error>> started;
    auto result = started.get_future();
    // The thread owns the promise; what it borrows by reference is used only before it
    // fulfils the promise, while this function still waits.
    std::thread([&, shared, started = std::move(started)]() mutable {
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            exec_child(parent, in->read.get(), out->write.get(), err->write.get(),
                       report->write.get(), program.c_str(), argv.data(), envp.data());
        }
        if (pid < 0) {
            started.set_value(
                std::unexpected(Error("couldn't start " + program + ": " + errno_text(errno))));
            return;
        }
        in->read.reset();
        out->write.reset();
        err->write.reset();
        report->write.reset();
        int error = 0;
        ssize_t n;
        do {
            n = ::read(report->read.get(), &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        if (n == sizeof error) {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            started.set_value(
                std::unexpected(Error("couldn't start " + program + ": " + errno_text(error))));
            return;
        }
        shared->pid = pid;
        shared->pidfd = UniqueFd(pidfd_open(pid));
        if (shared->pidfd.get() < 0) {
            // Without a pidfd the child could not be signalled safely: end it now.
            int open_error = errno;
            ::kill(pid, SIGKILL);
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            started.set_value(std::unexpected(
                Error("couldn't watch " + program + ": " + errno_text(open_error))));
            return;
        }
        UniqueFd out_read = std::move(out->read), err_read = std::move(err->read);
        for (int fd : {out_read.get(), err_read.get()}) {
            set_nonblocking(fd);
            ::fcntl(fd, F_SETPIPE_SZ, OUTPUT_PIPE_SIZE);  // a smaller pipe still works
        }
        std::thread(read_stream, shared, 0, std::move(out_read)).detach();
        std::thread(read_stream, shared, 1, std::move(err_read)).detach();
        started.set_value({});
        reap(std::move(shared));
    }).detach();

    if (auto ok = result.get(); !ok) {
        return std::unexpected(ok.error());
    }
    set_nonblocking(in->write.get());
    return SpawnedChild{ChildProcess(shared, std::move(in->write)), ChildEvents(shared)};
}

// ---- ChildEvents ------------------------------------------------------------------------------

ChildEvents::ChildEvents(std::shared_ptr<detail::ChildShared> shared)
    : m_shared(std::move(shared)) {}

ChildEvents::~ChildEvents() {
    if (!m_shared) {
        return;
    }
    std::lock_guard lock(m_shared->mutex);
    m_shared->receiver_gone = true;
    m_shared->queue.clear();
    m_shared->queued_bytes = 0;
    m_shared->queued_units = 0;
    m_shared->next_unit = 0;
    m_shared->sender_cv.notify_all();
}

bool ChildEvents::next_batch(std::deque<ChildEvent>& out, std::stop_token stop) {
    std::deque<detail::Packet> packets;
    std::size_t first_unit = 0;
    if (!m_shared->take_all(packets, first_unit, stop)) {
        return false;
    }
    // Unpacked outside the lock, so the readers go on meanwhile.
    for (detail::Packet& packet : packets) {
        if (packet.ends.empty()) {
            out.push_back(ChildEvent{packet.kind, std::move(packet.bytes), packet.exit});
            continue;
        }
        for (std::size_t unit = first_unit; unit < packet.ends.size(); ++unit) {
            out.push_back(ChildEvent{packet.kind, std::string(packet.unit(unit)), {}});
        }
        first_unit = 0;
    }
    return true;
}

bool ChildEvents::next_blocks(std::deque<ChildBlock>& out, std::stop_token stop) {
    std::deque<ChildBlock> blocks;
    std::size_t first_unit = 0;
    if (!m_shared->take_all(blocks, first_unit, stop)) {
        return false;
    }
    if (first_unit > 0) {
        // next() has taken the front block's first units: only the rest is handed over.
        ChildBlock& front = blocks.front();
        const std::size_t taken = front.ends[first_unit - 1];
        front.bytes.erase(0, taken);
        front.ends.erase(front.ends.begin(),
                         front.ends.begin() + static_cast<std::ptrdiff_t>(first_unit));
        for (std::size_t& end : front.ends) {
            end -= taken;
        }
    }
    if (out.empty()) {
        out.swap(blocks);
    } else {
        std::move(blocks.begin(), blocks.end(), std::back_inserter(out));
    }
    return true;
}

std::optional<ChildEvent> ChildEvents::next() {
    std::unique_lock lock(m_shared->mutex);
    m_shared->receiver_cv.wait(lock,
                               [&] { return !m_shared->queue.empty() || m_shared->senders == 0; });
    if (m_shared->queue.empty()) {
        return std::nullopt;
    }
    ChildEvent event = m_shared->pop_unit();
    m_shared->sender_cv.notify_all();
    return event;
}

// ---- ChildProcess -----------------------------------------------------------------------------

ChildProcess::ChildProcess(std::shared_ptr<detail::ChildShared> shared, UniqueFd stdin_fd)
    : m_shared(std::move(shared)), m_stdin(std::move(stdin_fd)) {}

int ChildProcess::pid() const {
    return m_shared ? m_shared->pid : -1;
}

std::expected<void, Error> ChildProcess::write_all(
    std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!m_stdin.valid()) {
        return std::unexpected(Error("standard input is closed"));
    }
    auto written = shell::write_all(m_stdin.get(), bytes, deadline);
    if (!written) {
        if (written.error() == std::errc::timed_out) {
            return std::unexpected(Error("the child does not read its input"));
        }
        return std::unexpected(Error(written.error().message()));
    }
    return {};
}

ChildProcess::KillResult ChildProcess::kill() {
    if (!m_shared) {
        return KillResult::Failed;
    }
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->collected) {
        return KillResult::AlreadyCollected;
    }
    // Through the pidfd: should the reaper collect the end meanwhile, this fails harmlessly
    // instead of reaching a process that reuses the pid.
    return pidfd_send_signal(m_shared->pidfd.get(), SIGKILL) == 0 ? KillResult::Sent
                                                                  : KillResult::Failed;
}

ChildExit ChildProcess::wait() {
    std::unique_lock lock(m_shared->mutex);
    m_shared->state_cv.wait(lock, [&] { return m_shared->collected.has_value(); });
    return *m_shared->collected;
}

std::optional<ChildExit> ChildProcess::try_wait() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->collected;
}

void ChildProcess::close_stdin() {
    m_stdin.reset();
}

}  // namespace qel::shell
