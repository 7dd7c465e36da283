/*
 * Starts programs in two ways. run_program resolves the name on PATH, wires up the standard
 * streams, spawns, drains the captured pipes until they end and only then reaps the process, so it
 * blocks for the program's whole run. start_detached forks twice so that the program belongs to no
 * caller, and learns through a close-on-exec pipe whether execve succeeded. In both, the parent
 * has to close its own write ends before it reads, since a pipe reports its end only once no
 * writer is left.
 */
#include "update/bundle/bundle_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "shell/os/posix_fd.h"

extern char** environ;

namespace qel::update {

namespace {

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

using shell::UniqueFd;

// Appends what `output_end` and `errors_end` deliver to `output` and `errors` until their
// ends; either may be -1. Both at once, so that a program that fills one pipe while we wait on
// the other cannot block us, nor we it.
void exchange(UniqueFd& output_end, std::string& output, UniqueFd& errors_end,
              std::string& errors) {
    while (output_end.valid() || errors_end.valid()) {
        // poll skips entries with a negative descriptor and gives them zero revents, so a stream
        // that was never captured or has already ended needs no special case. Slot 0 is always
        // idle, which is why the readers below are matched with fds[i + 1].
        pollfd fds[3] = {{-1, 0, 0}, {output_end.get(), POLLIN, 0}, {errors_end.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        std::pair<UniqueFd*, std::string*> readers[] = {{&output_end, &output},
                                                        {&errors_end, &errors}};
        for (std::size_t i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone,
            // and the read that then returns 0 is what ends the stream.
            if (fds[i + 1].revents == 0) {
                continue;
            }
            auto [end, text] = readers[i];
            char buffer[4096];
            const ssize_t count = ::read(end->get(), buffer, sizeof buffer);
            if (count > 0) {
                // One read per wakeup is enough, because poll reports the descriptor again while
                // bytes remain.
                text->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                // A read error other than EINTR counts as the end of that stream; the text
                // gathered so far is kept and the loop goes on with the other one.
                end->reset();
            }
        }
    }
}

// Owns posix_spawn's file actions.
class SpawnActions {
public:
    // Initialised and destroyed in pairs, so copying is disabled: two owners would destroy the
    // same actions twice.
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string_view::npos) {
        return std::filesystem::path(name);
    }
    // An unset PATH falls back to the two system folders, while a PATH that is set but empty is
    // one empty entry, the current folder.
    const char* path_variable = std::getenv("PATH");
    std::string_view folders = path_variable != nullptr ? path_variable : "/usr/bin:/bin";
    while (true) {
        const std::size_t colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        // An empty entry means the current folder, as in a shell.
        std::filesystem::path candidate =
            std::filesystem::path(folder.empty() ? "." : folder) / std::string(name);
        // The regular-file test matters because a folder usually passes X_OK too, where it only
        // means that it may be entered.
        struct stat info{};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        // Drops the entry just tried and its colon. With "/opt/bin:" the first round tries
        // /opt/bin and leaves an empty rest, so the second round tries "." and then finds no colon
        // and stops.
        folders.remove_prefix(colon + 1);
    }
}

std::expected<ProgramEnd, Error> run_program(const std::vector<std::string>& argv, Output output,
                                             int input) {
    if (argv.empty()) {
        return std::unexpected(Error("no program to run"));
    }
    std::optional<std::filesystem::path> program = find_on_path(argv[0]);
    if (!program) {
        return std::unexpected(Error(argv[0] + ": " + os_error_text(ENOENT)));
    }

    const bool capture = output == Output::Capture || output == Output::CaptureWithErrors;
    int pipe_ends[2] = {-1, -1};
    // Close-on-exec keeps these ends out of the started program; the copies that dup2 makes on
    // descriptors 1 and 2 lack the flag and stay open there.
    if (capture && ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return std::unexpected(Error(os_error_text(errno)));
    }
    UniqueFd read_end(pipe_ends[0]);
    UniqueFd write_end(pipe_ends[1]);
    int error_pipe_ends[2] = {-1, -1};
    if (output == Output::CaptureWithErrors && ::pipe2(error_pipe_ends, O_CLOEXEC) != 0) {
        return std::unexpected(Error(os_error_text(errno)));
    }
    UniqueFd errors_read_end(error_pipe_ends[0]);
    UniqueFd errors_write_end(error_pipe_ends[1]);
    SpawnActions actions;
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(actions.get(), input, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (capture) {
        posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    }
    if (output == Output::CaptureWithErrors) {
        posix_spawn_file_actions_adddup2(actions.get(), errors_write_end.get(), STDERR_FILENO);
    } else if (output == Output::Discard) {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // Has to follow the opening of /dev/null above, since it copies whatever descriptor 1 is
        // at that moment; the file actions run in the order they were added.
        posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    }

    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // Only pointers are stored, so the strings in argv must stay unchanged until the spawn
        // returns. The cast merely suits the C signature.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    const int spawn_error =
        ::posix_spawn(&pid, program->c_str(), actions.get(), nullptr, args.data(), environ);
    // Without closing these copies, exchange would never see the end of either pipe, even after
    // the program had exited.
    write_end.reset();
    errors_write_end.reset();
    // posix_spawn returns its error number instead of setting errno.
    if (spawn_error != 0) {
        return std::unexpected(Error(argv[0] + ": " + os_error_text(spawn_error)));
    }

    ProgramEnd end;
    // Before waitpid on purpose: a program with more output than a pipe holds would block on its
    // write and never exit. For streams that are not captured, both ends are -1 and this returns
    // at once.
    exchange(read_end, end.output, errors_read_end, end.errors);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(Error(os_error_text(errno)));
        }
    }
    // A program killed by a signal has no exit status and gets -1, which no normal exit can yield,
    // as those lie between 0 and 255.
    end.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

}  // namespace qel::update

namespace qel::update {

std::expected<void, Error> start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& argv, int pass_fd) {
    // Everything the children need is made before the fork: after it, in a process with other
    // threads, only async-signal-safe calls are made.
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    // Carries one int, the errno of a failed execve. A successful execve closes the write end
    // through O_CLOEXEC and sends nothing.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::unexpected(Error(os_error_text(errno)));
    }
    UniqueFd report_read(report[0]), report_write(report[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        return std::unexpected(Error(os_error_text(errno)));
    }
    if (child == 0) {
        ::setsid();
        // The first child has become a session leader and ends at once, so the grandchild is
        // orphaned and adopted by another process. Exit status 1 tells the parent that this second
        // fork failed.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
        }
        if (pass_fd >= 0) {
            // dup2 onto another number clears close-on-exec; onto itself it would not.
            if (pass_fd == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(pass_fd, 3);
            }
        }
        ::execve(program.c_str(), arguments.data(), environ);
        // Saved before write, which may overwrite errno.
        const int error = errno;
        [[maybe_unused]] ssize_t written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    report_write.reset();
    int status = 0;
    // Returns quickly, as the first child lives only until its own fork, and leaves no zombie
    // behind.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(Error("cannot start " + program.native()));
    }
    int error = 0;
    ssize_t count = 0;
    do {
        count = ::read(report_read.get(), &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    // A missing program sends ENOENT, so count equals the size of an int and the message names the
    // cause; after a successful start the read returns 0 and this is passed over.
    if (count == static_cast<ssize_t>(sizeof error)) {
        return std::unexpected(
            Error("cannot start " + program.native() + ": " + os_error_text(error)));
    }
    return {};
}

}  // namespace qel::update
