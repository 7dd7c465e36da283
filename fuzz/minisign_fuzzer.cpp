// Verification of an update package against arbitrary key and signature texts, and against
// signatures that this fuzzer makes itself with a fixed key, so that the signed paths are
// reached as well as the refusals.
//
// Input: byte 0 holds the flags below; the rest is split at NUL bytes into fields.
// - Raw (SIGN clear): public-key text (absent with OWN_KEY, which uses the fixed key),
//   signature text, package, announced version. Property: an answer, never a crash.
// - Signed (SIGN set): trusted comment, package, announced version, tampering. The package is
//   signed with the fixed key ("ED" with PREHASH, else "Ed"); each tampering byte then flips
//   one bit of the package or of the trusted comment. Properties: an untouched signature whose
//   comment is one well-formed line verifies (when the version agrees), and one with any bit
//   changed is refused.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "update/signature/minisign.h"

namespace {

using namespace qel::fuzz;

enum Flags : std::uint8_t { SIGN = 1, PREHASH = 2, REQUIRE_VERSION = 4, OWN_KEY = 8 };

constexpr std::string_view VERIFICATION_FAILED = "The signature verification failed";

// A comment survives the file's line reading when it is one line of UTF-8 whose end is no CR
// (a CR before the line's LF is dropped).
bool one_clean_line(std::string_view comment) {
    return qel::utf8::is_well_formed(comment) && comment.find('\n') == std::string_view::npos &&
           !comment.ends_with('\r');
}

// The first TAB-separated field of the trusted comment that starts with "version:".
std::optional<std::string_view> version_field(std::string_view comment) {
    while (true) {
        const std::size_t tab = comment.find('\t');
        const std::string_view item = comment.substr(0, tab);
        if (item.starts_with("version:")) {
            return item.substr(8);
        }
        if (tab == std::string_view::npos) {
            return std::nullopt;
        }
        comment.remove_prefix(tab + 1);
    }
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

void run_signed(std::uint8_t flags, const std::vector<std::string_view>& fields) {
    const std::string_view comment = field(fields, 0);
    const std::string_view package = field(fields, 1);
    const bool require = (flags & REQUIRE_VERSION) != 0;
    const std::optional<std::string_view> signed_version = version_field(comment);
    // Without an announced version, announce the signed one.
    const std::string_view announced =
        fields.size() > 2 ? fields[2] : signed_version.value_or(std::string_view());

    const std::string file = signature_file(package, comment, (flags & PREHASH) != 0);
    const auto result = qel::update::verify_update(
        {bytes_of(package), base64(file), fixed_key().pubkey_text, announced, require});
    const bool may_pass = one_clean_line(comment) && (signed_version || !require);
    if (result && !may_pass) {
        fail("a signature passed that cannot hold", base64(file));
    }
    if (!result && may_pass && signed_version && *signed_version == announced) {
        fail(("a good signature was refused (" + result.error().message + ")").c_str(),
             base64(file));
    }
    if (!result && may_pass && !signed_version && !require) {
        fail(("a good signature without a version was refused (" + result.error().message + ")")
                 .c_str(),
             base64(file));
    }

    // Tampering: flip bits after signing. Any change must fail the verification itself.
    const std::string_view tampering = field(fields, 3);
    if (tampering.empty() || package.size() + comment.size() == 0 || !result) {
        return;
    }
    std::string changed_package(package);
    std::string changed_comment(comment);
    for (std::size_t i = 0; i < tampering.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(tampering[i]);
        const std::size_t at = (i * 131 + byte) % (package.size() + comment.size());
        const char bit = static_cast<char>(1 << (byte % 8));
        if (at < package.size()) {
            changed_package[at] ^= bit;
        } else {
            changed_comment[at - package.size()] ^= bit;
        }
    }
    if (changed_package == package && changed_comment == comment) {
        return;
    }
    // The original signatures with the changed comment put in their place (the last match: the
    // untrusted comment's line ends with the same words).
    std::string changed_file = file;
    const std::string old_line = "trusted comment: " + std::string(comment) + "\n";
    changed_file.replace(changed_file.rfind(old_line), old_line.size(),
                         "trusted comment: " + changed_comment + "\n");
    const auto tampered =
        qel::update::verify_update({bytes_of(changed_package), base64(changed_file),
                                    fixed_key().pubkey_text, announced, false});
    if (tampered) {
        fail("a tampered package or comment passed", base64(changed_file));
    }
    // A comment changed into text that is no longer one line fails at reading instead.
    if (one_clean_line(changed_comment) && tampered.error().message != VERIFICATION_FAILED) {
        fail(("tampering was refused for another reason: " + tampered.error().message).c_str(),
             base64(changed_file));
    }
}

void run_raw(std::uint8_t flags, const std::vector<std::string_view>& fields) {
    std::size_t next = 0;
    const std::string_view pubkey =
        (flags & OWN_KEY) != 0 ? std::string_view(fixed_key().pubkey_text) : field(fields, next++);
    const std::string_view signature = field(fields, next++);
    const std::string_view package = field(fields, next++);
    const std::string_view announced = field(fields, next++);
    const auto result = qel::update::verify_update(
        {bytes_of(package), signature, pubkey, announced, (flags & REQUIRE_VERSION) != 0});
    if (!result && result.error().message.empty()) {
        fail("a refusal without a reason", std::string(signature));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::vector<std::string_view> fields =
        fields_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if ((flags & SIGN) != 0) {
        run_signed(flags, fields);
    } else {
        run_raw(flags, fields);
    }
    return 0;
}
