#include "backend/backend_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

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
    std::error_code ignored;
    std::filesystem::create_directories(logs_dir, ignored);
    int fd =
        ::open((logs_dir / "backend.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    // A record that fails part-way is left as it is.
    if (write_fully(fd, tail)) {
        write_fully(fd, line);
    }
    ::close(fd);
}

}  // namespace qel::backend
