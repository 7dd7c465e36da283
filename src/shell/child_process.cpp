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

// Moves a cut at `cut` back to the start of a UTF-8 sequence that it would split.
std::size_t utf8_safe_cut(std::string_view bytes, std::size_t cut) {
    std::size_t lead = cut;
    while (lead > 0 && cut - lead < 4) {
        --lead;
        if ((static_cast<unsigned char>(bytes[lead]) & 0xC0) != 0x80) {
            break;
        }
    }
    unsigned char b = static_cast<unsigned char>(bytes[lead]);
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return lead > 0 && lead + length > cut ? lead : cut;
}

}  // namespace

// ---- LineSplitter -----------------------------------------------------------------------------

template <class Emit>
void LineSplitter::split(std::string_view bytes, Emit emit) {
    m_buffer.append(bytes);
    std::size_t start = 0;
    // Invariant: m_buffer[start, start + m_scanned) holds neither LF nor CR.
    while (start < m_buffer.size()) {
        std::string_view rest(m_buffer.data() + start, m_buffer.size() - start);
        std::size_t end = rest.find('\n', m_scanned);
        if (end == std::string_view::npos) {
            end = rest.find('\r', m_scanned);
        }
        if (end != std::string_view::npos) {
            emit(rest.substr(0, end + 1));
            start += end + 1;
            m_scanned = 0;
            continue;
        }
        m_scanned = rest.size();
        if (rest.size() < MAX_LINE_UNIT) {
            break;
        }
        std::size_t cut = utf8_safe_cut(rest, MAX_LINE_UNIT);
        emit(rest.substr(0, cut));
        start += cut;
        m_scanned = 0;
    }
    m_buffer.erase(0, start);
    m_scanned = std::min(m_scanned, m_buffer.size());
}

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
    split(bytes, [&](std::string_view unit) { out.emplace_back(unit); });
}

void LineSplitter::feed(std::string_view bytes, std::string& units,
                        std::vector<std::size_t>& ends) {
    split(bytes, [&](std::string_view unit) {
        units.append(unit);
        ends.push_back(units.size());
    });
}

void LineSplitter::finish(std::vector<std::string>& out) {
    if (!m_buffer.empty()) {
        out.push_back(std::move(m_buffer));
    }
    m_buffer.clear();
    m_scanned = 0;
}

void LineSplitter::finish(std::string& units, std::vector<std::size_t>& ends) {
    if (!m_buffer.empty()) {
        units.append(m_buffer);
        ends.push_back(units.size());
    }
    m_buffer.clear();
    m_scanned = 0;
}

// ---- Shared state -----------------------------------------------------------------------------

namespace detail {

// What travels through the channel: the line units of one read, packed into one string, or a
// single event. Packing keeps allocation on the receiving thread, where the events are used.
struct Packet {
    ChildEventKind kind;
    std::string bytes;
    std::vector<std::size_t> ends;  // OutLine, ErrLine: the end of each unit in `bytes`
    ChildExit exit;
    std::size_t units() const { return ends.empty() ? 1 : ends.size(); }
};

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
        queued_units += packet.units();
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
            std::size_t begin = next_unit == 0 ? 0 : front.ends[next_unit - 1];
            event.bytes.assign(front.bytes, begin, front.ends[next_unit] - begin);
        }
        --queued_units;
        if (++next_unit >= front.units()) {
            queued_bytes -= front.bytes.size();
            queue.pop_front();
            next_unit = 0;
        }
        return event;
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
    LineSplitter splitter;
    detail::Packet packet{kind, {}, {}, {}};
    std::string chunk(READ_CHUNK, '\0');
    bool draining = false;
    bool settled = false;

    auto deliver = [&] {
        shared->push(std::move(packet));
        packet = detail::Packet{kind, {}, {}, {}};
    };

    // Reads up to `limit` bytes; returns false at end of file or on an error.
    auto read_some = [&](std::size_t limit, bool& more) {
        more = false;
        ssize_t n = ::read(pipe.get(), chunk.data(), std::min(limit, chunk.size()));
        if (n > 0) {
            splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), packet.bytes,
                          packet.ends);
            more = true;
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        if (n == 0) {
            splitter.finish(packet.bytes, packet.ends);
            deliver();
        } else {
            std::string message = std::string(stream == 0 ? "standard output" : "standard error") +
                                  ": " + errno_text(errno);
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
                budget -= std::min(budget, chunk.size());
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
            if (!read_some(chunk.size(), more)) {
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
    struct sigaction dfl {};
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
    const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> result = inherited;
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
    std::vector<std::string> env = child_environment(inherited, command.env);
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
    std::size_t first_unit;
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->receiver_cv.wait(
            lock, stop, [&] { return !m_shared->queue.empty() || m_shared->senders == 0; });
        if (m_shared->queue.empty()) {
            return false;
        }
        packets.swap(m_shared->queue);
        first_unit = std::exchange(m_shared->next_unit, 0);
        m_shared->queued_bytes = 0;
        m_shared->queued_units = 0;
        m_shared->sender_cv.notify_all();
    }
    // Unpacked outside the lock, so the readers go on meanwhile.
    for (detail::Packet& packet : packets) {
        if (packet.ends.empty()) {
            out.push_back(ChildEvent{packet.kind, std::move(packet.bytes), packet.exit});
            continue;
        }
        for (std::size_t unit = first_unit; unit < packet.ends.size(); ++unit) {
            std::size_t begin = unit == 0 ? 0 : packet.ends[unit - 1];
            out.push_back(ChildEvent{
                packet.kind, std::string(packet.bytes, begin, packet.ends[unit] - begin), {}});
        }
        first_unit = 0;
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
