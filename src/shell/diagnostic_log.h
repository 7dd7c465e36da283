#pragma once
// The application's log files in the data folder's logs folder, and the shell's diagnostic
// lines: standard error and logs/shell.log, so that a run started from the desktop, whose
// standard error nobody sees, still leaves them behind.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qel::shell {

inline constexpr std::string_view SHELL_LOG_NAME = "shell.log";
// shell.log is renamed to shell.log.1 (replacing the one before) rather than pass this size,
// so the two hold at most about 2 MiB.
inline constexpr std::uint64_t SHELL_LOG_MAX_BYTES = std::uint64_t{1} << 20;

// Any thread. Appends `pieces`, in order, to the file `name` in `logs_dir`: the folder and its
// missing parents are made 0700, the file 0600; a link in the file's place is not followed, a
// planted fifo cannot hold the writer, and only a plain file of this user is written to. With
// `max_bytes`, a file that this record would take past it is first renamed to `name` + ".1",
// and the record starts a new file. Appends of the whole process take turns, so records never
// mix and a rename never loses one. Errors are dropped; a record that fails part-way stays.
void append_private_log(const std::filesystem::path& logs_dir, std::string_view name,
                        std::initializer_list<std::string_view> pieces,
                        std::optional<std::uint64_t> max_bytes = std::nullopt);

// Any thread. `text` as a diagnostic line shows it: each byte of a control character (C0
// controls such as ESC, CR and LF, DEL, and the C1 controls U+0080 to U+009F) and of what is
// not well-formed UTF-8 as \xNN (two lower-case hex digits); the rest, other characters
// beyond ASCII too, as it is. A backslash stays as it is, so text escaped before is not
// escaped again.
std::string escape_diagnostic_text(std::string_view text);

// Any thread. Writes `text`, escaped by escape_diagnostic_text, and LF to `fd` in one write
// where it can, so that lines from several threads do not mix, and, when `logs_dir` is not
// empty, appends the same line to shell.log there (bounded by SHELL_LOG_MAX_BYTES). Whatever a
// line quotes (an update service's URLs, notes, status texts and bodies, a path) can thus
// neither end the line early, nor pass for a line of its own, nor reach a terminal as a
// control sequence. Errors are dropped.
void write_diagnostic_line(int fd, std::string_view text,
                           const std::filesystem::path& logs_dir = {});

}  // namespace qel::shell
