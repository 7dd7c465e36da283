#include "backend/backend_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "shell/private_folder.h"

namespace qel::backend {

namespace {

std::string some_or_none(const std::optional<std::int32_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// Writes all bytes, retrying short and interrupted writes; false at the first error.
bool write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string debug_form(const BackendExit& exit) {
    return "BackendExit { code: " + some_or_none(exit.code) +
           ", signal: " + some_or_none(exit.signal) + " }";
}

std::string stop_line(const BackendExit& exit) {
    return "[qel] the backend stopped: " + debug_form(exit) + "\n";
}

void append_log_record(const std::filesystem::path& logs_dir, std::string_view tail,
                       std::string_view line) {
    // The log holds the backend's raw error output: its folders and the file are the user's
    // alone, whatever the umask.
    [[maybe_unused]] auto ignored = shell::create_private_dirs(logs_dir);
    // A link planted in its place is not followed, and a planted fifo cannot hold the watcher
    // (O_NONBLOCK); only a plain file of this user is written to.
    int fd = ::open((logs_dir / "backend.log").c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    const bool own_file =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    // A record that fails part-way is left as it is.
    if (own_file && write_fully(fd, tail)) {
        write_fully(fd, line);
    }
    ::close(fd);
}

}  // namespace qel::backend
