/*
 * Collects the contents of a release bundle, from a staged folder or a gzip tar, into one
 * BundleContents, and judges whether clients could run it and go on updating from it. The readers
 * only collect: a required file that is missing is left out of the set, and check_bundle turns
 * that gap into a failure. The two identity checks work on the shell's raw bytes, so a caller
 * reads the contents first and passes the shell on. Nothing is kept between calls, and each check
 * stops at its first failure with a message for the person making the release.
 */
#include "release/bundle_contents.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "swap/version_marker_reader.h"
#include "update/signature/minisign.h"

namespace qel::release {
namespace {

// Frees the reader on every return path. archive_read_free also closes an archive that is still
// open, so the early returns need no cleanup of their own.
struct ArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadDeleter>;

std::expected<void, Error> check_executable(std::string_view path,
                                            std::span<const std::uint8_t> bytes,
                                            const semver::Version& announced) {
    auto compiled = update::read_version_marker(bytes);
    if (!compiled) {
        return std::unexpected(Error(std::string(path) + ": " + compiled.error().message));
    }
    if (*compiled != announced) {
        const std::string version = announced.to_string();
        return std::unexpected(
            Error(std::string(path) + " was compiled as version " + compiled->to_string() +
                  ", but the release announces " + version +
                  ": a client that installed it would still "
                  "be " +
                  compiled->to_string() + " and be offered " + version +
                  " again and again. "
                  "Build with -DQEL_VERSION=" +
                  version + " (make bundle CMAKE_ARGS=-DQEL_VERSION=" + version + ")"));
    }
    return {};
}

std::string archive_message(archive* a) {
    // libarchive gives null when it has recorded no error, and a std::string must not be built
    // from null.
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

// The path inside the bundle: the entry's name without "./" and its first component.
std::optional<std::string> inside_bundle(std::string_view name) {
    // Traced for ./qel-ai/resources/app/: this loop leaves qel-ai/resources/app/, the cut after
    // the first slash leaves resources/app/, and the last loop gives resources/app.
    while (name.starts_with("./")) {
        name.remove_prefix(2);
    }
    auto slash = name.find('/');
    // A name without a slash, such as qel-ai, has nothing below its first component and so no path
    // inside the bundle.
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    name.remove_prefix(slash + 1);
    while (name.ends_with('/')) {
        name.remove_suffix(1);
    }
    // The folder's own entry, qel-ai/, ends up empty here.
    if (name.empty()) {
        return std::nullopt;
    }
    return std::string(name);
}

}  // namespace

std::expected<void, Error> check_bundle(const BundleContents& contents,
                                        const semver::Version& announced) {
    // Presence comes first: an absent executable has empty bytes, and the version check below
    // would complain about its marker instead of the missing file.
    for (std::string_view required : REQUIRED_FILES) {
        if (!contents.files.contains(std::string(required))) {
            return std::unexpected(
                Error("the bundle lacks " + std::string(required) +
                      " (stage it with scripts/stage-bundle.sh <build folder>)"));
        }
    }
    if (auto shell = check_executable(SHELL_PATH, contents.shell, announced); !shell) {
        return shell;
    }
    return check_executable(SWAP_HELPER_PATH, contents.swap_helper, announced);
}

std::expected<std::vector<std::uint8_t>, Error> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(Error("cannot read " + path.string() + ": " + std::strerror(errno)));
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::unexpected(Error("cannot read " + path.string()));
    }
    return bytes;
}

std::expected<BundleContents, Error> read_bundle_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return std::unexpected(Error(folder.string() + " is not a bundle folder"));
    }
    BundleContents contents;
    // Only the required names are looked up, so the set is not a full listing here as it is for a
    // package. A name that does not exist is passed over without an error.
    for (std::string_view required : REQUIRED_FILES) {
        // A symbolic link would be packaged as a link, not as the file a client needs.
        if (std::filesystem::symlink_status(folder / required, error).type() ==
            std::filesystem::file_type::regular) {
            contents.files.emplace(required);
        }
    }
    for (auto [path, bytes] : {std::pair{SHELL_PATH, &contents.shell},
                               std::pair{SWAP_HELPER_PATH, &contents.swap_helper}}) {
        // An executable that is absent or not a regular file keeps its empty bytes; one that is
        // there but cannot be read fails the whole call.
        if (contents.files.contains(std::string(path))) {
            auto read = read_file_bytes(folder / path);
            if (!read) {
                return std::unexpected(read.error());
            }
            *bytes = std::move(*read);
        }
    }
    return contents;
}

std::expected<BundleContents, Error> read_package_contents(std::span<const std::uint8_t> package) {
    ArchiveReader reader(archive_read_new());
    if (!reader) {
        return std::unexpected(Error("cannot read the package: out of memory"));
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
        return std::unexpected(
            Error("the package is not a gzip tar: " + archive_message(reader.get())));
    }
    BundleContents contents;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        auto path = inside_bundle(
            archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "");
        // Folders and symbolic links are skipped, so a required file packaged as a symbolic link
        // counts as missing, just as in a staged folder.
        if (!path || archive_entry_filetype(entry) != AE_IFREG) {
            continue;
        }
        contents.files.insert(*path);
        std::vector<std::uint8_t>* target = *path == SHELL_PATH         ? &contents.shell
                                            : *path == SWAP_HELPER_PATH ? &contents.swap_helper
                                                                        : nullptr;
        // The body may be left unread: the next header call moves past it.
        if (target == nullptr) {
            continue;
        }
        // If the package holds the same path twice, the later entry's bytes replace the earlier
        // ones instead of being appended to them.
        target->clear();
        std::uint8_t buffer[1 << 16];
        la_ssize_t count = 0;
        while ((count = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
            target->insert(target->end(), buffer, buffer + count);
        }
        // A negative count is a read error, not the end of the entry, which is 0.
        if (count < 0) {
            status = ARCHIVE_FATAL;
            break;
        }
    }
    // Only ARCHIVE_EOF is a complete read. A mere warning on a header also ends the loop and is
    // refused here, so a partly read package is not returned as contents.
    if (status != ARCHIVE_EOF) {
        return std::unexpected(
            Error("the package cannot be read: " + archive_message(reader.get())));
    }
    return contents;
}

std::expected<void, Error> check_trusted_key(std::span<const std::uint8_t> shell,
                                             std::string_view signing_key_id) {
    auto identity = update::read_identity_marker(shell);
    // There are two layers: the expected says whether reading the marker failed, the optional
    // inside it whether there is a marker at all.
    if (!identity) {
        return std::unexpected(Error(std::string(SHELL_PATH) + ": " + identity.error().message));
    }
    if (!*identity) {
        return {};
    }
    auto trusted = update::public_key_ids((*identity)->pubkey);
    if (!trusted) {
        return std::unexpected(
            Error(std::string(SHELL_PATH) + ": its public key: " + trusted.error().message));
    }
    // One match is enough. If the shell trusts A and B and the package was signed with C, the list
    // in the message becomes "A, B".
    if (std::ranges::find(*trusted, signing_key_id) == trusted->end()) {
        std::string keys;
        for (const std::string& id : *trusted) {
            keys += (keys.empty() ? "" : ", ") + id;
        }
        return std::unexpected(
            Error("the package's shell trusts key" + std::string(trusted->size() > 1 ? "s " : " ") +
                  keys + ", but it was signed with " + std::string(signing_key_id) +
                  ": its users could never take another update from you. Sign with a key the build "
                  "trusts, or build again with your public key (QEL_UPDATE_PUBKEY, the maker's "
                  "preset)"));
    }
    return {};
}

std::expected<void, Error> check_identity(std::span<const std::uint8_t> shell,
                                          std::string_view endpoint,
                                          std::span<const std::uint8_t> installed) {
    auto identity = update::read_identity_marker(shell);
    if (!identity) {
        return std::unexpected(Error(std::string(SHELL_PATH) + ": " + identity.error().message));
    }
    // With no identity there is nothing to compare, so neither the endpoint nor the installed
    // shell is looked at.
    if (!*identity) {
        return {};
    }
    // The two are compared as exact text, so a trailing slash alone makes them differ. An empty
    // endpoint turns this comparison off.
    if (!endpoint.empty() && (*identity)->endpoint != endpoint) {
        return std::unexpected(
            Error("the package's shell asks " + (*identity)->endpoint +
                  " for its updates, but this release is served at " + std::string(endpoint) +
                  ": its users would never hear of a later release. Build again with QEL_SITE or "
                  "QEL_UPDATE_ENDPOINT set to your service (the maker's preset)"));
    }
    if (installed.empty()) {
        return {};
    }
    auto current = update::read_identity_marker(installed);
    if (!current) {
        return std::unexpected(Error("the installed build's shell: " + current.error().message));
    }
    // An installed shell without an identity marker has no identifier to hold against the new one
    // and passes.
    if (*current && (*current)->identifier != (*identity)->identifier) {
        return std::unexpected(Error("the package's shell is " + (*identity)->identifier +
                                     ", but the installed build is " + (*current)->identifier +
                                     ": its users' settings, data and menu entry are kept under " +
                                     (*current)->identifier +
                                     ", and the update would leave them behind. Build again with "
                                     "QEL_IDENTIFIER=" +
                                     (*current)->identifier + " (the maker's preset)"));
    }
    return {};
}

}  // namespace qel::release
