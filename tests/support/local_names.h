#pragma once
// Made-up web addresses of a test that stay on this machine. While the window decides where a
// page's navigation goes, the web view's network process already looks up the server's name
// and connects to it ahead of the load; a test's links to web addresses would reach the network
// that way. Run as root, `resolve_to_loopback` gives this process (and the processes it starts)
// a mount namespace of its own in which the names are in /etc/hosts, on 127.0.0.1 and ::1: the
// lookups are answered here and the connections ahead end at loopback. Otherwise it does nothing.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qel::test {

inline void resolve_to_loopback(const std::vector<std::string>& names) {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return;
    }
    std::ostringstream hosts;
    hosts << std::ifstream("/etc/hosts").rdbuf() << '\n';
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        hosts << loopback;
        for (const std::string& name : names) {
            hosts << ' ' << name;
        }
        hosts << '\n';
    }
    char path[] = "/tmp/qel-test-hosts-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return;
    }
    const std::string text = hosts.str();
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fchmod(fd, 0644);
    close(fd);
    if (written) {
        mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr);
    }
    unlink(path);  // the bind mount keeps the file for as long as this namespace lives
}

}  // namespace qel::test
