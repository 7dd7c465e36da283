#include "release/release_signer.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

extern char** environ;

namespace qel::release {
namespace {

// Runs `argv` with this process's standard streams and waits for it; its exit status.
std::expected<int, Error> run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (int error = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
        error != 0) {
        return std::unexpected(Error("cannot run " + argv[0] + ": " + std::strerror(error)));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(
                Error("cannot wait for " + argv[0] + ": " + std::strerror(errno)));
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

}  // namespace

std::expected<std::filesystem::path, Error> sign_package(const std::filesystem::path& package,
                                                         const std::filesystem::path& secret_key,
                                                         const semver::Version& version) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(package, error)) {
        return std::unexpected(Error(package.string() + " is not a package file"));
    }
    if (!std::filesystem::is_regular_file(secret_key, error)) {
        return std::unexpected(Error(secret_key.string() + " is not a minisign secret key file"));
    }
    const std::filesystem::path signature = package.string() + ".minisig";
    // minisign writes the signature by name. It writes into a fresh folder of this run's own
    // beside the package, where no one else can have planted a link, and the signature is
    // moved into place only once it is whole, so that a failed signing leaves no file that a
    // manifest could be made from.
    std::string pattern = package.string() + ".minisig.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(
            Error("cannot write " + signature.string() + ": " + std::strerror(errno)));
    }
    const std::filesystem::path scratch = pattern;
    const std::filesystem::path partial = scratch / "signature";
    auto status = run({"minisign", "-S", "-s", secret_key.string(), "-m", package.string(), "-x",
                       partial.string(), "-t", "version:" + version.to_string()});
    if (status && *status == 0) {
        std::filesystem::rename(partial, signature, error);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status != 0) {
        return std::unexpected(Error("minisign could not sign the package (exit status " +
                                     std::to_string(*status) + ")"));
    }
    if (error) {
        return std::unexpected(
            Error("cannot write " + signature.string() + ": " + error.message()));
    }
    return signature;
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
