// The shell's diagnostic lines: standard error and logs/shell.log, private whatever the umask,
// bounded with one previous file, never written through a link, and whole lines when several
// threads write across a rename.

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/diagnostic_log.h"
#include "shell/os/posix_fd.h"
#include "test_support.h"

namespace qel::shell {
namespace {

using namespace qel::test;

// A missing file gives an empty list, so callers can ask for a log that was never made. The line
// end is stripped, and a last piece without one still counts as a line, so a torn line shows up
// only by its length or content.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(file) ? read_file(file) : "");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A pipe stands in for standard error, so the bytes sent there can be compared with those in the
// file. Neither data nor logs exists yet: the first write has to make both, which is why both
// folders' modes are checked.
TEST(DiagnosticLog, LineGoesToStandardErrorAndAPrivateShellLog) {
    // The widest umask: privacy must not depend on it.
    const mode_t previous = umask(0);
    TempDir root;
    const fs::path logs = root.path() / "data" / "logs";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);

    write_diagnostic_line(write_end.get(), "[qel] update check: a\r\nb", logs);
    write_diagnostic_line(write_end.get(), "[qel] update 1.6.0 downloaded", logs);
    // With the write end closed, the read below returns end of file instead of blocking if nothing
    // was written.
    write_end.reset();
    umask(previous);

    std::string stderr_text(256, '\0');
    // One read is enough: both lines are already in the pipe, and their 31 + 30 = 61 bytes fit the
    // buffer.
    stderr_text.resize(static_cast<std::size_t>(read(read_end.get(), stderr_text.data(), 256)));
    const std::string expected =
        "[qel] update check: a\\x0d\\x0ab\n[qel] update 1.6.0 downloaded\n";
    EXPECT_EQ(stderr_text, expected);
    EXPECT_EQ(read_file(logs / "shell.log"), expected);
    EXPECT_EQ(mode_of(root.path() / "data"), "700");
    EXPECT_EQ(mode_of(logs), "700");
    EXPECT_EQ(mode_of(logs / "shell.log"), "600");

    // Without a logs folder the line goes to standard error alone.
    write_diagnostic_line(-1, "[qel] nowhere", {});
    // Still two lines: the call with an empty folder path added nothing to the earlier log.
    EXPECT_EQ(lines_of(logs / "shell.log").size(), 2u);
}

TEST(DiagnosticLog, ControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
    // Some literals are split because a hex escape takes in every hex digit after it: "\x9b31m" in
    // one piece would not be the byte 9b followed by "31m". The text holding a NUL needs its
    // length, 8, or it would end at the NUL. Backslashes pass through unchanged, so escaping a
    // text twice gives the same result as once.
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text", "[qel] update 1.6.0 downloaded", "[qel] update 1.6.0 downloaded"},
        {"a colour sequence", "at \x1b[31mred\x1b[0m", "at \\x1b[31mred\\x1b[0m"},
        {"a title-setting sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"line ends, tab, NUL", std::string("a\r\nb\tc\0d", 8), "a\\x0d\\x0ab\\x09c\\x00d"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"a C1 control in UTF-8 (CSI)",
         "\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},
        {"a lone continuation byte",
         "a\x80"
         "b",
         "a\\x80b"},
        {"a cut-off sequence at the end", "caf\xc3", "caf\\xc3"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"non-ASCII UTF-8 kept", "Bücher – 日本 😀 \xc2\xa0", "Bücher – 日本 😀 \xc2\xa0"},
        {"text escaped before, kept", "beginning \"\\x0a<html>\"", "beginning \"\\x0a<html>\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_diagnostic_text(c.text), c.shown);
    }
}

TEST(DiagnosticLog, BoundedWithOnePreviousFile) {
    TempDir root;
    const fs::path logs = root.path() / "logs";
    // 100 KiB lines: a rename about every tenth line.
    const std::string filler(100 * 1024, 'x');
    for (int i = 0; i < 35; ++i) {
        write_diagnostic_line(-1, "[qel] line " + std::to_string(i) + " " + filler, logs);
    }
    const auto current = lines_of(logs / "shell.log");
    const auto before = lines_of(logs / "shell.log.1");
    EXPECT_LE(fs::file_size(logs / "shell.log"), SHELL_LOG_MAX_BYTES);
    EXPECT_LE(fs::file_size(logs / "shell.log.1"), SHELL_LOG_MAX_BYTES);
    EXPECT_FALSE(fs::exists(logs / "shell.log.2"));
    EXPECT_EQ(mode_of(logs / "shell.log.1"), "600");
    // The newest lines, in order and without a gap: the end of shell.log.1 runs on in shell.log.
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(current.back().starts_with("[qel] line 34 "));
    // The older file goes first, so that the joined list runs from oldest to newest.
    std::vector<std::string> all = before;
    all.insert(all.end(), current.begin(), current.end());
    // Lines dropped with earlier files are allowed for by counting back from the end: if 15 lines
    // are left, first is 20 and the loop expects 20 to 34.
    const int first = 35 - static_cast<int>(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(all[i].starts_with("[qel] line " + std::to_string(first + i) + " ")) << i;
    }
    // Renamed only when the next line would not fit: shell.log.1 is as full as it could be.
    EXPECT_GT(fs::file_size(logs / "shell.log.1") + filler.size() + 20, SHELL_LOG_MAX_BYTES);
}

TEST(DiagnosticLog, LinkInItsPlaceIsNotFollowed) {
    TempDir root;
    const fs::path logs = root.path() / "logs";
    fs::create_directories(logs);
    write_file(root.path() / "elsewhere", "kept\n", fs::perms::owner_read | fs::perms::owner_write);
    // The link is there before the first write, so opening the log by name would reach the other
    // file.
    fs::create_symlink(root.path() / "elsewhere", logs / "shell.log");
    write_diagnostic_line(-1, "[qel] planted", logs);
    EXPECT_EQ(read_file(root.path() / "elsewhere"), "kept\n");
    // The link itself must also survive: it is neither replaced by a fresh log nor renamed away.
    EXPECT_TRUE(fs::is_symlink(logs / "shell.log"));
}

TEST(DiagnosticLog, ThreadsWritingAcrossRenamesLeaveWholeLines) {
    TempDir root;
    const fs::path logs = root.path() / "logs";
    const std::string filler(4000, 'y');
    constexpr int THREADS = 4, LINES = 300;  // about 4.8 MB: several renames
    {
        // The threads are joined when this vector goes out of scope, so the block must end before
        // the files are read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < THREADS; ++t) {
            // The thread number is copied because the loop changes it while the threads run; the
            // captured references outlive the threads.
            writers.emplace_back([&, t] {
                for (int i = 0; i < LINES; ++i) {
                    write_diagnostic_line(-1, "[qel] t" + std::to_string(t) + " " + filler, logs);
                }
            });
        }
    }
    const auto current = lines_of(logs / "shell.log");
    const auto before = lines_of(logs / "shell.log.1");
    EXPECT_LE(fs::file_size(logs / "shell.log"), SHELL_LOG_MAX_BYTES);
    EXPECT_LE(fs::file_size(logs / "shell.log.1"), SHELL_LOG_MAX_BYTES);
    for (const auto* lines : {&before, &current}) {
        for (const std::string& line : *lines) {
            // Thread numbers have one digit, so every whole line is 9 + 4000 = 4009 bytes, and a
            // cut or merged line differs in length. Order and total are not checked, since threads
            // interleave freely and renames discard older lines.
            ASSERT_EQ(line.size(), std::string("[qel] t0 ").size() + filler.size()) << line;
            ASSERT_TRUE(line.starts_with("[qel] t")) << line;
        }
    }
    EXPECT_FALSE(current.empty());
}

}  // namespace
}  // namespace qel::shell
