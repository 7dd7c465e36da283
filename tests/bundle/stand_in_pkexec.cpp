// A stand-in for pkexec once an administrator has agreed: installed setuid root by a test, it
// runs its arguments as root with a bare environment, PKEXEC_UID naming the caller, and the
// caller's standard input, as pkexec does.
//
//   pkexec <program> [<argument>...]
//
// QEL_TEST_AS_CALLER, when set, is run first by /bin/sh as the calling user: the test's stand-in
// for the user's own processes acting between the check and the privileged step.

#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: pkexec <program> [<argument>...]\n");
        return 127;
    }
    if (const char* as_caller = getenv("QEL_TEST_AS_CALLER"); as_caller != nullptr) {
        const pid_t child = fork();
        if (child == 0) {
            const int nothing = open("/dev/null", O_RDONLY);
            if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 ||
                setresgid(getgid(), getgid(), getgid()) != 0 ||
                setresuid(getuid(), getuid(), getuid()) != 0) {
                _exit(127);
            }
            execl("/bin/sh", "sh", "-c", as_caller, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            fprintf(stderr, "pkexec: QEL_TEST_AS_CALLER failed\n");
            return 127;
        }
    }
    const uid_t caller = getuid();
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        perror("pkexec: becoming root");
        return 127;
    }
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char caller_uid[32];
    snprintf(caller_uid, sizeof caller_uid, "PKEXEC_UID=%u", static_cast<unsigned>(caller));
    char* environment[] = {path, caller_uid, nullptr};
    execve(argv[1], argv + 1, environment);
    perror(argv[1]);
    return 127;
}
