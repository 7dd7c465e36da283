// The replacement itself: the swap, the move fallback with its restore, the recovery of the
// old bundle, the privileged path, another device, and crashes during the swap.

#include "update/bundle/bundle_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "bundle_fixture.h"
#include "update/bundle/bundle_process.h"
#include "update/bundle/privileged_script.h"

extern char** environ;

namespace qel::update {
namespace {

using namespace testing;

// Makes the listed renames fail with the given errors.
auto failing(std::map<RenameStep, std::errc> failures) {
    // The map is captured by value because the hook is stored in the options and called after the
    // argument has gone. The paths are ignored, so a listed step fails whatever it is moving; a
    // step that is not listed gets an empty error code, which lets the real rename go ahead.
    return [failures](RenameStep step, const fs::path&, const fs::path&) -> std::error_code {
        auto found = failures.find(step);
        return found == failures.end() ? std::error_code() : std::make_error_code(found->second);
    };
}

// Builds the fixture bundle in a scratch folder of its own and returns its snapshot, so expected
// content is made the same way as the content under test. This works because a snapshot does not
// depend on where the tree lies.
std::map<std::string, std::string> bundle_with(const std::string& tag) {
    ScratchFolder scratch;
    make_bundle(scratch.path() / "b", tag);
    return snapshot(scratch.path() / "b");
}

// Sets PATH for the rest of a test.
class PathVariable {
public:
    explicit PathVariable(const fs::path& first) : m_previous(std::getenv("PATH")) {
        ::setenv("PATH", (first.native() + ":" + m_previous).c_str(), 1);
    }
    ~PathVariable() { ::setenv("PATH", m_previous.c_str(), 1); }

private:
    std::string m_previous;
};

// The suffix goes before the last extension, so that the kept bundle is still an .app: in "QEL
// AI.v2.app" only ".app" is split off and ".v2" stays in the name. The leading dot of ".hidden"
// does not begin an extension, so there the suffix goes at the end.
TEST(BundleReplace, RecoveryName) {
    struct Case {
        const char* bundle;
        const char* name;
    } cases[] = {
        {"/Applications/Example.app", "Example (previous version).app"},
        {"/opt/qel-ai", "qel-ai (previous version)"},
        {"/opt/QEL AI.v2.app", "QEL AI.v2 (previous version).app"},
        {"/opt/.hidden", ".hidden (previous version)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        EXPECT_EQ(recovery_name(c.bundle), c.name);
    }
}

TEST(BundleReplace, MissingBundleIsAnOsError) {
    BundleWorkspace workspace;
    auto replaced =
        replace_bundle(workspace.package("new"), workspace.apps() / "gone", workspace.options());
    ASSERT_FALSE(replaced);
    // The wording is the system's own text for ENOENT, passed on without a prefix.
    EXPECT_EQ(replaced.error().message, "No such file or directory");
    EXPECT_TRUE(leftovers(workspace.tmp()).empty());
}

// A swap refused for a reason other than rights falls back to two renames: the old bundle moves
// aside, then the new one moves in. A permission error at one of these steps leads to the
// privileged path instead. The last row shows that a swap refused for lack of rights does not try
// the moves: they are not set to fail there, so they would have left "new" in place.
TEST(BundleReplace, MovesWhenTheSwapIsRefused) {
    struct Case {
        const char* name;
        std::map<RenameStep, std::errc> failures;
        const char* message;  // nullptr: success
        const char* installed;
        // Whether run_privileged must have been called. An ordinary I/O error must not lead to a
        // password request.
        bool privileged;
    } cases[] = {
        {"swap unsupported",
         {{RenameStep::Swap, std::errc::invalid_argument}},
         nullptr,
         "new",
         false},
        {"bundle cannot move aside",
         {{RenameStep::Swap, std::errc::invalid_argument},
          {RenameStep::MoveAside, std::errc::io_error}},
         "Input/output error",
         "old",
         false},
        {"new bundle cannot move in, old one put back",
         {{RenameStep::Swap, std::errc::invalid_argument},
          {RenameStep::MoveIn, std::errc::io_error}},
         "Input/output error",
         "old",
         false},
        {"moving aside needs rights",
         {{RenameStep::Swap, std::errc::cross_device_link},
          {RenameStep::MoveAside, std::errc::permission_denied}},
         PRIVILEGED_FAILURE,
         "old",
         true},
        {"moving in needs rights",
         {{RenameStep::Swap, std::errc::cross_device_link},
          {RenameStep::MoveIn, std::errc::operation_not_permitted}},
         PRIVILEGED_FAILURE,
         "old",
         true},
        {"swap needs rights",
         {{RenameStep::Swap, std::errc::permission_denied}},
         PRIVILEGED_FAILURE,
         "old",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWorkspace workspace;
        ReplaceOptions options = workspace.options();
        options.before_rename = failing(c.failures);
        // The privileged path is taken only with a signature, so it is given in every row;
        // otherwise the rows that expect a request would fail for the wrong reason.
        options.signature = PackageSignature{"signature", "1.6.0"};
        // Only a program that root alone can change is ever run as root.
        options.swap_helper = "/bin/true";
        bool privileged = false;
        // Records the request and refuses it. The "dismissed" text must not become the message,
        // which is PRIVILEGED_FAILURE in the rows that get here.
        options.run_privileged = [&](const std::vector<std::string>&,
                                     int) -> std::expected<ProgramEnd, Error> {
            privileged = true;
            return std::unexpected(Error("dismissed"));
        };
        auto replaced = replace_bundle(workspace.package("new"), workspace.bundle(), options);
        if (c.message == nullptr) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(replaced) << replaced.error().message;
        } else {
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error().message, c.message);
        }
        EXPECT_EQ(snapshot(workspace.bundle()), bundle_with(c.installed));
        EXPECT_EQ(privileged, c.privileged);
        EXPECT_TRUE(leftovers(workspace.tmp()).empty());
        // The home folder is one of the places where an old bundle can be left when it cannot be
        // put back. It must stay empty here, since in these rows the old bundle is replaced, put
        // back or not moved at all.
        EXPECT_TRUE(fs::is_empty(workspace.home()));
    }
}

// The new tree has to reach the disk before the bundle's name leads to it; otherwise a power cut
// after the rename could leave a bundle with empty or partial files. The folder is flushed
// afterwards because the rename itself is a change to the folder.
TEST(BundleReplace, FlushesTheNewTreeBeforeTheSwapAndTheFolderAfter) {
    struct Case {
        const char* name;
        std::map<RenameStep, std::errc> rename_failures;
        std::map<FlushStep, std::errc> flush_failures;
        // The exact sequence of flushes and renames. A step that is made to fail is listed too, as
        // "Swap" is in the row that goes on with the moves.
        std::vector<std::string> steps;
        const char* installed;
    } cases[] = {
        // After the swap the old bundle is kept beside the new one, and the folder flushed again.
        {"swap",
         {},
         {},
         {"flush new tree <new>", "Swap", "flush folder apps", "KeepPrevious", "flush folder apps"},
         "new"},
        {"moves",
         {{RenameStep::Swap, std::errc::invalid_argument}},
         {},
         {"flush new tree <new>", "Swap", "MoveAside", "MoveIn", "flush folder apps",
          "KeepPrevious", "flush folder apps"},
         "new"},
        {"new tree cannot be flushed",
         {},
         {{FlushStep::NewTree, std::errc::io_error}},
         {"flush new tree <new>"},
         "old"},
        // Once the new bundle is in place it stays, whatever the folder's flush says.
        {"folder cannot be flushed",
         {},
         {{FlushStep::BundleFolder, std::errc::io_error}},
         {"flush new tree <new>", "Swap", "flush folder apps", "KeepPrevious", "flush folder apps"},
         "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWorkspace workspace;
        ReplaceOptions options = workspace.options();
        // The log both records the steps and supplies the failures, so it takes the place of the
        // failing() hook used in the other tests.
        StepLog log;
        log.flush_failures = c.flush_failures;
        log.rename_failures = c.rename_failures;
        log.attach(options);
        auto replaced = replace_bundle(workspace.package("new"), workspace.bundle(), options);
        // Success is derived from the expected content: a result may report an error only if the
        // old bundle is still installed. The failed folder flush therefore counts as a success,
        // because the new bundle is already in place.
        EXPECT_EQ(bool(replaced), std::string(c.installed) == "new");
        EXPECT_EQ(log.read(), c.steps);
        EXPECT_EQ(snapshot(workspace.bundle()), bundle_with(c.installed));
        EXPECT_TRUE(leftovers(workspace.tmp()).empty());
    }
}

// When the old bundle can be neither replaced nor put back, it is moved to the first free place:
// beside the bundle, then the home folder. If both names are taken it stays in the holding folder.
// Each round blocks one more place than the round before.
TEST(BundleRecovery, OldBundleIsLeftWhereTheMessageSays) {
    enum Place { BesideBundle, Home, Holding };
    for (Place place : {BesideBundle, Home, Holding}) {
        SCOPED_TRACE(place);
        BundleWorkspace workspace;
        const std::string name = "qel-ai (previous version)";
        // A file of the same name blocks the place beside the bundle. For Holding the home folder
        // is blocked as well, so both conditions apply in that round.
        if (place != BesideBundle) {
            write_file(workspace.apps() / name, "taken\n");
        }
        if (place == Holding) {
            write_file(workspace.home() / name, "taken\n");
        }
        ReplaceOptions options = workspace.options();
        // All three failures are needed to get here: the refused swap forces the moves, the failed
        // MoveIn comes when the old bundle is already aside, and the failed PutBack keeps it from
        // returning to its path.
        options.before_rename = failing({{RenameStep::Swap, std::errc::invalid_argument},
                                         {RenameStep::MoveIn, std::errc::io_error},
                                         {RenameStep::PutBack, std::errc::io_error}});
        auto replaced = replace_bundle(workspace.package("new"), workspace.bundle(), options);
        ASSERT_FALSE(replaced);

        const std::string prefix =
            "failed to install the update and to restore the previous app, which was left at ";
        ASSERT_TRUE(replaced.error().message.starts_with(prefix)) << replaced.error().message;
        // The rest of the message is taken as a path and opened, so the test proves that a user
        // who follows the message finds the complete old bundle there.
        const fs::path left_at = replaced.error().message.substr(prefix.size());
        EXPECT_EQ(snapshot(left_at), bundle_with("old"));
        // symlink_status does not follow links, so even a dangling link left at the bundle's path
        // would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(workspace.bundle())));
        switch (place) {
            case BesideBundle:
                EXPECT_EQ(left_at, workspace.apps() / name);
                break;
            case Home:
                EXPECT_EQ(left_at, workspace.home() / name);
                // The file that was in the way must survive: recovery goes on to another place
                // rather than overwrite it.
                EXPECT_EQ(read_file(workspace.apps() / name), "taken\n");
                break;
            case Holding:
                EXPECT_EQ(left_at.filename(), "current_app");
                // The holding folder's own name is not fixed, so the test goes up two levels from
                // current_app and compares the temporary folder.
                EXPECT_EQ(left_at.parent_path().parent_path(), workspace.tmp());
                EXPECT_EQ(read_file(workspace.home() / name), "taken\n");
                break;
        }
        // Only the holding folder that keeps the old bundle may remain.
        EXPECT_EQ(leftovers(workspace.tmp()).size(), place == Holding ? 1u : 0u);
    }
}

// The body is plain shell code run with the arguments meant for pkexec. The script takes effect
// only where the given folder comes before the real pkexec on PATH.
fs::path stand_in_pkexec(const fs::path& folder, const std::string& body) {
    write_file(folder / "pkexec", "#!/bin/sh\n" + body + "\n", 0755);
    return folder / "pkexec";
}

TEST(BundleReplace, TouchesTheReplacedBundle) {
    BundleWorkspace workspace;
    const fs::path touched = workspace.root() / "touched";
    write_file(workspace.root() / "bin/touch",
               "#!/bin/sh\necho \"$@\" >> " + shell_word(touched) + "\n", 0755);
    PathVariable path(workspace.root() / "bin");
    auto replaced =
        replace_bundle(workspace.package("new"), workspace.bundle(), workspace.options());
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(read_file(touched), workspace.bundle().native() + "\n");
}

// What the replacement driver did, run as nobody with the stand-in pkexec of W/bin first on
// PATH: its exit status, its output and its standard error.
struct DriverRun {
    // As the driver exits: 0 when the bundle was replaced, 1 for an error, 2 for wrong arguments.
    int status;
    // Either "replaced" or the error's message, with a line break.
    std::string output;
    // The error's detail with a line break, or empty when the error has none.
    std::string errors;
};

// Replaces `bundle` with the workspace's "new" package as nobody, the temporary folder W/tmp
// opened to everyone, handing on version 1.6.0 and a stand-in signature.
DriverRun replace_as_nobody(BundleWorkspace& workspace, const fs::path& bundle) {
    ::chmod(workspace.tmp().c_str(), 01777);
    const fs::path package = workspace.staging() / "package.tar.gz";
    write_bytes(package, workspace.package("new"));
    const fs::path output = workspace.staging() / "output";
    const fs::path errors = workspace.staging() / "errors";
    // setpriv changes the user and the group and drops the supplementary groups, so no right of
    // root is left through a group. The shell opens the two redirected files before setpriv
    // starts, so nobody needs no right to write in the staging folder. The version and the
    // signature bring the driver's argc to 6, which makes it set options.signature.
    const int status =
        shell("PATH=" + shell_word(workspace.root() / "bin") +
                  ":$PATH setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                  shell_word(QEL_REPLACE_DRIVER) + " " + shell_word(package) + " " +
                  shell_word(bundle) + " " + shell_word(workspace.tmp()) +
                  " 1.6.0 c2lnbmF0dXJl > " + shell_word(output) + " 2> " + shell_word(errors),
              false);
    return {status, read_file(output), read_file(errors)};
}

// An ordinary user's update of a bundle in a folder that only root may change: pkexec (a
// stand-in script) is asked to run the bundle's own root-owned helper; whatever goes wrong,
// the notice's text stays the same, the cause is the error's detail, and the old bundle stays.
TEST(BundlePrivileged, AFailedPrivilegedUpdateSaysWhy) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the replacement as another user needs root";
    }
    struct Case {
        const char* name;
        const char* pkexec;  // after it has written its arguments
        // The exit status decides the wording. 126 gives a fixed text; 127 quotes the standard
        // error, without what follows the blank line, so "This incident has been reported." is
        // dropped; 1 is taken as the helper's refusal. The "failed" that the helper prints on
        // standard output does not appear in the detail.
        const char* detail;
    } cases[] = {
        {"dialog dismissed", "exit 126", "the administrator password request was dismissed"},
        {"no authentication agent",
         "echo 'Error executing command as another user: No authentication agent found.' >&2; "
         "exit 127",
         "administrator rights were not granted: Error executing command as another user: No "
         "authentication agent found."},
        {"administrator refuses",
         "printf 'Error executing command as another user: Not authorized\\n\\nThis incident "
         "has been reported.\\n' >&2; exit 127",
         "administrator rights were not granted: Error executing command as another user: Not "
         "authorized"},
        {"helper refuses",
         "echo '/opt/qel-ai/qel-ai-swap: Refusing to install version 1.6.0 over version 1.7.0' "
         ">&2; echo failed; exit 1",
         "the swap helper refused: /opt/qel-ai/qel-ai-swap: Refusing to install version 1.6.0 "
         "over version 1.7.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWorkspace workspace;
        const fs::path locked = locked_bundle(workspace).parent_path();
        const fs::path called = workspace.tmp() / "pkexec-called";
        // The arguments are recorded before the case's own commands, because those end with an
        // exit.
        stand_in_pkexec(workspace.root() / "bin",
                        "echo \"$@\" > " + shell_word(called) + "; " + c.pkexec);

        const auto before = snapshot(locked);
        const DriverRun run = replace_as_nobody(workspace, locked / "qel-ai");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, std::string(PRIVILEGED_FAILURE) + "\n");
        EXPECT_EQ(run.errors, std::string(c.detail) + "\n");
        // The bundle's own helper, asked to install the package it is handed with the signature.
        EXPECT_EQ(read_file(called), (locked / "qel-ai/qel-ai-swap").native() + " install " +
                                         (locked / "qel-ai").native() + " 1.6.0 c2lnbmF0dXJl\n");
        EXPECT_EQ(snapshot(locked), before);
        // The record lies in the temporary folder itself, so it has to go before that folder can
        // be checked for leftovers of the replacement.
        fs::remove(called);
        EXPECT_TRUE(fs::is_empty(workspace.tmp()));
    }
}

// A helper that the user could have replaced is never handed to pkexec: it would run the
// user's program as root.
TEST(BundlePrivileged, AHelperThatTheUserCouldChangeIsNeverRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the replacement as another user needs root";
    }
    struct Case {
        const char* name;
        const char* setup;  // run by sh in W/locked, which only root may change
        // What follows the workspace's root in the detail. The bundle's folder is checked before
        // the helper: in the first row chown -R gives both to nobody, yet the folder is the one
        // named.
        const char* reason;
    } cases[] = {
        {"the user's bundle in root's folder", "chown -R nobody qel-ai",
         "/locked/qel-ai does not belong to root"},
        {"the user's helper in root's bundle", "chown nobody qel-ai/qel-ai-swap",
         "/locked/qel-ai/qel-ai-swap does not belong to root"},
        {"a helper open to everyone", "chmod 0777 qel-ai/qel-ai-swap",
         "/locked/qel-ai/qel-ai-swap may be changed by others than root"},
        {"no helper", "rm qel-ai/qel-ai-swap",
         "/locked/qel-ai/qel-ai-swap: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWorkspace workspace;
        const fs::path locked = locked_bundle(workspace).parent_path();
        shell("cd " + shell_word(locked) + " && " + c.setup);
        const fs::path called = workspace.staging() / "pkexec-called";
        stand_in_pkexec(workspace.root() / "bin", "touch " + shell_word(called) + "; exit 0");

        const auto before = snapshot(locked);
        const DriverRun run = replace_as_nobody(workspace, locked / "qel-ai");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, std::string(PRIVILEGED_FAILURE) + "\n");
        // The detail is put together from the bundle's path, the workspace's root and the case's
        // reason. With the root W, the last row ends in "W/locked/qel-ai/qel-ai-swap: No such file
        // or directory".
        EXPECT_EQ(run.errors,
                  "administrator rights are needed to replace " + (locked / "qel-ai").native() +
                      ", and no swap helper that only the administrator can change was found: " +
                      workspace.root().native() + c.reason + "\n");
        EXPECT_FALSE(fs::exists(called));
        EXPECT_EQ(snapshot(locked), before);
        EXPECT_TRUE(fs::is_empty(workspace.tmp()));
    }
}

// No signature is set in the options, and the swap fails for lack of rights. The replacement must
// then fail with the usual notice without starting the privileged program.
TEST(BundlePrivileged, WithoutASignatureNothingIsAskedFor) {
    BundleWorkspace workspace;
    ReplaceOptions options = workspace.options();
    options.before_rename = failing({{RenameStep::Swap, std::errc::permission_denied}});
    bool asked = false;
    options.run_privileged = [&](const std::vector<std::string>&,
                                 int) -> std::expected<ProgramEnd, Error> {
        asked = true;
        // The answer is that of a successful swap, so if it were asked for and believed, the
        // replacement would report success and the test would fail.
        return ProgramEnd{0, "swapped\n", ""};
    };
    auto replaced = replace_bundle(workspace.package("new"), workspace.bundle(), options);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, PRIVILEGED_FAILURE);
    EXPECT_FALSE(asked);
    EXPECT_EQ(snapshot(workspace.bundle()), bundle_with("old"));
}

// The replacement script that macOS runs as administrator. SWAP stands for the exchange there;
// here a stand-in exchanges with three moves, which is enough for the script's logic.
TEST(BundlePrivileged, ScriptRunDirectly) {
    // What is taken away before the script runs, to make one of its moves fail. Without the new
    // bundle the move in fails after the old one is already aside; without the holding folder the
    // first move fails.
    enum Prepare { Nothing, RemoveNewBundle, RemoveHoldingFolder };
    // $1 is the new bundle and $2 the installed one. The && chain prints "swapped" only if the
    // three moves have succeeded, and that word is what the script goes by.
    const char* const exchange =
        "mv \"$2\" \"$2.x\" && mv \"$1\" \"$2\" && mv \"$2.x\" \"$1\" && echo swapped";
    struct Case {
        const char* name;
        // The helper's commands. "swapped" ends the exchange, "failed" makes the script try the
        // moves, and other output or none makes it stop with both bundles where they were.
        const char* helper;
        Prepare prepare;
        int status;
        const char* installed;
        // Whether something is left at the new bundle's path. After an exchange the old bundle
        // lies there, so false in the first row means that the script has removed it.
        bool new_bundle_remains;
    } cases[] = {
        {"swapped", exchange, Nothing, 0, "new", false},
        {"failed: moves", "echo failed", Nothing, 0, "new", false},
        {"failed: new bundle cannot move in, old one put back", "echo failed", RemoveNewBundle, 1,
         "old", false},
        {"failed: bundle cannot move aside", "echo failed", RemoveHoldingFolder, 1, "old", true},
        {"anything else", "echo maybe", Nothing, 1, "old", true},
        {"no answer", "exit 3", Nothing, 1, "old", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        // Names that need quoting.
        const fs::path folder = scratch.path() / "it's \"a\" $folder";
        const fs::path fresh = folder / "new bundle", bundle = folder / "QEL AI",
                       holding = folder / "hold ing", held = holding / "current_app";
        make_bundle(fresh, "new");
        make_bundle(bundle, "old");
        fs::create_directories(holding);
        const fs::path helper = folder / "swap 'helper'";
        write_file(helper, std::string("#!/bin/sh\n") + c.helper + "\n", 0755);
        if (c.prepare == RemoveNewBundle) {
            fs::remove_all(fresh);
        } else if (c.prepare == RemoveHoldingFolder) {
            fs::remove_all(holding);
        }

        auto end = run_program({"/bin/sh", "-c", privileged_script(helper, fresh, bundle, held)});
        ASSERT_TRUE(end);
        // The script may use any nonzero status for failure, so these are folded into 1.
        EXPECT_EQ(end->exit_status == 0 ? 0 : 1, c.status);
        EXPECT_EQ(snapshot(bundle), bundle_with(c.installed));
        EXPECT_EQ(fs::exists(fresh), c.new_bundle_remains);
        // In no case may a copy stay in the holding folder: the old bundle is either removed after
        // a success, put back, or was not moved there.
        EXPECT_FALSE(fs::exists(held));
    }
}

// A tmpfs mounted for one test.
class Tmpfs {
public:
    explicit Tmpfs(const fs::path& at) : m_at(at) {
        fs::create_directories(at);
        // A failed mount does not throw; it is remembered so that the test can skip itself when it
        // has no right to mount.
        m_mounted = ::mount("bundle-test", at.c_str(), "tmpfs", 0, "mode=0755") == 0;
    }
    // The lazy unmount works even while something in the mount is still open. The tests declare
    // the Tmpfs after the workspace, so it is destroyed first and the mount is gone before the
    // workspace is.
    ~Tmpfs() {
        if (m_mounted) {
            ::umount2(m_at.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return m_mounted; }

private:
    fs::path m_at;
    bool m_mounted = false;
};

// A rename cannot cross file systems. With temp_dir on another device than the bundle, the new
// tree has to be unpacked in the bundle's own parent folder for the swap to work.
TEST(BundleOtherDevice, TemporaryFoldersGoBesideTheBundle) {
    BundleWorkspace workspace;
    const fs::path mounted = workspace.root() / "mnt";
    Tmpfs tmpfs(mounted);
    if (!tmpfs.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const fs::path bundle = mounted / "apps/qel-ai";
    make_bundle(bundle, "old");
    ReplaceOptions options = workspace.options();  // temp_dir on the disk
    std::vector<fs::path> swapped;
    options.before_rename = [&](RenameStep step, const fs::path& from, const fs::path&) {
        if (step == RenameStep::Swap) {
            // The parent of the new bundle at the moment of the swap shows where it was unpacked.
            // Comparing the whole vector below also proves that there was exactly one swap.
            swapped.push_back(from.parent_path());
        }
        return std::error_code();
    };
    auto replaced = replace_bundle(workspace.package("new"), bundle, options);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(swapped, std::vector<fs::path>{mounted / "apps"});
    EXPECT_EQ(snapshot(bundle), bundle_with("new"));
    EXPECT_TRUE(leftovers(mounted / "apps").empty());
    EXPECT_TRUE(fs::is_empty(workspace.tmp()));
}

// A mount point and its parent folder are on different devices, so the fallback beside the bundle
// does not help either. The replacement has to refuse with the old bundle untouched.
TEST(BundleOtherDevice, NoFolderOnTheBundlesDevice) {
    BundleWorkspace workspace;
    // The bundle is a mount of its own: neither the temporary folder nor its parent is on it.
    const fs::path bundle = workspace.root() / "mounted-bundle";
    Tmpfs tmpfs(bundle);
    if (!tmpfs.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    make_bundle(bundle, "old");
    auto replaced = replace_bundle(workspace.package("new"), bundle, workspace.options());
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "temp directory is not on the same mount point as the app");
    EXPECT_EQ(snapshot(bundle), bundle_with("old"));
    EXPECT_TRUE(fs::is_empty(workspace.tmp()));
}

// Runs the driver and returns its process id.
pid_t start_driver(const fs::path& package, const BundleWorkspace& workspace) {
    const std::string driver = QEL_REPLACE_DRIVER;
    // Three arguments make argc 4, so the driver gets no signature and does not ask for
    // administrator rights.
    std::vector<std::string> args = {driver, package.native(), workspace.bundle().native(),
                                     workspace.tmp().native()};
    // The pointers lead into the strings of args, which must therefore not change or go away
    // before posix_spawn has returned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The driver prints a line for each finished run; hundreds of runs would flood the test's
    // output. Standard error stays open for details.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The driver is started by its path, without a search of PATH. The caller has to wait for the
    // process id, or the ended process stays as a zombie.
    EXPECT_EQ(::posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST(BundleCrash, KilledAtAnyMomentLeavesAWholeBundle) {
    BundleWorkspace workspace;
    // Bundles of some size, so that a run lasts long enough to be cut anywhere.
    std::map<std::string, std::map<std::string, std::string>> expected;
    std::vector<fs::path> packages;
    for (const std::string tag : {"first", "second"}) {
        const fs::path source = workspace.staging() / tag;
        make_bundle(source, tag);
        for (int i = 0; i < 100; ++i) {
            // The files are filled with "f" for the first bundle and "s" for the second, so files
            // of one left among those of the other show up in the snapshot.
            write_file(source / "resources/data" / std::to_string(i), std::string(4096, tag[0]));
        }
        expected[tag] = snapshot(source);
        packages.push_back(workspace.staging() / (tag + ".tar.gz"));
        write_bytes(packages.back(), tar_package(source, "gnu"));
        fs::remove_all(source);
    }
    // Names the complete bundle that is installed, or "a mixture" when the tree matches neither,
    // which includes a missing or partial one.
    auto installed = [&] {
        const auto now = snapshot(workspace.bundle());
        for (const auto& [tag, content] : expected) {
            if (now == content) {
                return tag;
            }
        }
        return std::string("a mixture");
    };

    // How long one uncut run takes.
    const auto started = std::chrono::steady_clock::now();
    // Two full runs, first then second, give an average duration and leave "second" installed as a
    // known start for the kills.
    for (const fs::path& package : packages) {
        int status = 0;
        ::waitpid(start_driver(package, workspace), &status, 0);
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    const auto run = (std::chrono::steady_clock::now() - started) / packages.size();
    ASSERT_EQ(installed(), "second");

    // A fixed seed repeats the same random numbers, though the moment at which a kill strikes
    // still depends on the machine.
    std::mt19937 random(20261216);
    // Kills fall anywhere from the start to half a run beyond its end, so that some come after
    // the swap. Other work on the machine changes how long a run takes while the test goes on:
    // when a stretch of kills all came before the swap, the span grows; when all came after it,
    // the span shrinks. At least 120 kills, and more until both outcomes have been seen.
    constexpr int KILLS = 120, STRETCH = 20, MOST_KILLS = 1000;
    // One and a half runs in microseconds: a run of 40 ms gives 40000 * 3 / 2 = 60000.
    long span = std::chrono::duration_cast<std::chrono::microseconds>(run).count() * 3 / 2;
    std::map<std::string, int> outcomes, stretch;
    // Goes on past 120 kills only while one outcome is missing, and gives up at 1000, so a machine
    // with odd timing cannot keep the test running forever.
    for (int i = 0; i < MOST_KILLS && (i < KILLS || outcomes["old"] == 0 || outcomes["new"] == 0);
         ++i) {
        // Read anew each round, because the previous kill may have come before or after the swap.
        const std::string before = installed();
        const pid_t pid = start_driver(packages[i % 2], workspace);
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<long>(0, span)(random)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const std::string after = installed();
        // Checked before the outcome is counted: a mixture stops the test at once, with the broken
        // tree's kill number in the message.
        ASSERT_TRUE(after == "first" || after == "second") << "after kill " << i << ": " << after;
        const char* outcome = after == before ? "old" : "new";
        ++outcomes[outcome];
        ++stretch[outcome];
        if ((i + 1) % STRETCH == 0) {
            if (stretch["new"] == 0) {
                // No new bundle in 20 kills means that they came too early, so the span doubles,
                // for example from 60000 to 120000.
                span *= 2;
            } else if (stretch["old"] == 0) {
                // The lower bound of 1 keeps repeated halving from ending at 0, from which
                // doubling could not recover.
                span = std::max(span / 2, 1L);
            }
            // Each stretch is judged by its own 20 kills; older counts would hide a change in the
            // machine's speed.
            stretch.clear();
        }
        // A killed run leaves its temporary folders behind; clear them for the next.
        for (const std::string& name : leftovers(workspace.tmp())) {
            fs::remove_all(workspace.tmp() / name);
        }
    }
    // The kills fell both before and after the swap.
    EXPECT_GT(outcomes["old"], 0);
    EXPECT_GT(outcomes["new"], 0);
    std::cout << "one run " << std::chrono::duration_cast<std::chrono::microseconds>(run).count()
              << " us; last span " << span << " us; old bundle kept " << outcomes["old"]
              << " times, new bundle in place " << outcomes["new"] << " times\n";
}

}  // namespace
}  // namespace qel::update
