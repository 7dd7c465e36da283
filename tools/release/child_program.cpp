/*
 * Starts a child program with posix_spawnp, blocks until it ends and folds exit status and fatal
 * signal into one int; a failed start or wait comes back as an Error.
 */
#include "release/child_program.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qel::release {

std::expected<int, Error> run_program(const std::vector<std::string>& argv, int error_output) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (error_output >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);
    }
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return std::unexpected(Error("cannot run " + argv[0] + ": " + std::strerror(error)));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(
                Error("cannot wait for " + argv[0] + ": " + std::strerror(errno)));
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Without WUNTRACED, a child that did not exit was ended by a signal: SIGKILL, 9, gives 137.
    return 128 + WTERMSIG(status);
}

}  // namespace qel::release
