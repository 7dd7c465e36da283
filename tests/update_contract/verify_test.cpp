// Verification of packages signed by the real minisign tool, without a network.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fixtures.h"
#include "shell/os/posix_fd.h"
#include "update/contract/updater.h"
#include "update/signature/minisign.h"

namespace qel::update {
namespace {

// The package as the verification takes it: bytes.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // Only a view: `text` must outlive the span, so callers pass strings that stay alive through
    // the whole check.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using namespace qel::update::testing;

// Strict decoding: with no ignore list and no end pointer, libsodium refuses stray characters and
// unread input, line feeds included. The buffer of `text.size()` bytes is large enough because
// four characters of base64 give at most three bytes.
std::string decode_base64(std::string_view text) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns a string.
    EXPECT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    bytes.resize(length);
    return bytes;
}

// Replaces line `index` (from 0) of the signature file that `signature` encodes.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
    // The result is encoded again but not signed again, so the signatures in the other lines still
    // belong to the old text. That is what lets a test alter one line and see which check notices.
    std::string file = decode_base64(signature);
    std::vector<std::string> lines;
    // Splits at line feeds and relies on the text ending with one, so that the last `end + 1`
    // equals the size and ends the loop.
    for (std::size_t start = 0; start < file.size();) {
        std::size_t end = file.find('\n', start);
        lines.push_back(file.substr(start, end - start));
        start = end + 1;
    }
    lines.at(index) = line;
    std::string rebuilt;
    for (const auto& each : lines) {
        rebuilt += each + "\n";
    }
    return base64(rebuilt);
}

// Keys and package are made once and shared by the tests of this suite. A test that needs a
// damaged package changes its own copy, since a change to `s_package` or to its file would leak
// into the tests that run later.
class VerifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory comes first because both keys and the package are placed below it.
        s_dir = new TempDir;
        s_key = new MinisignKey(*s_dir / "maker");
        s_other_key = new MinisignKey(*s_dir / "other");
        std::string package;
        // Gives the same bytes on every run, with zeros and values above 127 among them: 0, 138,
        // 25, 163 and so on. The largest product, 99999 * 7919 = 791892081, still fits a 32-bit
        // int.
        for (int i = 0; i < 100000; ++i) {
            package += static_cast<char>((i * 7919) % 251);
        }
        // The tool signs this file while most tests verify the string, so the two must hold
        // identical bytes.
        write_file(*s_dir / "package.tar.gz", package);
        s_package = new std::string(package);
    }
    static void TearDownTestSuite() {
        // Reverse order of creation, so the directory object outlives the keys made below it.
        delete s_package;
        delete s_other_key;
        delete s_key;
        delete s_dir;
    }

    static fs::path package_path() { return *s_dir / "package.tar.gz"; }

    // Static because googletest builds a new fixture object for each test, and pointers so that
    // nothing is made before SetUpTestSuite runs.
    static TempDir* s_dir;
    static MinisignKey* s_key;
    static MinisignKey* s_other_key;
    static std::string* s_package;
};

TempDir* VerifyTest::s_dir = nullptr;
MinisignKey* VerifyTest::s_key = nullptr;
MinisignKey* VerifyTest::s_other_key = nullptr;
std::string* VerifyTest::s_package = nullptr;

const std::string OK;  // expected message for a package that passes
// Compared as whole texts, so a change of wording in the verifier has to be repeated here.
const std::string SIGNED_FOR_1_5_0 =
    "The update was signed for version 1.5.0 but the update endpoint announced version 1.6.0. "
    "The endpoint response may have been tampered with to force installing a different release.";
const std::string VERSION_REQUIRED =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";
// Expected when no key of the setting has made the signature. When the key is found but the data
// does not match, the tests expect `FAILED` instead, and `INVALID` when the text cannot be taken
// apart.
const std::string KEY_MISMATCH =
    "The signature was created with a different key than the one provided";
const std::string FAILED = "The signature verification failed";
const std::string INVALID = "Invalid encoding in minisign data";

TEST_F(VerifyTest, SignaturesOfTheRealToolAgainstTheAnnouncedVersion) {
    const std::string v160 = s_key->sign(package_path(), "version:1.6.0");
    const std::string legacy = s_key->sign(package_path(), "version:1.6.0", SignatureKind::Legacy);
    // Fields of the trusted comment are separated by tabs; here the version is the second one and
    // carries a "v" that the announced version lacks.
    const std::string later_field = s_key->sign(package_path(), "timestamp:1\tversion:v1.6.0");
    const std::string v150 = s_key->sign(package_path(), "version:1.5.0");
    const std::string with_build = s_key->sign(package_path(), "version:1.6.0+b1");
    const std::string not_semver = s_key->sign(package_path(), "version:nightly-7");
    // Neither field starts with "version:", the first because of the "x" and the second for want
    // of a colon. A plain search for the word would wrongly find a version here.
    const std::string prefix_only = s_key->sign(package_path(), "xversion:1.6.0\tversion 1.6.0");
    const std::string no_version = s_key->sign(package_path());
    const std::string other_key = s_other_key->sign(package_path(), "version:1.6.0");

    // `signature` is a reference to one of the strings above, which outlive the table.
    struct Case {
        const char* name;
        const std::string& signature;
        std::string announced;
        bool require_signed_version;
        std::string expected;
    };
    // Versions are compared after leading "v"s are set aside, so "vv1.6.0" matches 1.6.0. Build
    // metadata counts, although semantic versioning ignores it for precedence: 1.6.0+b1 is refused
    // for 1.6.0. Text that is no version gets no such leniency, so "vnightly-7" differs from
    // "nightly-7".
    const Case cases[] = {
        {"prehashed ED", v160, "1.6.0", true, OK},
        {"legacy Ed", legacy, "1.6.0", true, OK},
        {"announced with one v", v160, "v1.6.0", true, OK},
        {"announced with two v", v160, "vv1.6.0", true, OK},
        {"version in a later field, with a v", later_field, "1.6.0", true, OK},
        {"signed for an older version", v150, "1.6.0", true, SIGNED_FOR_1_5_0},
        {"build metadata must match too", with_build, "1.6.0", true,
         "The update was signed for version 1.6.0+b1 but the update endpoint announced version "
         "1.6.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"texts that are no versions match byte for byte", not_semver, "nightly-7", true, OK},
        {"texts that are no versions differ", not_semver, "vnightly-7", true,
         "The update was signed for version nightly-7 but the update endpoint announced version "
         "vnightly-7. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"no version field, required", prefix_only, "1.6.0", true, VERSION_REQUIRED},
        {"default comment, required", no_version, "1.6.0", true, VERSION_REQUIRED},
        {"default comment, not required", no_version, "1.6.0", false, OK},
        {"signed with another key", other_key, "1.6.0", true, KEY_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result =
            verify_update(SignedPackage{bytes_of(*s_package), c.signature, s_key->pubkey_setting(),
                                        c.announced, c.require_signed_version});
        // EXPECT lets the remaining rows run after a mismatch. The error is read only on failure,
        // since an expected that holds a value has none.
        EXPECT_EQ(result ? OK : result.error().message, c.expected);
    }
}

// A build that trusts several keys (while the maker changes keys) takes a package signed by any
// of them, and only by them, whatever separates the keys in the setting.
TEST_F(VerifyTest, ASettingOfSeveralKeysTakesASignatureByAnyOfThem) {
    // Signs properly but appears in no setting below, so its signature can fail only for want of a
    // trusted key.
    MinisignKey third(*s_dir / "third");
    const std::string old_key = s_key->pubkey_setting();
    const std::string new_key = s_other_key->pubkey_setting();
    const std::string by_old = s_key->sign(package_path(), "version:1.6.0");
    const std::string by_new = s_other_key->sign(package_path(), "version:1.6.0");
    const std::string by_new_legacy =
        s_other_key->sign(package_path(), "version:1.6.0", SignatureKind::Legacy);
    const std::string by_third = third.sign(package_path(), "version:1.6.0");
    struct Case {
        const char* name;
        std::string pubkey;
        const std::string& signature;
        std::string expected;
    };
    // Order in the setting must not matter: the old key verifies from first and from second place.
    // Leading, trailing and doubled separators, such as comma plus space, must not count as an
    // empty and therefore bad key.
    const Case cases[] = {
        {"old key, comma", old_key + "," + new_key, by_old, OK},
        {"new key, comma", old_key + "," + new_key, by_new, OK},
        {"new key, legacy signature", old_key + "," + new_key, by_new_legacy, OK},
        {"new key first, spaces and a line feed", " " + new_key + " \n " + old_key + "\n", by_old,
         OK},
        {"new key, comma and space", old_key + ", " + new_key, by_new, OK},
        {"a key trusted by neither", old_key + "," + new_key, by_third, KEY_MISMATCH},
        {"the new key alone: the old one's signature", new_key, by_old, KEY_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify_update(
            SignedPackage{bytes_of(*s_package), c.signature, c.pubkey, "1.6.0", true});
        EXPECT_EQ(result ? OK : result.error().message, c.expected);
    }
    // A package changed after signing fails by the key its signature names.
    std::string changed = *s_package;
    // Flips one bit and keeps the length: byte 10 is 10 * 7919 % 251 = 125 and becomes 124.
    changed[10] ^= 0x01;
    auto result = verify_update(
        SignedPackage{bytes_of(changed), by_new, old_key + "," + new_key, "1.6.0", true});
    // ASSERT, because reading the error of a successful result would be undefined.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, FAILED);
    auto ids = public_key_ids(old_key + " " + new_key);
    ASSERT_TRUE(ids);
    // Guards the indexing below. The identifiers are expected in the order of the setting, and in
    // the same text form that `signature_key_id` gives.
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ((*ids)[0], signature_key_id(by_old).value());
    EXPECT_EQ((*ids)[1], signature_key_id(by_new).value());
    // An identifier whose highest byte is zero keeps its sixteen digits, as minisign 0.12 prints
    // it in the key's comment ("minisign public key 0007060504030201"; 0.11 dropped the zeros).
    const std::string zero_led_key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwNzA2MDUwNDAzMDIwMQpSV1FCQWdNRUJR"
        "WUhBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=";
    // Comparing with a plain vector also fails when the call returned an error, so no separate
    // check is needed.
    EXPECT_EQ(public_key_ids(zero_led_key), std::vector<std::string>{"0007060504030201"});
}

TEST_F(VerifyTest, ChangedPackageOrCommentFailsEitherAlgorithm) {
    for (auto kind : {SignatureKind::Prehashed, SignatureKind::Legacy}) {
        SCOPED_TRACE(kind == SignatureKind::Prehashed ? "ED" : "Ed");
        const std::string signature = s_key->sign(package_path(), "version:1.6.0", kind);
        std::string changed = *s_package;
        // Byte 50000 lies far from both ends, so a check of only the beginning or the end of the
        // package would miss the change.
        changed[changed.size() / 2] ^= 0x01;
        auto result = verify_update(
            SignedPackage{bytes_of(changed), signature, s_key->pubkey_setting(), "1.6.0", true});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, FAILED);

        // A trusted comment changed after signing breaks the global signature.
        std::string forged = with_line(signature, 2, "trusted comment: version:1.7.0");
        // The package is intact and the announced version agrees with the forged comment, both
        // 1.7.0. Only the global signature, which covers the trusted comment, is left to refuse
        // it.
        result = verify_update(
            SignedPackage{bytes_of(*s_package), forged, s_key->pubkey_setting(), "1.7.0", true});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, FAILED);
    }
}

// A package kept in a file is read in blocks (or mapped, for the signature over the whole
// package) with the verdicts of the package in memory; the file's read position is not used.
TEST_F(VerifyTest, APackageInAFileIsCheckedAsInMemory) {
    const std::string prehashed = s_key->sign(package_path(), "version:1.6.0");
    const std::string legacy = s_key->sign(package_path(), "version:1.6.0", SignatureKind::Legacy);
    std::string changed = *s_package;
    // A reader that lost the last, partly filled block would not see this change.
    changed[changed.size() - 1] ^= 0x01;
    write_file(*s_dir / "changed.tar.gz", changed);
    // A mapping of length zero is refused by mmap, yet an empty file must end in the ordinary
    // verdict and not in a read error.
    write_file(*s_dir / "empty.tar.gz", "");
    struct Case {
        const char* name;
        fs::path file;
        const std::string& signature;
        std::string expected;
    };
    const Case cases[] = {
        {"hash signed", package_path(), prehashed, OK},
        {"package signed", package_path(), legacy, OK},
        {"hash signed, last byte changed", *s_dir / "changed.tar.gz", prehashed, FAILED},
        {"package signed, last byte changed", *s_dir / "changed.tar.gz", legacy, FAILED},
        {"empty file", *s_dir / "empty.tar.gz", legacy, FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateInfo update;
        update.version = "1.6.0";
        update.signature = c.signature;
        update.pubkey = s_key->pubkey_setting();
        shell::UniqueFd file(::open(c.file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.valid());
        // Reading from the current position would skip 17 bytes and fail the intact packages.
        // Seeking past the end is allowed, so the empty file passes this line too.
        ASSERT_EQ(::lseek(file.get(), 17, SEEK_SET), 17);
        auto verified = Updater::verify_file(file.get(), update);
        EXPECT_EQ(verified ? std::string() : verified.error().message, c.expected);
    }
}

TEST_F(VerifyTest, MalformedSignatureAndKeyTexts) {
    const std::string signature = s_key->sign(package_path(), "version:1.6.0");
    const std::string file = decode_base64(signature);
    // Cuts out the second line and decodes it. Its 74 bytes (2 for the algorithm, 8 for the key
    // identifier, 64 for the signature) take 100 characters of base64, hence the limit.
    const std::string line2 =
        decode_base64(file.substr(file.find('\n') + 1, 100)
                          .substr(0, file.substr(file.find('\n') + 1).find('\n')));
    std::string other_algorithm = line2;
    // The second byte of the algorithm mark is changed, so the length stays right and only the
    // algorithm is unknown.
    other_algorithm[1] = 'x';

    struct Case {
        const char* name;
        std::string signature;
        std::string pubkey;
        std::string expected_prefix;
    };
    const std::string pubkey = s_key->pubkey_setting();
    // An encoded length is a multiple of 4: of 400 characters, 400 / 2 + 1 = 201 breaks a quartet,
    // while 400 / 8 * 4 = 200 decodes but leaves the file incomplete. For three lines, `rfind`
    // starts before the final line feed and so finds the end of the third. The lengths 73 and 63
    // are one byte short of 74 and 64.
    const Case cases[] = {
        {"not base64", "this is not base64!", pubkey, "Invalid base64"},
        {"truncated mid-quartet", signature.substr(0, signature.size() / 2 + 1), pubkey,
         "Invalid base64"},
        {"truncated at a quartet", signature.substr(0, signature.size() / 8 * 4), pubkey, INVALID},
        {"three lines", base64(file.substr(0, file.rfind('\n', file.size() - 2) + 1)), pubkey,
         INVALID},
        {"comment without its prefix", with_line(signature, 2, "comment: version:1.6.0"), pubkey,
         INVALID},
        {"short signature line", with_line(signature, 1, base64(line2.substr(0, 73))), pubkey,
         INVALID},
        {"short global signature", with_line(signature, 3, base64(std::string(63, 'a'))), pubkey,
         INVALID},
        {"unknown algorithm", with_line(signature, 1, base64(other_algorithm)), pubkey,
         "This signature algorithm is not supported by this implementation"},
        {"no UTF-8 text", base64("\xff\xfe\n"), pubkey, "The signature \"" + base64("\xff\xfe\n")},
        {"key of one line", signature, base64("untrusted comment: key\n"), INVALID},
        {"key not base64", signature, "%%%", "Invalid base64"},
        {"no key at all", signature, " , \n", INVALID},
        // One bad key spoils the list, even when another one would have verified.
        {"a bad key in a list", signature, pubkey + ",%%%", "Invalid base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify_update(
            SignedPackage{bytes_of(*s_package), c.signature, c.pubkey, "1.6.0", true});
        ASSERT_FALSE(result);
        // Only the beginning is compared, which leaves the rest of a message free; the full text
        // is printed on a mismatch.
        EXPECT_TRUE(result.error().message.starts_with(c.expected_prefix))
            << result.error().message;
    }
}

}  // namespace
}  // namespace qel::update
