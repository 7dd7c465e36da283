#include "release/release_signer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "release/child_program.h"

namespace qel::release {

namespace {

// The folders of one signing run, removed with what they hold when it ends.
class ScratchFolders {
public:
    ScratchFolders() = default;
    ScratchFolders(const ScratchFolders&) = delete;
    ScratchFolders& operator=(const ScratchFolders&) = delete;
    ~ScratchFolders() {
        for (const auto& path : m_paths) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
    // A new folder named "<near>.XXXXXX", beside `near`.
    std::expected<std::filesystem::path, Error> make(const std::filesystem::path& near) {
        std::string pattern = near.string() + ".XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return std::unexpected(
                Error("cannot write " + near.string() + ": " + std::strerror(errno)));
        }
        return m_paths.emplace_back(pattern);
    }

private:
    std::vector<std::filesystem::path> m_paths;
};

}  // namespace

std::expected<std::vector<std::filesystem::path>, Error> sign_files(
    const std::vector<std::filesystem::path>& files, const std::filesystem::path& secret_key,
    const semver::Version& version) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(secret_key, error)) {
        return std::unexpected(Error(secret_key.string() + " is not a minisign secret key file"));
    }
    // minisign writes each signature by name, "<file>.minisig" beside the file it is given.
    // It is given each file through a link in a fresh folder of this run's own beside the file,
    // where no one else can have planted a link, and the signatures are moved into place only
    // once all are whole, so that a failed signing leaves no file that a manifest could be
    // made from.
    ScratchFolders scratch;
    std::vector<std::string> argv = {
        "minisign", "-S", "-s", secret_key.string(), "-t", "version:" + version.to_string(), "-m"};
    std::vector<std::filesystem::path> made;
    std::vector<std::filesystem::path> signatures;
    for (const auto& file : files) {
        if (!std::filesystem::is_regular_file(file, error)) {
            return std::unexpected(Error(file.string() + " is not a file to sign"));
        }
        const std::filesystem::path signature = file.string() + ".minisig";
        auto folder = scratch.make(signature);
        if (!folder) {
            return std::unexpected(folder.error());
        }
        const std::filesystem::path link = *folder / file.filename();
        std::filesystem::create_symlink(std::filesystem::absolute(file), link, error);
        if (error) {
            return std::unexpected(
                Error("cannot write " + signature.string() + ": " + error.message()));
        }
        argv.push_back(link.string());
        made.push_back(link.string() + ".minisig");
        signatures.push_back(signature);
    }
    auto status = run_program(argv);
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status != 0) {
        return std::unexpected(Error(std::string("minisign could not sign the package") +
                                     (files.size() > 1 ? " and its index" : "") + " (exit status " +
                                     std::to_string(*status) + ")"));
    }
    for (std::size_t at = 0; at < made.size(); ++at) {
        std::filesystem::rename(made[at], signatures[at], error);
        if (error) {
            for (std::size_t moved = 0; moved < at; ++moved) {
                std::error_code ignored;
                std::filesystem::remove(signatures[moved], ignored);
            }
            return std::unexpected(
                Error("cannot write " + signatures[at].string() + ": " + error.message()));
        }
    }
    return signatures;
}

std::optional<std::string> signed_version_in(std::string_view minisig_text) {
    // A line of its own: the first line, "untrusted comment: ...", ends with the same words.
    constexpr std::string_view COMMENT = "\ntrusted comment: ";
    constexpr std::string_view FIELD = "version:";
    std::size_t at = minisig_text.find(COMMENT);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view comment = minisig_text.substr(at + COMMENT.size());
    comment = comment.substr(0, comment.find_first_of("\r\n"));
    // Fields are separated by TABs, as the client reads them.
    while (true) {
        std::size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.starts_with(FIELD)) {
            return std::string(field.substr(FIELD.size()));
        }
        if (tab == std::string_view::npos) {
            return std::nullopt;
        }
        comment.remove_prefix(tab + 1);
    }
}

}  // namespace qel::release
