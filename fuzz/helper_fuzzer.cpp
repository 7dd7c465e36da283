// The swap helper's handling of what its caller gives it: the command line, and the package on
// standard input as it streams in.
//
// Input: byte 0 holds the flags below and, in its upper bits, the size of the pieces in which
// the package streams in; the rest is split at NUL bytes into the command word, the bundle path,
// the version, the signature text and the package.
// Properties:
// - a request is taken only with "install", an absolute path, a version and a bounded
//   signature;
// - the package verified piece by piece gets the same verdict, with the same message, as the
//   whole package at once; with SIGN (the package signed here with the fuzzer's key for the
//   version asked for) it passes;
// - a package that passes is unpacked from a file descriptor into the working folder, as the
//   helper does, and nothing appears beside that folder.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "semver/version.h"
#include "shell/os/posix_fd.h"
#include "update/bundle/bundle_unpack.h"
#include "update/bundle/helper_install.h"
#include "update/contract/minisign.h"

namespace {

using namespace qel::fuzz;
namespace fs = std::filesystem;

enum Flags : std::uint8_t { SIGN = 1, PREHASH = 2 };

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

std::string verdict(const std::expected<void, qel::Error>& result) {
    return result ? std::string("passed") : "refused: " + result.error().message;
}

// The verdict of the streaming verification, fed in pieces of `piece` bytes.
std::string streamed_verdict(const qel::update::SignedPackage& update, std::size_t piece) {
    auto verification = qel::update::PackageVerification::begin(update);
    if (!verification) {
        return verdict(std::unexpected(verification.error()));
    }
    if (verification->needs_whole_package()) {
        return verdict(verification->finish(update.package));
    }
    for (std::size_t at = 0; at < update.package.size(); at += piece) {
        verification->add(update.package.subspan(at, std::min(piece, update.package.size() - at)));
    }
    return verdict(verification->finish());
}

// Unpacks `package` from a file descriptor into a fresh folder made the working folder, and
// checks that the folder that holds it gained nothing.
void unpack_from_descriptor(std::span<const std::uint8_t> package) {
    const char* base = std::getenv("TMPDIR");
    std::string holder =
        (fs::path(base != nullptr && *base != '\0' ? base : "/tmp") / "qel-helper-fuzz-XXXXXX")
            .native();
    if (::mkdtemp(holder.data()) == nullptr) {
        fail("mkdtemp");
    }
    const fs::path fresh = fs::path(holder) / "fresh";
    fs::create_directory(fresh);
    const qel::shell::UniqueFd file(::memfd_create("package", MFD_CLOEXEC));
    if (!file.valid() ||
        !qel::shell::write_all(
            file.get(),
            std::string_view(reinterpret_cast<const char*>(package.data()), package.size())) ||
        ::lseek(file.get(), 0, SEEK_SET) != 0) {
        fail("memfd");
    }
    const qel::shell::UniqueFd previous(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (::chdir(fresh.c_str()) != 0) {
        fail("chdir");
    }
    (void)qel::update::unpack_bundle_here(file.get());
    if (::fchdir(previous.get()) != 0) {
        fail("fchdir");
    }
    std::error_code error;
    std::size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(holder, error)) {
        (void)entry;
        ++beside;
    }
    if (beside != 1) {
        fail("the unpack wrote beside its folder");
    }
    fs::remove_all(holder, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::size_t piece = std::size_t{1} + (flags >> 2) * 97;
    const std::vector<std::string_view> fields =
        fields_of(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    // The words as a command line holds them, NUL-terminated.
    std::vector<std::string> words;
    for (std::size_t i = 0; i < std::min<std::size_t>(fields.size(), 4); ++i) {
        words.emplace_back(fields[i]);
    }
    std::vector<const char*> arguments;
    for (const std::string& word : words) {
        arguments.push_back(word.c_str());
    }
    const std::string_view package = field(fields, 4);

    const auto request = qel::update::read_helper_request(arguments);
    if (request) {
        const std::string& version = request->signature.version;
        if (words[0] != "install" || !request->bundle.is_absolute() ||
            !qel::semver::Version::parse(qel::semver::without_leading_v(version)) ||
            request->signature.signature_text.empty() ||
            request->signature.signature_text.size() > 8192) {
            fail("a request was taken that must be refused: " + words[1]);
        }
    } else if (request.error().message.empty()) {
        fail("a refusal without a reason");
    }

    const std::string version = fields.size() > 2 ? std::string(fields[2]) : std::string();
    const std::string signature =
        (flags & SIGN) != 0
            ? base64(signature_file(package, "version:" + version, (flags & PREHASH) != 0))
            : std::string(field(fields, 3));
    const qel::update::SignedPackage update{.package = bytes_of(package),
                                            .signature_text = signature,
                                            .pubkey = fixed_key().pubkey_text,
                                            .announced_version = version,
                                            .require_signed_version = true};
    const std::string whole = verdict(qel::update::verify_update(update));
    const std::string streamed = streamed_verdict(update, piece);
    if (whole != streamed) {
        fail("streamed: " + streamed + "; whole: " + whole);
    }
    // A comment that is one clean line names the version exactly.
    const bool clean_version = qel::utf8::is_well_formed(version) &&
                               version.find_first_of("\t\n") == std::string::npos &&
                               !version.ends_with('\r');
    if ((flags & SIGN) != 0 && clean_version && whole != "passed") {
        fail("a package signed for its version was " + whole);
    }
    if (whole == "passed") {
        const std::vector<std::uint8_t> compressed =
            package.starts_with("\x1f\x8b")
                ? std::vector<std::uint8_t>(package.begin(), package.end())
                : gzip(bytes_of(package));
        unpack_from_descriptor(compressed);
    }
    return 0;
}
