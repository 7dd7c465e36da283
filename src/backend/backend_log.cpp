#include "backend/backend_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "shell/os/posix_fd.h"
#include "shell/private_folder.h"

namespace qel::backend {

namespace {

std::string some_or_none(const std::optional<std::int32_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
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
    const shell::UniqueFd log(
        ::open((logs_dir / "backend.log").c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!log.valid()) {
        return;
    }
    struct stat info {};
    const bool own_file =
        ::fstat(log.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    // A record that fails part-way is left as it is.
    if (own_file && shell::write_all(log.get(), tail)) {
        [[maybe_unused]] auto ignored = shell::write_all(log.get(), line);
    }
}

}  // namespace qel::backend
