/*
 * Builds what the bundle tests work on: bundle folders on disk, signed or hand-made archives of
 * them, and a store folder that answers downloads like a host. GNU tar, minisign and base64 run
 * through shell(), with paths quoted by shell_word(), and their results come back through files
 * read into memory. BundleWorkspace places its folders below one ScratchFolder, so a single
 * removal clears them. StepLog hooks into a replacement to record its steps and inject errors,
 * while snapshot() and leftovers() show what a replacement left on disk.
 */
#include "bundle_fixture.h"

#include "../support/delta_store.h"
#include "../support/remove_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qel::update::testing {

ScratchFolder::ScratchFolder(const fs::path& base) {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a mutable
    // string of our own.
    std::string pattern = (base / "bundle-test-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp in " << base;
    }
    // mkdtemp makes the folder with mode 0700. The chmod lets other users enter and list it,
    // whatever the umask is.
    m_path = pattern;
    ::chmod(m_path.c_str(), 0755);
}

// Old bundles may hold read-only folders; the removal opens them first.
ScratchFolder::~ScratchFolder() {
    qel::test::remove_tree(m_path);
}

// The temporary stream is destroyed at the end of its statement, so the content is flushed and
// closed before the chmod. Setting the mode separately also makes it exact, independent of the
// umask.
void write_file(const fs::path& path, const std::string& content, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check existence itself.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::string text = read_file(path);
    return {text.begin(), text.end()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// Returns -1 when the command did not exit normally, for example when the shell was killed by a
// signal. EXPECT_EQ records the failure without stopping, so the caller still gets the status and
// carries on.
int shell(const std::string& command, bool must_succeed) {
    const int status = std::system(command.c_str());
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (must_succeed) {
        EXPECT_EQ(exit_status, 0) << command;
    }
    return exit_status;
}

// Wraps the path in single quotes, where the shell expands nothing. A quote inside closes the
// word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shell_word(const fs::path& path) {
    std::string text = "'";
    for (char c : path.native()) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

// Keys are relative paths, so trees at different places compare equal, and the map's sorting hides
// the directory order. The root's own mode is not recorded. An iterator error ends the walk
// instead of throwing, so a missing root gives an empty map.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        // lstat describes a symbolic link itself. With stat, a link to a folder would be recorded
        // as a folder.
        struct stat info{};
        ::lstat(it->path().c_str(), &info);
        std::ostringstream description;
        if (S_ISLNK(info.st_mode)) {
            description << "link -> " << fs::read_symlink(it->path()).native();
        } else {
            // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions.
            // std::dec must follow, or the link count below would be printed in octal too.
            description << (S_ISDIR(info.st_mode)   ? "folder"
                            : S_ISREG(info.st_mode) ? "file"
                                                    : "other")
                        << " mode " << std::oct << (info.st_mode & 07777) << std::dec;
            if (S_ISREG(info.st_mode)) {
                description << " links " << info.st_nlink << " content " << read_file(it->path());
            }
        }
        entries[it->path().lexically_relative(root).native()] = description.str();
    }
    return entries;
}

// Looks at direct children only, in whatever order the directory yields them. A missing folder
// gives an empty list.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (name.starts_with(".qel-ai-update-")) {
            names.push_back(name);
        }
    }
    return names;
}

// The root must not hold an earlier bundle, since creating the link throws when "app" already
// exists. The link's target is relative, so it still resolves inside the bundle after the bundle
// is renamed or moved.
void make_bundle(const fs::path& root, const std::string& tag) {
    write_file(root / "qel-ai-desktop", "#!/bin/sh\necho " + tag + "\n", 0755);
    write_file(root / "resources/app/backend.mjs", "// backend " + tag + "\n", 0644);
    write_file(root / "resources/app/version.txt", tag + "\n", 0644);
    fs::create_directory_symlink("resources/app", root / "app");
    ::chmod(root.c_str(), 0755);
}

// The archive is written beside the folder and removed after reading: W/staging/qel-ai passes
// through W/staging/qel-ai.tar.gz, replacing a file of that name. Changing to the parent with -C
// makes the entries start with "qel-ai/" instead of the full path.
std::vector<std::uint8_t> tar_package(const fs::path& folder, const std::string& format) {
    const fs::path out = folder.parent_path() / (folder.filename().native() + ".tar.gz");
    shell("tar --format=" + format + " -czf " + shell_word(out) + " -C " +
          shell_word(folder.parent_path()) + " " + shell_word(folder.filename()));
    std::vector<std::uint8_t> bytes = read_bytes(out);
    fs::remove(out);
    return bytes;
}

std::string sign_package(const fs::path& package, const std::string& version,
                         const fs::path& secret_key) {
    // This text becomes printf's format inside single quotes, so the file name and version must
    // hold no quote, percent sign or backslash. For qel-ai.tar.gz and 1.6.0 the tab-separated
    // fields are timestamp:1700000000, file:qel-ai.tar.gz and version:1.6.0.
    const std::string comment = "timestamp:1700000000\tfile:" + package.filename().native() +
                                (version.empty() ? std::string() : "\tversion:" + version);
    const fs::path signature = package.native() + ".minisig";
    shell("minisign -S -s " + shell_word(secret_key) + " -m " + shell_word(package) + " -x " +
          shell_word(signature) + " -t \"$(printf '" + comment + "')\" > /dev/null");
    const fs::path text = package.native() + ".minisig.b64";
    // -w0 turns off line wrapping, so the result is one line that can be used as a string without
    // trimming.
    shell("base64 -w0 " + shell_word(signature) + " > " + shell_word(text));
    std::string base64 = read_file(text);
    fs::remove(signature);
    fs::remove(text);
    return base64;
}

fs::path other_secret_key(const fs::path& folder) {
    const fs::path key = folder / "other.key";
    // -f lets a repeated call in the same folder overwrite the earlier pair, and -W avoids a
    // password prompt that would stall the test.
    shell("minisign -G -W -f -p " + shell_word(folder / "other.pub") + " -s " + shell_word(key) +
          " > /dev/null");
    return key;
}

namespace {

// libarchive's write callback: appends the block to the vector given as client data. Returning the
// full length reports that the whole block was consumed.
la_ssize_t collect(archive*, void* client, const void* buffer, std::size_t length) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(client);
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    bytes->insert(bytes->end(), data, data + length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::vector<std::uint8_t> hand_made_package(const std::vector<Entry>& entries, bool gzip) {
    std::vector<std::uint8_t> bytes;
    archive* writer = archive_write_new();
    archive_write_set_format_pax(writer);
    if (gzip) {
        archive_write_add_filter_gzip(writer);
    }
    // Turns off padding of the final output block, so the vector ends where the archive's data
    // ends.
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(writer, &bytes, nullptr, collect, nullptr);
    for (const Entry& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.kind) {
            case Entry::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Entry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size belongs to the header and must be set before it is written; libarchive
                // takes no more body bytes than it announces.
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
                break;
            case Entry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.data.c_str());
                break;
            case Entry::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                // For a hard link, data names the target and body is optional content. With an
                // empty body the entry has size 0 and is a plain link.
                archive_entry_set_hardlink(entry, item.data.c_str());
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.body.size()));
                break;
            case Entry::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                // The device number is only recorded in the archive; no device node is made here,
                // so this needs no root rights.
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
            case Entry::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        // libarchive's result codes fall with severity, so this accepts success and warnings but
        // reports a header that could not be written.
        EXPECT_GE(archive_write_header(writer, entry), ARCHIVE_WARN) << item.path;
        if (item.kind == Entry::File && !item.data.empty()) {
            archive_write_data(writer, item.data.data(), item.data.size());
        }
        if (item.kind == Entry::Hardlink && !item.body.empty()) {
            archive_write_data(writer, item.body.data(), item.body.size());
        }
        archive_entry_free(entry);
    }
    // Closing sends the end of the archive and the compressor's remaining output through collect,
    // so bytes is complete only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return bytes;
}

// The hooks record a step before looking up its failure, so a step made to fail still appears in
// the log. A listed failure applies whenever that step occurs, not just the first time.
void StepLog::attach(ReplaceOptions& options) {
    options.before_flush = [this](FlushStep step, const fs::path& path) -> std::error_code {
        steps.push_back(
            std::string(step == FlushStep::NewTree ? "flush new tree " : "flush folder ") +
            path.filename().native());
        auto found = flush_failures.find(step);
        return found == flush_failures.end() ? std::error_code()
                                             : std::make_error_code(found->second);
    };
    options.before_rename = [this](RenameStep step, const fs::path&,
                                   const fs::path&) -> std::error_code {
        // Indexed by the enum's value, so the names must stay in RenameStep's order, and a new
        // step needs its name at the matching position.
        static const char* const names[] = {"Swap",    "MoveAside",    "MoveIn",         "PutBack",
                                            "Recover", "KeepPrevious", "RestorePrevious"};
        steps.push_back(names[static_cast<int>(step)]);
        auto found = rename_failures.find(step);
        return found == rename_failures.end() ? std::error_code()
                                              : std::make_error_code(found->second);
    };
}

// Works on a copy, so steps keeps the real names. "flush new tree .qel-ai-update-new-a1" becomes
// "flush new tree <new>", since the text from the prefix onward is replaced.
std::vector<std::string> StepLog::read() const {
    std::vector<std::string> read = steps;
    for (std::string& step : read) {
        if (auto at = step.find(".qel-ai-update-new-"); at != std::string::npos) {
            step = step.substr(0, at) + "<new>";
        }
    }
    return read;
}

BundleWorkspace::BundleWorkspace() {
    make_bundle(bundle(), "old");
    for (const fs::path& folder : {tmp(), home(), staging()}) {
        fs::create_directories(folder);
    }
    write_file(outside() / "target", "untouched\n");
}

std::vector<std::uint8_t> BundleWorkspace::package(const std::string& tag, const std::string& top,
                                                   const std::string& format) {
    const fs::path folder = staging() / top;
    // make_bundle needs a folder without an earlier link, so remains are cleared first. The second
    // removal leaves staging without the unpacked bundle.
    fs::remove_all(folder);
    make_bundle(folder, tag);
    std::vector<std::uint8_t> bytes = tar_package(folder, format);
    fs::remove_all(folder);
    return bytes;
}

fs::path locked_bundle(const BundleWorkspace& workspace) {
    // The 0755 on W/locked lets only its owner rename entries there, so the lock holds against an
    // ordinary user when the tests create it as root. The sticky bit on W/tmp lets everyone create
    // files but not remove those of others.
    const fs::path bundle = workspace.root() / "locked/qel-ai";
    make_bundle(bundle, "old");
    fs::copy_file(QEL_TEST_SWAP_HELPER, bundle / "qel-ai-swap");
    ::chmod((bundle / "qel-ai-swap").c_str(), 0755);
    ::chmod(bundle.parent_path().c_str(), 0755);
    ::chmod(workspace.tmp().c_str(), 01777);
    return bundle;
}

namespace {

// Used both to build index_url and to strip URLs in fetcher(). The final slash keeps the remainder
// relative; with a leading slash, store / path would discard the store.
constexpr std::string_view DELTA_HOST = "https://updates.test/releases/";

}  // namespace

std::expected<DeltaDownload, Error> DeltaRelease::download(
    const fs::path& installed, const fs::path& scratch, const std::string& version,
    const std::function<void(std::string_view)>& log) const {
    fs::create_directories(scratch);
    std::string folder = (scratch / "pieces.XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        return std::unexpected(Error("cannot make " + folder));
    }
    // Before :: only namespaces and types are looked up, so shell here is the namespace and not
    // the function above. The descriptor stays open until download_delta has returned. Both
    // fetchers below share the served map, so their counts add up.
    const shell::UniqueFd pieces(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return download_delta({index_url, index_signature, QEL_TEST_PUBKEY, version, pieces.get()},
                          installed, fetcher(), store_fetched(fetcher(), pieces.get()),
                          {.log = log});
}

// Captures copies, so the function may outlive this release, but the map behind served must
// outlive the function.
Fetcher DeltaRelease::fetcher() const {
    return [store = store, served = served](
               const std::string& url, std::uint64_t limit,
               DownloadKind) -> std::expected<std::vector<std::uint8_t>, Error> {
        if (!url.starts_with(DELTA_HOST)) {
            return std::unexpected(Error("no such host: " + url));
        }
        const std::string path = url.substr(DELTA_HOST.size());
        std::error_code error;
        if (!fs::is_regular_file(store / path, error)) {
            return std::unexpected(Error("Download request failed with status: 404 Not Found"));
        }
        // A file of exactly limit bytes passes. Refused requests return before the counting, while
        // repeats add up: a 100-byte file fetched twice counts 200.
        if (fs::file_size(store / path) > limit) {
            return std::unexpected(Error("the body is larger than allowed"));
        }
        std::vector<std::uint8_t> bytes = read_bytes(store / path);
        if (served != nullptr) {
            (*served)[path] += bytes.size();
        }
        return bytes;
    };
}

DeltaRelease publish_delta(const fs::path& folder, const std::string& version,
                           const fs::path& store, const fs::path& earlier) {
    const fs::path index_file = qel::test::write_delta_store(folder, version, store, earlier);
    DeltaRelease release;
    // fetcher() resolves this to index/<version>.json below the store, so the index has to lie
    // there. served stays null, which means no counting until a test sets it.
    release.index_url = std::string(DELTA_HOST) + "index/" + version + ".json";
    release.index_signature = sign_package(index_file, version);
    release.store = store;
    return release;
}

}  // namespace qel::update::testing
