// qel-ai-swap: exchanges two paths in one atomic step and says how it went.
//
//   qel-ai-swap <new bundle> <bundle>
//
// Prints "swapped" when the kernel exchanged the two paths, "failed" when it refused (the
// replacement script then moves the folders instead). The bundle's privileged replacement
// runs it as administrator.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <new bundle> <bundle>\n", argc > 0 ? argv[0] : "qel-ai-swap");
        return 2;
    }
    if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0) {
        puts("swapped");
        return 0;
    }
    fprintf(stderr, "%s: %s\n", argv[0], std::strerror(errno));
    puts("failed");
    return 1;
}
