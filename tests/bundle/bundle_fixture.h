#pragma once
// Fixtures for the bundle tests: folders on disk, packages made with GNU tar, hand-made
// archives for the cases GNU tar will not write, and snapshots of folder trees.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "update/bundle/bundle_replace.h"
#include "update/contract/delta_download.h"
#include "update/delta/delta_update.h"

namespace qel::update::testing {

namespace fs = std::filesystem;

// A fresh folder below `base`, removed with its content at the end of the test.
class ScratchFolder {
public:
    explicit ScratchFolder(const fs::path& base = fs::temp_directory_path());
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

void write_file(const fs::path& path, const std::string& content, mode_t mode = 0644);
std::string read_file(const fs::path& path);
std::vector<std::uint8_t> read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes);

// Runs `command` with /bin/sh and returns its exit status; fails the test on a failure when
// `must_succeed`.
int shell(const std::string& command, bool must_succeed = true);
std::string shell_word(const fs::path& path);

// Each entry below `root` (relative path) with its type, permission bits, link count and
// content or link target: two trees with equal snapshots hold the same things.
std::map<std::string, std::string> snapshot(const fs::path& root);

// The entries of `folder` whose names begin with the temporary folders' common prefix.
std::vector<std::string> leftovers(const fs::path& folder);

// A small bundle: an executable, a resources folder, a symbolic link. `tag` makes each file's
// content differ from another bundle's.
void make_bundle(const fs::path& root, const std::string& tag);

// A gzip-compressed tar of `folder`'s parent's entry `folder`, made by GNU tar in `format`
// (ustar, gnu, posix): its entries begin with the folder's name.
std::vector<std::uint8_t> tar_package(const fs::path& folder, const std::string& format);

// The manifest's signature (base64 of the .minisig file) of the file `package`, made by the
// real minisign with `secret_key` (the tests' own by default); its trusted comment names
// `version`, or no version when that is empty.
std::string sign_package(const fs::path& package, const std::string& version,
                         const fs::path& secret_key = QEL_TEST_SECRET_KEY);

// A minisign secret key without a password, made by the real minisign in `folder`; it signs
// nothing that the tests' public key accepts.
fs::path other_secret_key(const fs::path& folder);

// An archive entry written by hand.
struct Entry {
    enum Kind { Folder, File, Symlink, Hardlink, CharDevice, Fifo } kind;
    std::string path;
    std::string data;  // file content, or link target
    mode_t mode = 0644;
    std::string body = {};  // content carried by a hard link entry (pax allows it)
};

// A pax archive of `entries`, gzip-compressed unless `gzip` is false.
std::vector<std::uint8_t> hand_made_package(const std::vector<Entry>& entries, bool gzip = true);

// A small update's release in a store folder, as a static host serves it: the signed index of
// `version` for the bundle `folder`, each file's zstd object, and zstd patches (made by the
// zstd tool's --patch-from) from the files at the same paths in `earlier`, when given.
struct DeltaRelease {
    std::string index_url;
    std::string index_signature;
    fs::path store;
    // The store as the host: answers a URL below index_url's base from the store's files,
    // fails for one that is missing or larger than the limit; counts what it served by path.
    std::map<std::string, std::uint64_t>* served = nullptr;
    Fetcher fetcher() const;
    // The small update against the bundle at `installed` as the client has it, its pieces in a
    // new folder below `scratch`.
    std::expected<DeltaDownload, Error> download(
        const fs::path& installed, const fs::path& scratch, const std::string& version,
        const std::function<void(std::string_view)>& log = {}) const;
};
DeltaRelease publish_delta(const fs::path& folder, const std::string& version,
                           const fs::path& store, const fs::path& earlier = {});

// Each flush and rename of a replacement as it happens ("flush new tree <folder name>",
// "flush folder <folder name>", "Swap", "MoveIn", ...); the listed ones fail with their error.
struct StepLog {
    std::map<FlushStep, std::errc> flush_failures;
    std::map<RenameStep, std::errc> rename_failures;
    std::vector<std::string> steps;

    // Sets the options' before_flush and before_rename; the log must outlive their use.
    void attach(ReplaceOptions& options);
    // The steps, with the new-bundle folder's random name as "<new>".
    std::vector<std::string> read() const;
};

// A bundle "qel-ai" in W/apps holding the "old" version, a temporary folder W/tmp on the same
// device, a home folder W/home and a folder W/outside with one file that nothing may touch.
class BundleWorkspace {
public:
    BundleWorkspace();
    const fs::path& root() const { return m_scratch.path(); }
    fs::path apps() const { return root() / "apps"; }
    fs::path bundle() const { return apps() / "qel-ai"; }
    fs::path tmp() const { return root() / "tmp"; }
    fs::path home() const { return root() / "home"; }
    fs::path outside() const { return root() / "outside"; }
    // A folder for staging packages, outside everything the replacement looks at.
    fs::path staging() const { return root() / "staging"; }
    // Replacement settings that keep the temporary and home folders inside the workspace.
    ReplaceOptions options() const {
        ReplaceOptions options;
        options.temp_dir = tmp();
        options.home_dir = home();
        return options;
    }
    // A package made by GNU tar of a bundle with `tag`'s content, its top folder `top`.
    std::vector<std::uint8_t> package(const std::string& tag, const std::string& top = "qel-ai",
                                      const std::string& format = "gnu");

private:
    ScratchFolder m_scratch;
};

// The bundle W/locked/qel-ai with the old content and the test swap helper, in a folder that
// only root may change, as a system-wide install; W/tmp open to everyone.
fs::path locked_bundle(const BundleWorkspace& workspace);

}  // namespace qel::update::testing
