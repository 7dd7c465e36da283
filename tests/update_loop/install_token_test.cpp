// The install token from a real node backend, through the real watcher, answered on the
// backend's input by install_update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/remove_tree.h"
#include "backend/backend.h"
#include "backend/watcher.h"
#include "fake_updates.h"
#include "shell/diagnostic_log.h"
#include "shell/os/posix_fd.h"

namespace qel::update::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A file that cannot be opened gives an empty list, because the first getline already fails. A
// token log that was never written therefore compares as no input at all.
Strings read_lines(const fs::path& path) {
    std::ifstream in(path);
    Strings lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Sends every install request of the backend to install_update.
class InstallTarget : public backend::WatchTarget {
public:
    explicit InstallTarget(UpdateParts& parts) : m_parts(parts) {}
    void show_backend_page(const std::string&) override {}
    void focus_main_window() override {}
    void show_stopped_page() override {}
    bool has_main_window() override { return true; }
    // The outcome is dropped here. The test sees an install only through the lines it writes and
    // the state it leaves in Pending and FakeUpdates.
    void install_request() override { install_update(m_parts); }

private:
    // Held by reference, so the parts must outlive the target.
    UpdateParts& m_parts;
};

// A fresh folder for one case, removed however the case ends.
struct CaseFolder {
    fs::path path;
    CaseFolder() {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string
        // rather than a temporary's c_str().
        std::string pattern = (fs::temp_directory_path() / "qel-install-token-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~CaseFolder() { qel::test::remove_tree(path); }
};

struct Case {
    const char* name;
    std::optional<std::string> pending;
    // One entry per expected install attempt: the list scripts the failures, and its size is later
    // compared with the number of attempts, 0 in the first case and 2 in the second.
    Strings install_errors;
    int tokens;
    Strings backend_input;
    Strings stderr_lines;  // besides the watcher's stop line
    std::optional<std::string> pending_after;
};

TEST(InstallToken, FromARealBackendThroughTheWatcher) {
    const std::string signature_failed = "The signature verification failed";
    const std::vector<Case> cases = {
        {"nothing pending",
         std::nullopt,
         {},
         1,
         {"update-failed nothing downloaded"},
         {},
         std::nullopt},
        // Two tokens in a row: the first install fails, the second repeats it with the same
        // update.
        {"failed install retried",
         "1.6.0",
         {signature_failed, signature_failed},
         2,
         {"update-failed " + signature_failed, "update-failed " + signature_failed},
         {"[qel] update install: " + signature_failed, "[qel] update install: " + signature_failed},
         "1.6.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the descriptor and the backend, so it is destroyed after them and the
        // folder goes last.
        const CaseFolder folder;
        const fs::path& dir = folder.path;
        const fs::path token_log = dir / "input.log";
        const fs::path err_path = dir / "stderr";

        FakeUpdates updates;
        updates.install_errors = {c.install_errors.begin(), c.install_errors.end()};
        Pending pending;
        if (c.pending) {
            pending.update = PendingUpdate{announced(*c.pending), package_of(*c.pending)};
        }
        backend::Backend backend;
        shell::UniqueFd err_file(
            ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(err_file.valid());
        const int err_fd = err_file.get();
        // The callbacks hold the backend by reference and the descriptor by number, so both must
        // stay alive until the watcher returns. Install lines and the watcher's own lines go to
        // the same file, which keeps their order.
        UpdateParts parts{
            .updates = updates,
            .pending = pending,
            .write_line = [&](std::string_view line) { backend::write_line(backend, line); },
            .log_line = [&](std::string_view line) { shell::write_diagnostic_line(err_fd, line); },
        };

        auto spawned = shell::spawn_child(shell::ChildCommand{
            .program = NODE_PATH,
            .args = {std::string(FIXTURES) + "/install_tokens.mjs"},
            .env = {{"TOKENS", std::to_string(c.tokens)}, {"TOKEN_LOG", token_log.string()}},
        });
        ASSERT_TRUE(spawned) << spawned.error().message;
        // The process must be in place before the watcher runs, since install requests are
        // answered during that run by writing to this backend.
        backend.child = std::move(spawned->process);
        InstallTarget target(parts);
        // Runs on the test's own thread; the checks below read the files only after it returns.
        backend::run_watcher(std::move(spawned->events), dir / "logs", target, err_fd);
        err_file.reset();

        EXPECT_EQ(read_lines(token_log), c.backend_input);
        Strings err = read_lines(err_path);
        // Guards the back() and pop_back() calls below, which are undefined on an empty list.
        ASSERT_FALSE(err.empty());
        // Only the start of the stop line is fixed. It is checked by prefix and removed, so the
        // rest can be compared exactly: the retried case has three lines, of which two failures
        // remain.
        EXPECT_TRUE(err.back().starts_with("[qel] the backend stopped: ")) << err.back();
        err.pop_back();
        EXPECT_EQ(err, c.stderr_lines);
        EXPECT_EQ(pending_version(pending), c.pending_after);
        EXPECT_EQ(updates.installs.size(), c.install_errors.size());
        // Shows that the retry used the same package as the first attempt. The version is fixed,
        // so a case with another pending version would need its own value here.
        for (const PendingUpdate& attempt : updates.installs) {
            EXPECT_EQ(attempt.file, package_of("1.6.0"));
        }
    }
}

}  // namespace
}  // namespace qel::update::test
