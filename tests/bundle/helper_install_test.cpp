// The swap helper's install as administrator: a root-owned bundle updated by an ordinary user
// through a stand-in pkexec and rolled back the same way, what the helper refuses, who it trusts,
// and its flushes.

#include "swap/helper_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bundle_fixture.h"
#include "shell/os/posix_fd.h"
#include "swap/bundle_swap.h"

namespace qel::update {
namespace {

using namespace testing;

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

const HelperBuild TEST_BUILD{QEL_TEST_PUBKEY, QEL_TEST_HELPER_VERSION};

// A package and its signature, as the manifest carries it.
struct SignedPackage {
    fs::path file;
    std::vector<std::uint8_t> bytes;
    std::string signature;
};

// The bundle "qel-ai" of `workspace` with `tag`'s content, plus a file and a folder that the
// package leaves open to everyone, signed for `version`.
SignedPackage signed_package(const BundleWorkspace& workspace, const std::string& tag,
                             const std::string& version,
                             const fs::path& secret_key = QEL_TEST_SECRET_KEY) {
    const fs::path source = workspace.staging() / "qel-ai";
    fs::remove_all(source);
    make_bundle(source, tag);
    write_file(source / "resources/shared.txt", "shared\n", 0666);
    write_file(source / "resources/open/file", "open\n", 0664);
    ::chmod((source / "resources/open").c_str(), 0777);
    SignedPackage package;
    package.file = workspace.staging() / (tag + "-" + version + ".tar.gz");
    package.bytes = tar_package(source, "gnu");
    fs::remove_all(source);
    write_bytes(package.file, package.bytes);
    package.signature = sign_package(package.file, version, secret_key);
    return package;
}

// What the package of signed_package() installs: its tree, closed to writes by others.
std::map<std::string, std::string> installed_tree(const std::string& tag) {
    ScratchFolder scratch;
    const fs::path root = scratch.path() / "qel-ai";
    make_bundle(root, tag);
    write_file(root / "resources/shared.txt", "shared\n", 0644);
    write_file(root / "resources/open/file", "open\n", 0644);
    ::chmod((root / "resources/open").c_str(), 0755);
    return snapshot(root);
}

// snapshot() of a bundle, with the swap helper's program named instead of shown.
std::map<std::string, std::string> tree(const fs::path& bundle) {
    std::map<std::string, std::string> entries = snapshot(bundle);
    if (auto helper = entries.find("qel-ai-swap"); helper != entries.end()) {
        helper->second = helper->second.substr(0, helper->second.find(" content ")) + " helper";
    }
    return entries;
}

// The entries of `root` (itself included) that do not belong to `uid`:`gid` or that others
// than the owner may write, with what is wrong with them.
std::vector<std::string> not_owned_and_closed(const fs::path& root, uid_t uid, gid_t gid) {
    std::vector<std::string> wrong;
    auto check = [&](const fs::path& path) {
        struct stat info{};
        ::lstat(path.c_str(), &info);
        if (info.st_uid != uid || info.st_gid != gid) {
            wrong.push_back(path.native() + " owned by " + std::to_string(info.st_uid) + ":" +
                            std::to_string(info.st_gid));
        }
        if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            wrong.push_back(path.native() + " writable by others");
        }
    };
    check(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        check(entry.path());
    }
    return wrong;
}

// The stand-in pkexec, setuid root, in W/sbin, a folder that only root may change. Only the
// group nogroup may run it, so that a test cut short leaves no root shell open to every user.
fs::path setuid_pkexec(const BundleWorkspace& workspace) {
    const fs::path folder = workspace.root() / "sbin";
    const fs::path pkexec = folder / "pkexec";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    fs::copy_file(QEL_STAND_IN_PKEXEC, pkexec);
    EXPECT_EQ(::chown(pkexec.c_str(), 0, NOGROUP), 0);
    ::chmod(pkexec.c_str(), 04750);
    return folder;
}

const std::string AS_NOBODY = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

// install_as_helper with the package file on its input, as the helper's main does.
std::expected<void, Error> install_from(const SignedPackage& package, const fs::path& bundle,
                                        const std::string& version,
                                        const ReplaceOptions& options = {}) {
    const shell::UniqueFd input(::open(package.file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(input.valid()) << package.file;
    return install_as_helper(input.get(), {bundle, {package.signature, version}}, TEST_BUILD,
                             options);
}

// snapshot() of the whole workspace but its staging folder: what a refused install must leave
// exactly as it was.
std::map<std::string, std::string> workspace_tree(const BundleWorkspace& workspace) {
    std::map<std::string, std::string> entries = snapshot(workspace.root());
    std::erase_if(entries, [](const auto& entry) { return entry.first.starts_with("staging"); });
    return entries;
}

bool running_as_root() {
    return ::geteuid() == 0;
}

TEST(BundlePrivileged, AnotherUserUpdatesARootOwnedBundle) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a setuid-root pkexec and another user need root";
    }
    struct Case {
        const char* name;
        // Run as the user just before the privileged step: changes the tree that the user's
        // own replacement unpacked.
        const char* as_user;
    } cases[] = {
        {"signed package", nullptr},
        {"user changes the staged tree first",
         "found=no; for d in \"$TMP\"/.qel-ai-update-new-*; do [ -d \"$d\" ] || continue; "
         "echo changed > \"$d/qel-ai-desktop\"; echo planted > \"$d/planted\"; found=yes; done; "
         "[ $found = yes ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWorkspace workspace;
        const fs::path bundle = locked_bundle(workspace);
        const fs::path sbin = setuid_pkexec(workspace);
        const SignedPackage package = signed_package(workspace, "new", "1.6.0");
        const fs::path output = workspace.staging() / "output";

        std::string command =
            "PATH=" + shell_word(sbin) + ":$PATH TMP=" + shell_word(workspace.tmp()) + " ";
        if (c.as_user != nullptr) {
            command += "QEL_TEST_AS_CALLER=" + shell_word(c.as_user) + " ";
        }
        command += AS_NOBODY + shell_word(QEL_REPLACE_DRIVER) + " " + shell_word(package.file) +
                   " " + shell_word(bundle) + " " + shell_word(workspace.tmp()) + " 1.6.0 " +
                   package.signature + " > " + shell_word(output);
        EXPECT_EQ(shell(command, false), 0);
        EXPECT_EQ(read_file(output), "replaced\n");

        // Exactly what was signed, root's and closed to others: no one but root can change
        // what every user runs, or the helper that the next update runs as root.
        EXPECT_EQ(tree(bundle), installed_tree("new"));
        EXPECT_EQ(not_owned_and_closed(bundle, 0, 0), std::vector<std::string>{});
        EXPECT_TRUE(leftovers(bundle.parent_path()).empty());
        EXPECT_TRUE(leftovers(workspace.tmp()).empty());
    }
}

TEST(BundlePrivileged, HelperRefusesWhatTheUserChanged) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a setuid-root pkexec and another user need root";
    }
    enum Change { None, FlipAByte };
    // The helper trusts two keys: the tests' own and the maker's next one.
    enum Signer { Maker, NextKey, Stranger };
    struct Case {
        const char* name;
        const char* signed_version;  // "": no version in the trusted comment
        const char* asked_version;
        Change change;
        bool swapped;
        Signer signer = Maker;
    } cases[] = {
        {"one byte flipped", "1.6.0", "1.6.0", FlipAByte, false},
        {"another version asked for than signed", "1.6.0", "1.7.0", None, false},
        {"an older signed package replayed", "1.5.0", "1.5.0", None, false},
        {"the same version again", QEL_TEST_HELPER_VERSION, QEL_TEST_HELPER_VERSION, None, false},
        {"a signature that names no version", "", "1.6.0", None, false},
        {"signed package", "1.6.0", "v1.6.0", None, true},
        {"signed with the second trusted key", "1.6.0", "1.6.0", None, true, NextKey},
        {"signed with a key it does not trust", "1.6.0", "1.6.0", None, false, Stranger},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWorkspace workspace;
        const fs::path bundle = locked_bundle(workspace);
        const fs::path sbin = setuid_pkexec(workspace);
        const fs::path key = c.signer == Maker     ? fs::path(QEL_TEST_SECRET_KEY)
                             : c.signer == NextKey ? fs::path(QEL_TEST_NEXT_SECRET_KEY)
                                                   : other_secret_key(workspace.staging());
        SignedPackage package = signed_package(workspace, "new", c.signed_version, key);
        if (c.change == FlipAByte) {
            package.bytes[package.bytes.size() / 2] ^= 0x01;
            write_bytes(package.file, package.bytes);
        }
        const auto before = tree(bundle);
        const fs::path output = workspace.staging() / "output";

        const int status = shell(
            AS_NOBODY + shell_word(sbin / "pkexec") + " " + shell_word(bundle / "qel-ai-swap") +
                " install " + shell_word(bundle) + " " + c.asked_version + " " + package.signature +
                " < " + shell_word(package.file) + " > " + shell_word(output) + " 2>/dev/null",
            false);
        EXPECT_EQ(status, c.swapped ? 0 : 1);
        EXPECT_EQ(read_file(output), c.swapped ? "swapped\n" : "failed\n");
        if (c.swapped) {
            EXPECT_EQ(tree(bundle), installed_tree("new"));
        } else {
            EXPECT_EQ(tree(bundle), before);
        }
        EXPECT_TRUE(leftovers(bundle.parent_path()).empty());
    }
}

// A small update of the root-owned bundle to 1.6.0, published signed and downloaded by the
// user's side: the shell and version.txt changed (patched), a file added (its object), the rest
// kept (copied from the installed bundle).
struct LockedDelta {
    BundleWorkspace workspace;
    fs::path bundle = locked_bundle(workspace);
    fs::path sbin = setuid_pkexec(workspace);
    fs::path next = workspace.staging() / "new";
    DeltaRelease release;
    DeltaDownload delta;

    LockedDelta() {
        // Files large enough that a patch beats the object, as a shell's would.
        std::string lines;
        for (int i = 0; i < 2000; ++i) {
            lines += "# line " + std::to_string(i * 7919 % 10007) + "\n";
        }
        write_file(bundle / "qel-ai-desktop", "#!/bin/sh\n" + lines, 0755);
        write_file(bundle / "resources/app/version.txt", "old\n" + lines);
        fs::copy(bundle, next, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        write_file(next / "qel-ai-desktop", "#!/bin/sh\necho 1.6.0\n" + lines, 0755);
        write_file(next / "resources/app/version.txt", "1.6.0\n" + lines);
        write_file(next / "resources/models/figure.glb", std::string(5000, 'g'), 0600);
        release = publish_delta(next, "1.6.0", workspace.root() / "store", bundle);
        auto downloaded = release.download(bundle, workspace.root() / "downloads", "1.6.0");
        EXPECT_TRUE(downloaded) << downloaded.error().message;
        if (downloaded) {
            delta = std::move(*downloaded);
        }
        EXPECT_EQ(delta.patched_files, 2u);
        EXPECT_EQ(delta.fetched_files, 1u);
        ::chmod(workspace.staging().c_str(), 0755);
    }

    // The helper's input for `delta` in a file that every user may read.
    fs::path input_file(const DeltaDownload& spoilt) const {
        auto input = delta_helper_input(spoilt);
        EXPECT_TRUE(input) << input.error().message;
        const fs::path file = workspace.staging() / "delta-input";
        write_bytes(file, input.value_or(std::vector<std::uint8_t>{}));
        ::chmod(file.c_str(), 0644);
        return file;
    }

    std::string sha256_of(const fs::path& file) const { return sha256_hex(read_bytes(file)); }
};

// The user's side, as nobody, assembles the small update, may not swap it in and hands it to
// the bundle's swap helper through pkexec; the helper builds the same tree itself as root.
TEST(BundlePrivileged, AnotherUserInstallsASmallUpdateIntoARootOwnedBundle) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a setuid-root pkexec and another user need root";
    }
    LockedDelta rig;
    const fs::path input = rig.input_file(rig.delta);
    const fs::path output = rig.workspace.staging() / "output";

    const int status =
        shell("PATH=" + shell_word(rig.sbin) + ":$PATH " + AS_NOBODY +
                  shell_word(QEL_REPLACE_DRIVER) + " --delta " + shell_word(input) + " " +
                  shell_word(rig.bundle) + " " + shell_word(rig.workspace.tmp()) + " 1.6.0 " +
                  rig.delta.index_signature + " " + QEL_TEST_PUBKEY + " > " + shell_word(output),
              false);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(output), "replaced\n");
    EXPECT_EQ(snapshot(rig.bundle), snapshot(rig.next));
    EXPECT_EQ(not_owned_and_closed(rig.bundle, 0, 0), std::vector<std::string>{});
    EXPECT_TRUE(leftovers(rig.bundle.parent_path()).empty());
    EXPECT_TRUE(leftovers(rig.workspace.tmp()).empty());
}

// The helper takes nothing of the user's side on trust: the index must be signed by its own key
// for the version asked for, and every file must come out as the index says, whatever the
// user's side handed it.
TEST(BundlePrivileged, HelperRefusesASmallUpdateThatDoesNotHold) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a setuid-root pkexec and another user need root";
    }
    struct Case {
        const char* name;
        std::function<void(LockedDelta&, DeltaDownload&)> spoil;
        const char* asked_version;
        const char* refusal;  // nullptr: swapped
    } cases[] = {
        {"as downloaded", [](LockedDelta&, DeltaDownload&) {}, "1.6.0", nullptr},
        {"an object that gives another content",
         [](LockedDelta& rig, DeltaDownload& delta) {
             const std::string figure = rig.sha256_of(rig.next / "resources/models/figure.glb");
             const fs::path other = rig.workspace.staging() / "other";
             write_file(other, std::string(5000, 'h'));
             shell("zstd -q -f -3 " + shell_word(other) + " -o " + shell_word(other) + ".zst");
             const std::vector<std::uint8_t> object = read_bytes(other.native() + ".zst");
             delta.pieces.at(figure).file = piece_file_of(object).value();
             delta.pieces.at(figure).size = object.size();
         },
         "1.6.0", "figure.glb is not the content the index names"},
        {"a copy from a file of another content",
         [](LockedDelta& rig, DeltaDownload& delta) {
             delta.copies.at(rig.sha256_of(rig.next / "resources/app/backend.mjs")) =
                 "qel-ai-desktop";
         },
         "1.6.0", "backend.mjs is longer than the index says"},
        {"an index signed by another key",
         [](LockedDelta& rig, DeltaDownload& delta) {
             const fs::path index = rig.workspace.staging() / "index.json";
             write_file(index, delta.index_text);
             delta.index_signature =
                 sign_package(index, "1.6.0", other_secret_key(rig.workspace.staging()));
         },
         "1.6.0", "created with a different key"},
        {"an index asked for as another version", [](LockedDelta&, DeltaDownload&) {}, "1.7.0",
         "signed for version 1.6.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedDelta rig;
        DeltaDownload spoilt = rig.delta;
        c.spoil(rig, spoilt);
        const fs::path input = rig.input_file(spoilt);
        const auto before = tree(rig.bundle);
        const fs::path output = rig.workspace.staging() / "output";
        const fs::path errors = rig.workspace.staging() / "errors";

        const int status = shell(AS_NOBODY + shell_word(rig.sbin / "pkexec") + " " +
                                     shell_word(rig.bundle / "qel-ai-swap") + " install-delta " +
                                     shell_word(rig.bundle) + " " + c.asked_version + " " +
                                     spoilt.index_signature + " < " + shell_word(input) + " > " +
                                     shell_word(output) + " 2> " + shell_word(errors),
                                 false);
        EXPECT_EQ(status, c.refusal == nullptr ? 0 : 1);
        EXPECT_EQ(read_file(output), c.refusal == nullptr ? "swapped\n" : "failed\n");
        if (c.refusal == nullptr) {
            EXPECT_EQ(snapshot(rig.bundle), snapshot(rig.next));
            EXPECT_EQ(not_owned_and_closed(rig.bundle, 0, 0), std::vector<std::string>{});
        } else {
            EXPECT_NE(read_file(errors).find(c.refusal), std::string::npos) << read_file(errors);
            EXPECT_EQ(tree(rig.bundle), before);
        }
        EXPECT_TRUE(leftovers(rig.bundle.parent_path()).empty());
    }
}

// A root-owned bundle at 1.5.12 updated to 1.6.0 by an ordinary user through pkexec and the
// bundle's helper, as a system-wide install is: the new bundle's helper carries 1.6.0, and the
// old bundle is kept beside it for a rollback. The user's data folder sits in W/home.
struct LockedUpdate {
    BundleWorkspace workspace;
    fs::path bundle = locked_bundle(workspace);
    fs::path previous = bundle.parent_path() / previous_name(bundle);
    fs::path sbin = setuid_pkexec(workspace);
    fs::path data = workspace.home() / ".local/share/ai.qel.desktop";
    std::map<std::string, std::string> old_tree = tree(bundle);
    std::map<std::string, std::string> new_tree;

    LockedUpdate() {
        const fs::path source = workspace.staging() / "qel-ai";
        make_bundle(source, "new");
        write_file(source / "qel-ai-swap", std::string("QEL-AI-VERSION:1.6.0\0", 21), 0755);
        new_tree = tree(source);
        const fs::path package = workspace.staging() / "new-1.6.0.tar.gz";
        write_bytes(package, tar_package(source, "gnu"));
        fs::remove_all(source);
        write_file(data / "settings.json", "{}\n", 0600);
        write_file(data / "models/figure.glb", std::string(100, 'g'), 0600);
        shell("chown -R nobody:nogroup " + shell_word(workspace.home()));
        EXPECT_EQ(drive(shell_word(package) + " " + shell_word(bundle) + " " +
                        shell_word(workspace.tmp()) + " 1.6.0 " + sign_package(package, "1.6.0")),
                  "replaced\n");
    }

    // Each run of the stand-in pkexec, a line in W/tmp/pkexec-runs.
    fs::path pkexec_runs = workspace.tmp() / "pkexec-runs";

    // The replacement driver run as nobody with the stand-in pkexec first on PATH; its output.
    std::string drive(const std::string& arguments) const {
        const fs::path output = workspace.staging() / "output";
        shell("PATH=" + shell_word(sbin) + ":$PATH QEL_TEST_AS_CALLER=" +
                  shell_word("echo ran >> " + shell_word(pkexec_runs)) + " " + AS_NOBODY +
                  shell_word(QEL_REPLACE_DRIVER) + " " + arguments + " > " + shell_word(output),
              false);
        return read_file(output);
    }
};

// The rollback of a root-owned bundle: the user may not exchange the bundles, so the kept
// previous bundle's own helper does it as administrator; the previous bundle comes back at the
// bundle path, root's as it was, and the user's data folder stays as it was.
TEST(BundlePrivileged, AnotherUserRollsBackARootOwnedBundle) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a setuid-root pkexec and another user need root";
    }
    LockedUpdate rig;
    EXPECT_EQ(read_file(rig.pkexec_runs), "ran\n");
    EXPECT_EQ(tree(rig.bundle), rig.new_tree);
    EXPECT_EQ(tree(rig.previous), rig.old_tree);
    EXPECT_EQ(not_owned_and_closed(rig.previous, 0, 0), std::vector<std::string>{});
    const auto data_before = snapshot(rig.workspace.home());

    EXPECT_EQ(rig.drive("--rollback " + shell_word(rig.bundle) + " " +
                        shell_word(rig.workspace.tmp()) + " 1.5.12"),
              "replaced\n");
    EXPECT_EQ(read_file(rig.pkexec_runs), "ran\nran\n");
    EXPECT_EQ(tree(rig.bundle), rig.old_tree);
    EXPECT_EQ(not_owned_and_closed(rig.bundle, 0, 0), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.previous)));
    EXPECT_EQ(snapshot(rig.workspace.home()), data_before);
    EXPECT_TRUE(leftovers(rig.bundle.parent_path()).empty());
    EXPECT_TRUE(leftovers(rig.workspace.tmp()).empty());
}

// A root-owned install is shared: a version that some person's instance committed is not rolled
// back by another person's probation, and a version rolled back there is installed again by no
// one, whatever that person's own record says. Each person here is nobody with a data folder of
// their own; what they share is the install.
TEST(BundlePrivileged, ASharedInstallKeepsItsCommitsAndRollbacksForEveryone) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a setuid-root pkexec and another user need root";
    }
    LockedUpdate rig;
    const fs::path commits = rig.bundle.parent_path() / "qel-ai.committed";
    const fs::path rolled_back = rig.bundle.parent_path() / "qel-ai.rolled-back";
    struct stat info{};
    ASSERT_EQ(::lstat(commits.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & 07777) == 01777);
    const std::string rollback =
        "--rollback " + shell_word(rig.bundle) + " " + shell_word(rig.workspace.tmp()) + " 1.5.12";

    // B's instance committed 1.6.0; A's stale probation then asks for a rollback.
    shell(AS_NOBODY + "touch " + shell_word(commits / "1.6.0"));
    EXPECT_EQ(rig.drive(rollback), std::string(PRIVILEGED_FAILURE) + "\n");
    EXPECT_EQ(tree(rig.bundle), rig.new_tree);
    EXPECT_FALSE(fs::exists(rolled_back));

    // Not committed: the rollback goes through, and the install lists the version first.
    shell(AS_NOBODY + "rm " + shell_word(commits / "1.6.0"));
    EXPECT_EQ(rig.drive(rollback), "replaced\n");
    EXPECT_EQ(tree(rig.bundle), rig.old_tree);
    EXPECT_EQ(read_file(rolled_back), "1.6.0\n");
    ASSERT_EQ(::lstat(rolled_back.c_str(), &info), 0);
    EXPECT_TRUE(info.st_uid == 0 && (info.st_mode & 07777) == 0644);

    // B, whose own record never saw it, offers 1.6.0 again: the helper refuses it.
    const fs::path package = rig.workspace.staging() / "new-1.6.0.tar.gz";
    EXPECT_EQ(
        rig.drive(shell_word(package) + " " + shell_word(rig.bundle) + " " +
                  shell_word(rig.workspace.tmp()) + " 1.6.0 " + sign_package(package, "1.6.0")),
        std::string(PRIVILEGED_FAILURE) + "\n");
    EXPECT_EQ(tree(rig.bundle), rig.old_tree);
}

// The helper puts back only a previous bundle that holds as the install's checks require it, and
// that is the version asked for; anything else fails and changes nothing.
TEST(BundlePrivileged, HelperRefusesARollbackThatDoesNotHold) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a setuid-root pkexec and another user need root";
    }
    struct Case {
        const char* name;
        const char* setup;  // run by sh in W/locked after the update
        const char* version;
        const char* refusal;  // nullptr: swapped
    } cases[] = {
        {"as kept", "true", "1.5.12", nullptr},
        {"no previous bundle", "rm -r qel-ai.previous", "1.5.12",
         "qel-ai.previous: No such file or directory"},
        {"a previous bundle of another owner", "chown -R nobody:nogroup qel-ai.previous", "1.5.12",
         "qel-ai.previous is not owned as"},
        {"a previous bundle that others may change", "chmod 0775 qel-ai.previous", "1.5.12",
         "qel-ai.previous may be changed by others than its owner"},
        {"another version than the previous bundle's", "true", "1.5.11",
         "the previous version kept is 1.5.12, not 1.5.11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedUpdate rig;
        shell("cd " + shell_word(rig.bundle.parent_path()) + " && " + c.setup);
        // The kept bundle's helper, from where a request can reach it when there is none.
        const fs::path helper = rig.sbin / "qel-ai-swap";
        fs::copy_file(QEL_TEST_SWAP_HELPER, helper);
        ::chmod(helper.c_str(), 0755);
        const auto before = workspace_tree(rig.workspace);
        const fs::path output = rig.workspace.staging() / "output";
        const fs::path errors = rig.workspace.staging() / "errors";

        const int status =
            shell(AS_NOBODY + shell_word(rig.sbin / "pkexec") + " " + shell_word(helper) +
                      " rollback " + shell_word(rig.bundle) + " " + c.version + " > " +
                      shell_word(output) + " 2> " + shell_word(errors) + " < /dev/null",
                  false);
        EXPECT_EQ(status, c.refusal == nullptr ? 0 : 1);
        EXPECT_EQ(read_file(output), c.refusal == nullptr ? "swapped\n" : "failed\n");
        if (c.refusal == nullptr) {
            EXPECT_EQ(tree(rig.bundle), rig.old_tree);
            EXPECT_FALSE(fs::exists(fs::symlink_status(rig.previous)));
        } else {
            EXPECT_NE(read_file(errors).find(c.refusal), std::string::npos) << read_file(errors);
            EXPECT_EQ(workspace_tree(rig.workspace), before);
        }
        EXPECT_TRUE(leftovers(rig.bundle.parent_path()).empty());
    }
}

// What the helper acts on: only a bundle in folders that root alone may change, and only with
// a version above the installed one. Every refusal leaves every folder as it was.
// The user starts the helper on a bundle in a folder of theirs and, while feeding it the
// package slowly, replaces that folder with a link to a folder of root's. Whenever the helper
// looks, it finds either a folder that root alone does not control or a folder that is not a
// bundle: it swaps nothing, and every folder stays as it was.
TEST(BundlePrivileged, ARenameDuringTheReadChangesNothing) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a setuid-root pkexec and another user need root";
    }
    BundleWorkspace workspace;
    const fs::path helper = locked_bundle(workspace) / "qel-ai-swap";
    const fs::path sbin = setuid_pkexec(workspace);
    // The user's folder with a bundle; root's folder with a folder of the same name.
    const fs::path mine = workspace.home() / "apps";
    make_bundle(mine / "qel-ai", "mine");
    fs::copy_file(QEL_TEST_SWAP_HELPER, mine / "qel-ai/qel-ai-swap");
    write_file(workspace.root() / "rootdata/qel-ai/settings", "root's\n", 0600);
    ::chmod((workspace.root() / "rootdata").c_str(), 0755);
    shell("chown -R nobody:nogroup " + shell_word(workspace.home()));
    const SignedPackage package = signed_package(workspace, "new", "1.6.0");
    ::chmod(workspace.staging().c_str(), 0755);
    ::chmod(package.file.c_str(), 0644);
    const fs::path output = workspace.staging() / "output";
    write_file(output, "", 0666);
    const auto before = workspace_tree(workspace);

    // The writer: a first part, the rename, the rest; what it cannot write once the helper has
    // gone does not matter.
    const std::string writer = "{ head -c 4096 " + shell_word(package.file) + "; mv " +
                               shell_word(mine) + " " + shell_word(mine.native() + ".old") +
                               " && ln -s ../rootdata " + shell_word(mine) + "; tail -c +4097 " +
                               shell_word(package.file) + "; } 2>/dev/null";
    const std::string run = writer + " | " + shell_word(sbin / "pkexec") + " " +
                            shell_word(helper) + " install " + shell_word(mine / "qel-ai") +
                            " 1.6.0 " + package.signature + " > " + shell_word(output) +
                            " 2>/dev/null";
    const int status = shell(AS_NOBODY + "sh -c " + shell_word(run), false);

    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(output), "failed\n");
    // Everything as it was, but the user's own rename.
    auto after = workspace_tree(workspace);
    EXPECT_EQ(after.erase("home/apps"), 1u);
    std::map<std::string, std::string> renamed;
    for (auto& [path, entry] : after) {
        if (path.starts_with("home/apps.old")) {
            renamed["home/apps" + path.substr(std::string("home/apps.old").size())] = entry;
        } else {
            renamed[path] = entry;
        }
    }
    EXPECT_EQ(renamed, before);
}

TEST(BundleHelper, ActsOnlyOnABundleInFoldersOnlyRootMayChange) {
    if (!running_as_root()) {
        GTEST_SKIP() << "changing owners needs root";
    }
    struct Case {
        const char* name;
        const char* setup;  // run by sh in W before the install
        const char* bundle;
        const char* message;  // nullptr: installed; <W> stands for the workspace
        uid_t owner;
    } cases[] = {
        {"root's bundle in root's folder", "", "locked/qel-ai", nullptr, 0},
        {"folder open to everyone", "chmod 0777 locked", "locked/qel-ai",
         "<W>/locked may be changed by others than root", 0},
        {"folder open to its group", "chmod 0775 locked", "locked/qel-ai",
         "<W>/locked may be changed by others than root", 0},
        {"sticky folder open to everyone", "chmod 01777 locked", "locked/qel-ai", nullptr, 0},
        {"folder of another user", "chown nobody locked", "locked/qel-ai",
         "<W>/locked does not belong to root", 0},
        {"bundle open to others", "chmod 0757 locked/qel-ai", "locked/qel-ai",
         "<W>/locked/qel-ai may be changed by others than its owner", 0},
        {"a user's bundle in root's folder", "chown -R nobody locked/qel-ai", "locked/qel-ai",
         nullptr, NOBODY},
        {"a user's bundle in that user's folder", "chown -R nobody locked", "locked/qel-ai",
         "<W>/locked does not belong to root", 0},
        {"a link to the bundle", "ln -s locked/qel-ai link", "link", nullptr, 0},
        {"the bundle through a link into a folder open to everyone",
         "mkdir -m 0777 open && mv locked/qel-ai open/ && ln -s ../open/qel-ai locked/qel-ai",
         "locked/qel-ai", "<W>/open may be changed by others than root", 0},
        {"a root folder that is not a bundle",
         "mkdir -m 0755 locked/data && echo keep > locked/data/file", "locked/data",
         "<W>/locked/data is not an app bundle: it holds no qel-ai-desktop", 0},
        {"a bundle without its swap helper", "rm locked/qel-ai/qel-ai-swap", "locked/qel-ai",
         "<W>/locked/qel-ai is not an app bundle: it holds no qel-ai-swap", 0},
        {"a newer version installed than the package's",
         "printf 'QEL-AI-VERSION:1.7.0\\000' > locked/qel-ai/qel-ai-swap", "locked/qel-ai",
         "Refusing to install version 1.6.0 over version 1.7.0", 0},
        {"the same version installed as the package's",
         "printf 'QEL-AI-VERSION:1.6.0\\000' > locked/qel-ai/qel-ai-swap", "locked/qel-ai",
         "Refusing to install version 1.6.0 over version 1.6.0", 0},
        {"an installed version that cannot be told", "echo '#!/bin/sh' > locked/qel-ai/qel-ai-swap",
         "locked/qel-ai",
         "cannot tell the installed version: <W>/locked/qel-ai/qel-ai-swap: it carries no version "
         "marker (not a QEL AI executable, or built by a version of this repository without "
         "markers)",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWorkspace workspace;
        locked_bundle(workspace);
        shell("cd " + shell_word(workspace.root()) + " && " + (*c.setup ? c.setup : "true"));
        const SignedPackage package = signed_package(workspace, "new", "1.6.0");
        const fs::path bundle = fs::canonical(workspace.root() / c.bundle);
        const auto before = workspace_tree(workspace);

        auto installed = install_from(package, workspace.root() / c.bundle, "1.6.0");
        if (c.message == nullptr) {
            ASSERT_TRUE(installed) << installed.error().message;
            EXPECT_EQ(tree(bundle), installed_tree("new"));
            // Owned like the bundle it replaces (whose group stays root's).
            EXPECT_EQ(not_owned_and_closed(bundle, c.owner, 0), std::vector<std::string>{});
            EXPECT_TRUE(leftovers(bundle.parent_path()).empty());
        } else {
            ASSERT_FALSE(installed);
            std::string message = c.message;
            if (auto at = message.find("<W>"); at != std::string::npos) {
                message.replace(at, 3, workspace.root().native());
            }
            EXPECT_EQ(installed.error().message, message);
            EXPECT_EQ(workspace_tree(workspace), before);
        }
    }
}

// The package streams in: what was read is stored and checked on the way, never held whole;
// an input that is cut short or not the signed package changes nothing.
TEST(BundleHelper, VerifiesThePackageAsItStreamsIn) {
    if (!running_as_root()) {
        GTEST_SKIP() << "the helper's install as administrator needs root";
    }
    struct Case {
        const char* name;
        std::size_t keep;  // bytes of the package given; 0: all
        const char* message;
    } cases[] = {
        {"whole package", 0, nullptr},
        {"cut short", 1000, "The signature verification failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWorkspace workspace;
        const fs::path bundle = locked_bundle(workspace);
        SignedPackage package = signed_package(workspace, "new", "1.6.0");
        if (c.keep != 0) {
            package.bytes.resize(c.keep);
            write_bytes(package.file, package.bytes);
        }
        const auto before = workspace_tree(workspace);
        auto installed = install_from(package, bundle, "1.6.0");
        if (c.message == nullptr) {
            ASSERT_TRUE(installed) << installed.error().message;
            EXPECT_EQ(tree(bundle), installed_tree("new"));
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message, c.message);
            EXPECT_EQ(workspace_tree(workspace), before);
        }
        EXPECT_TRUE(leftovers(bundle.parent_path()).empty());
    }
}

// The watch is the user's: through pkexec, or run by root, it refuses before it reads the
// record, exchanges a folder or starts the program of the bundle it was handed. Run by the user
// it does all three, which is what would run the user's program as root.
TEST(BundlePrivileged, TheWatchNeverRunsAsRoot) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a setuid-root pkexec and another user need root";
    }
    BundleWorkspace workspace;
    const fs::path sbin = setuid_pkexec(workspace);
    // The helper as a system-wide install has it: root's, in folders only root may change.
    const fs::path helper = locked_bundle(workspace) / "qel-ai-swap";
    // The user's own bundle, previous bundle and data folder; each program says whose it ran as.
    const fs::path mine = workspace.root() / "mine";
    const fs::path bundle = mine / "qel-ai", data = mine / "data", ran = mine / "ran-as";
    const std::string program = "#!/bin/sh\nid -u > " + shell_word(mine / "ran.new") + " && mv " +
                                shell_word(mine / "ran.new") + " " + shell_word(ran) + "\n";
    make_bundle(bundle, "new");
    make_bundle(mine / "qel-ai.previous", "old");
    write_file(bundle / "qel-ai-desktop", program, 0755);
    write_file(mine / "qel-ai.previous/qel-ai-desktop", program, 0755);
    fs::create_directories(data);
    write_file(data / "probation.json",
               R"({"version":"1.6.0","previous":"1.5.12","launches_left":1,"shell_pid":1,)"
               R"("watched":true})"
               "\n",
               0600);
    shell("chown -R nobody:nogroup " + shell_word(mine));
    const auto before = snapshot(mine);
    // Descriptor 3 stands for the shell's pidfd: /dev/null is always readable, as the pidfd of
    // a shell that has ended is.
    const std::string watch = " watch " + shell_word(bundle) + " " + shell_word(data) +
                              " 1.6.0 3 " + shell_word(bundle / "qel-ai-desktop") +
                              " 3</dev/null 2>" + shell_word(workspace.staging() / "errors");

    struct Case {
        const char* name;
        std::string command;
    } refused[] = {
        {"through pkexec", "PATH=" + shell_word(sbin) + ":$PATH " + AS_NOBODY + "pkexec " +
                               shell_word(helper) + watch},
        {"by root", shell_word(helper) + watch},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell(c.command, false), 2);
        EXPECT_NE(read_file(workspace.staging() / "errors").find("the rest is the user's own"),
                  std::string::npos);
        EXPECT_EQ(snapshot(mine), before);
    }

    // The user's own watch rolls back and starts the previous version, as the user.
    EXPECT_EQ(shell(AS_NOBODY + shell_word(helper) + watch, false), 0);
    for (int waited = 0; waited < 600 && !fs::exists(ran); ++waited) {
        ::usleep(50'000);
    }
    EXPECT_EQ(read_file(ran), "65534\n");
    EXPECT_EQ(read_file(bundle / "resources/app/version.txt"), "old\n");
}

TEST(BundleHelper, RequestFromTheCommandLine) {
    static constexpr const char* EXPECTED_WORDS =
        "expected: install|install-delta <bundle> <version> <signature>, or rollback <bundle> "
        "<version>";
    struct Case {
        const char* name;
        std::vector<const char*> arguments;
        const char* message;  // nullptr: read
        HelperVerb verb = HelperVerb::Install;
    } cases[] = {
        {"install", {"install", "/opt/qel-ai", "v1.6.0", "c2ln"}, nullptr},
        {"install-delta",
         {"install-delta", "/opt/qel-ai", "v1.6.0", "c2ln"},
         nullptr,
         HelperVerb::InstallDelta},
        {"another command", {"remove", "/opt/qel-ai", "1.6.0", "c2ln"}, EXPECTED_WORDS},
        {"a word missing", {"install", "/opt/qel-ai", "1.6.0"}, EXPECTED_WORDS},
        {"a relative bundle",
         {"install", "opt/qel-ai", "1.6.0", "c2ln"},
         "the bundle must be given as an absolute path"},
        {"not a version",
         {"install", "/opt/qel-ai", "1.6", "c2ln"},
         "the version is not a version"},
        {"no signature",
         {"install", "/opt/qel-ai", "1.6.0", ""},
         "the signature is empty or too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = read_helper_request(c.arguments);
        if (c.message == nullptr) {
            ASSERT_TRUE(request) << request.error().message;
            EXPECT_EQ(request->bundle, "/opt/qel-ai");
            EXPECT_EQ(request->signature.version, "v1.6.0");
            EXPECT_EQ(request->signature.signature_text, "c2ln");
            EXPECT_EQ(request->verb, c.verb);
        } else {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error().message, c.message);
        }
    }
    // A rollback names the version to go back to, and no signature.
    auto rollback =
        read_helper_request(std::vector<const char*>{"rollback", "/opt/qel-ai", "1.5.12"});
    ASSERT_TRUE(rollback) << rollback.error().message;
    EXPECT_EQ(rollback->verb, HelperVerb::RollBack);
    EXPECT_EQ(rollback->signature.version, "1.5.12");
    EXPECT_FALSE(
        read_helper_request(std::vector<const char*>{"rollback", "/opt/qel-ai", "1.5.12", "c2ln"}));
    const std::string long_signature(9000, 'A');
    EXPECT_FALSE(read_helper_request(
        std::vector<const char*>{"install", "/opt/qel-ai", "1.6.0", long_signature.c_str()}));
}

TEST(BundleHelper, FlushesTheNewTreeBeforeTheSwapAndTheFolderAfter) {
    if (!running_as_root()) {
        GTEST_SKIP() << "the helper's install as administrator needs root";
    }
    const std::string left_beside = "qel-ai (previous version)";
    struct Case {
        const char* name;
        std::map<RenameStep, std::errc> failures;
        std::vector<std::string> steps;
        const char* installed;
        std::string outcome;  // the helper's output line
    } cases[] = {
        {"swap",
         {},
         {"flush new tree <new>", "Swap", "flush folder locked", "KeepPrevious",
          "flush folder locked"},
         "new",
         "swapped"},
        {"moves",
         {{RenameStep::Swap, std::errc::invalid_argument}},
         {"flush new tree <new>", "Swap", "MoveAside", "MoveIn", "flush folder locked",
          "KeepPrevious", "flush folder locked"},
         "new",
         "swapped"},
        {"new tree cannot move in, old one put back",
         {{RenameStep::Swap, std::errc::invalid_argument},
          {RenameStep::MoveIn, std::errc::io_error}},
         {"flush new tree <new>", "Swap", "MoveAside", "MoveIn", "PutBack"},
         "old",
         "failed"},
        {"old one cannot be put back",
         {{RenameStep::Swap, std::errc::invalid_argument},
          {RenameStep::MoveIn, std::errc::io_error},
          {RenameStep::PutBack, std::errc::io_error}},
         {"flush new tree <new>", "Swap", "MoveAside", "MoveIn", "PutBack", "Recover"},
         nullptr,
         "left <locked>/" + left_beside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWorkspace workspace;
        const fs::path bundle = locked_bundle(workspace);
        const auto before = tree(bundle);
        const SignedPackage package = signed_package(workspace, "new", "1.6.0");
        ReplaceOptions options;
        StepLog log;
        log.rename_failures = c.failures;
        log.attach(options);

        auto installed = install_from(package, bundle, "1.6.0", options);
        EXPECT_EQ(log.read(), c.steps);
        std::string outcome = helper_outcome_line(installed);
        if (auto at = outcome.find(bundle.parent_path().native()); at != std::string::npos) {
            outcome.replace(at, bundle.parent_path().native().size(), "<locked>");
        }
        EXPECT_EQ(outcome, c.outcome);
        if (c.installed != nullptr) {
            EXPECT_EQ(tree(bundle),
                      c.installed == std::string("new") ? installed_tree("new") : before);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
            EXPECT_EQ(read_file(bundle.parent_path() / left_beside / "resources/app/version.txt"),
                      "old\n");
        }
        EXPECT_TRUE(leftovers(bundle.parent_path()).empty());
    }
}

TEST(BundleHelper, OutcomeLines) {
    struct Case {
        const char* name;
        int status;
        const char* output;
        const char* message;  // nullptr: success
    } cases[] = {
        {"swapped", 0, "swapped\n", nullptr},
        {"swapped without a line end", 0, "swapped", nullptr},
        {"swapped but a failure status", 1, "swapped\n", PRIVILEGED_FAILURE},
        {"failed", 1, "failed\n", PRIVILEGED_FAILURE},
        {"left", 1, "left /opt/qel-ai (previous version)\n",
         "failed to install the update and to restore the previous app, which was left at "
         "/opt/qel-ai (previous version)"},
        {"left nowhere", 1, "left \n", PRIVILEGED_FAILURE},
        {"no output", 1, "", PRIVILEGED_FAILURE},
        {"two lines", 0, "swapped\nswapped\n", PRIVILEGED_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = helper_outcome(c.status, c.output);
        if (c.message == nullptr) {
            EXPECT_TRUE(outcome);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message, c.message);
        }
    }
    // The helper's line for each outcome reads back as that outcome.
    EXPECT_EQ(helper_outcome_line({}), "swapped");
    EXPECT_EQ(helper_outcome_line(std::unexpected(Error("The signature verification failed"))),
              "failed");
    const Error left(std::string(LEFT_AT_PREFIX) + "/opt/qel-ai (previous version)");
    EXPECT_EQ(helper_outcome(1, helper_outcome_line(std::unexpected(left))).error().message,
              left.message);
}

}  // namespace
}  // namespace qel::update
