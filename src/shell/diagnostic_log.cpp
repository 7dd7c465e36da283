#include "shell/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "common/utf8.h"
#include "shell/os/posix_fd.h"
#include "shell/private_folder.h"

namespace qel::shell {

namespace {

// One append at a time in this process: the size check, the rename and the writes of a record
// belong together.
std::mutex g_append_mutex;

// The log file, opened for appending if it is a plain file of this user.
UniqueFd open_own_log(const std::filesystem::path& file, off_t& size) {
    UniqueFd log(::open(file.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!log.valid()) {
        return log;
    }
    struct stat info{};
    if (::fstat(log.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return UniqueFd();
    }
    size = info.st_size;
    return log;
}

}  // namespace

void append_private_log(const std::filesystem::path& logs_dir, std::string_view name,
                        std::initializer_list<std::string_view> pieces,
                        std::optional<std::uint64_t> max_bytes) {
    std::lock_guard lock(g_append_mutex);
    // The logs hold diagnostic output: its folders and files are the user's alone, whatever
    // the umask.
    [[maybe_unused]] auto ignored = create_private_dirs(logs_dir);
    const std::filesystem::path file = logs_dir / name;
    off_t size = 0;
    UniqueFd log = open_own_log(file, size);
    if (!log.valid()) {
        return;
    }
    std::uint64_t record = 0;
    for (std::string_view piece : pieces) {
        record += piece.size();
    }
    if (max_bytes && size > 0 && static_cast<std::uint64_t>(size) + record > *max_bytes) {
        // rename() moves the name, never what a link might lead to; the file just checked is
        // the one that is kept.
        const std::filesystem::path previous = file.string() + ".1";
        if (::rename(file.c_str(), previous.c_str()) != 0) {
            return;
        }
        log = open_own_log(file, size);
        if (!log.valid()) {
            return;
        }
    }
    for (std::string_view piece : pieces) {
        if (!write_all(log.get(), piece)) {
            return;
        }
    }
}

std::string escape_diagnostic_text(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Sequence sequence = utf8::sequence_at(text, i);
        const char32_t c = sequence.code_point;
        const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
        const std::size_t length = sequence.length != 0 ? sequence.length : sequence.bad;
        if (sequence.length != 0 && !control) {
            escaped.append(text.substr(i, length));
        } else {
            for (std::size_t k = i; k < i + length; ++k) {
                char byte[5];
                std::snprintf(byte, sizeof byte, "\\x%02x", static_cast<unsigned char>(text[k]));
                escaped += byte;
            }
        }
        i += length;
    }
    return escaped;
}

void write_diagnostic_line(int fd, std::string_view text, const std::filesystem::path& logs_dir) {
    std::string line = escape_diagnostic_text(text);
    line.push_back('\n');
    // A diagnostic that cannot be written is dropped: its writer goes on.
    [[maybe_unused]] auto ignored = write_all(fd, line, NO_WAIT);
    if (!logs_dir.empty()) {
        append_private_log(logs_dir, SHELL_LOG_NAME, {line}, SHELL_LOG_MAX_BYTES);
    }
}

}  // namespace qel::shell
