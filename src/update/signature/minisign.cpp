/*
 * Decides whether an update package may be accepted, by parsing the `pubkey` setting and the
 * signature text, choosing the key, and then checking signatures and version. Both inputs are
 * base64 of a whole text file whose inner lines are base64 again, so parsing decodes twice.
 * PackageVerification carries the parsed key, signature and running hash from begin(), through
 * add() for each piece in package order, to a single finish(). verify_update drives that same path
 * for a package already in memory, so both ways of checking give the same verdicts and messages.
 */
#include "update/signature/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/lines.h"
#include "common/utf8.h"
#include "semver/version.h"

namespace qel::update {
namespace {

constexpr std::string_view INVALID_ENCODING = "Invalid encoding in minisign data";
constexpr std::string_view UNSUPPORTED_ALGORITHM =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view KEY_MISMATCH =
    "The signature was created with a different key than the one provided";
constexpr std::string_view VERIFICATION_FAILED = "The signature verification failed";
constexpr std::string_view TRUSTED_COMMENT_PREFIX = "trusted comment: ";

constexpr std::size_t KEY_ID_BYTES = 8;
using KeyId = std::array<std::uint8_t, KEY_ID_BYTES>;

// The second line of a public-key file: "Ed", key identifier, Ed25519 public key.
struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// Lines 2 to 4 of a signature file.
struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the package
    KeyId key_id{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

std::unexpected<Error> fail(std::string_view message) {
    return std::unexpected(Error(std::string(message)));
}

void ensure_sodium() {
    // sodium_init is thread-safe and idempotent; a failure leaves the primitives usable on
    // every platform this builds for (it only picks faster implementations).
    static const int ready = sodium_init();
    (void)ready;
}

// RFC 4648 base64 with the standard alphabet and required padding.
std::expected<std::vector<std::uint8_t>, Error> decode_base64(std::string_view text) {
    // Four characters give three bytes, and the extra three cover an incomplete last group: a
    // 56-character key line gets 45 bytes of room for its 42.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    int result = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr,
                                   &length, &end, sodium_base64_VARIANT_ORIGINAL);
    if (result != 0) {
        return fail("Invalid base64: the length or the padding is wrong");
    }
    // Because `end` is passed, sodium stops at a foreign character and can still report success,
    // so the stop position has to be compared with the end of the text. "QUJD" followed by a
    // newline decodes to three bytes and is then refused at offset 4.
    if (end != text.data() + text.size()) {
        auto offset = static_cast<std::size_t>(end - text.data());
        return fail("Invalid base64: unexpected character at offset " + std::to_string(offset));
    }
    bytes.resize(length);
    return bytes;
}

// A base64 line that must decode to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size) {
    // The exact size is what lets the callers compare and copy at fixed offsets without further
    // bounds checks.
    auto bytes = decode_base64(line);
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

// Only the second line of the decoded file counts; the first is neither checked nor kept, and
// further lines are ignored.
std::expected<PublicKey, Error> read_public_key(std::string_view key_file_base64) {
    auto text = decode_base64(key_file_base64);
    if (!text) {
        return std::unexpected(text.error());
    }
    std::string_view file(reinterpret_cast<const char*>(text->data()), text->size());
    auto lines = split_lines(file);
    // The line count has to be checked before `lines[1]` is touched.
    if (!utf8::is_well_formed(file) || lines.size() < 2) {
        return fail(INVALID_ENCODING);
    }
    auto bytes = decode_line(lines[1], 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES);
    if (!bytes || std::memcmp(bytes->data(), "Ed", 2) != 0) {
        return fail(INVALID_ENCODING);
    }
    PublicKey key;
    // The 42 decoded bytes are laid out as 0-1 algorithm, 2-9 key identifier, 10-41 key.
    std::copy_n(bytes->begin() + 2, KEY_ID_BYTES, key.key_id.begin());
    std::copy_n(bytes->begin() + 2 + KEY_ID_BYTES, key.key.size(), key.key.begin());
    return key;
}

// The `pubkey` setting: one public-key file's base64, or several separated by commas or white
// space (neither occurs in base64), so that a build can trust an old and a new key at once.
std::expected<std::vector<PublicKey>, Error> read_public_keys(std::string_view pubkey_setting) {
    constexpr std::string_view SEPARATORS = ", \t\r\n";
    std::vector<PublicKey> keys;
    while (!pubkey_setting.empty()) {
        const std::size_t start = pubkey_setting.find_first_not_of(SEPARATORS);
        // Only separators are left, as after a trailing comma, which is not an error.
        if (start == std::string_view::npos) {
            break;
        }
        pubkey_setting.remove_prefix(start);
        // The last key has no separator after it, so npos is cut down to the remaining length.
        // With "K1, K2" the first round takes "K1" and leaves ", K2"; the second skips two
        // characters and takes "K2" to the end.
        const std::size_t end =
            std::min(pubkey_setting.find_first_of(SEPARATORS), pubkey_setting.size());
        auto key = read_public_key(pubkey_setting.substr(0, end));
        // One unreadable key rejects the whole setting, even when the others are good.
        if (!key) {
            return std::unexpected(key.error());
        }
        keys.push_back(*key);
        pubkey_setting.remove_prefix(end);
    }
    // An empty setting, or one of separators alone, is an error rather than an empty list, so
    // callers that get a list can count on at least one key.
    if (keys.empty()) {
        return fail(INVALID_ENCODING);
    }
    return keys;
}

std::expected<Signature, Error> read_signature(std::string_view signature_text) {
    auto text = decode_base64(signature_text);
    if (!text) {
        return std::unexpected(text.error());
    }
    std::string_view file(reinterpret_cast<const char*>(text->data()), text->size());
    if (!utf8::is_well_formed(file)) {
        return fail("The signature \"" + std::string(signature_text) +
                    "\" is not valid base64 of a minisign signature file");
    }
    auto lines = split_lines(file);
    // Unlike the public-key file, a signature file must have exactly four lines. The first, the
    // untrusted comment, is not looked at further.
    if (lines.size() != 4) {
        return fail(INVALID_ENCODING);
    }
    // The second line decodes to 74 bytes (2 + 8 + 64) and the fourth to 64.
    auto line2 = decode_line(lines[1], 2 + KEY_ID_BYTES + crypto_sign_BYTES);
    auto line4 = decode_line(lines[3], crypto_sign_BYTES);
    if (!line2 || !lines[2].starts_with(TRUSTED_COMMENT_PREFIX) || !line4) {
        return fail(INVALID_ENCODING);
    }
    Signature signature;
    // The two algorithm names differ only in the case of the second letter, so this comparison
    // must stay case-sensitive. Other names get their own message, since the encoding itself was
    // sound.
    if (std::memcmp(line2->data(), "ED", 2) == 0) {
        signature.prehashed = true;
    } else if (std::memcmp(line2->data(), "Ed", 2) != 0) {
        return fail(UNSUPPORTED_ALGORITHM);
    }
    std::copy_n(line2->begin() + 2, KEY_ID_BYTES, signature.key_id.begin());
    std::copy_n(line2->begin() + 2 + KEY_ID_BYTES, crypto_sign_BYTES, signature.signature.begin());
    // The prefix is dropped because the global signature is computed over the comment without it;
    // keeping it here would make every global signature fail.
    signature.trusted_comment = lines[2].substr(TRUSTED_COMMENT_PREFIX.size());
    std::copy_n(line4->begin(), crypto_sign_BYTES, signature.global_signature.begin());
    return signature;
}

// The global signature covers the package signature followed by the trusted comment, so the
// comment (and the version it names) cannot be changed on its own.
bool global_signature_holds(const Signature& signature, const PublicKey& key) {
    // The order matters: the 64 raw signature bytes come first, then the comment with no separator
    // or line end. A 20-byte comment gives 84 signed bytes.
    std::vector<std::uint8_t> signed_bytes(signature.signature.begin(), signature.signature.end());
    signed_bytes.insert(signed_bytes.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
    return crypto_sign_verify_detached(signature.global_signature.data(), signed_bytes.data(),
                                       signed_bytes.size(), key.key.data()) == 0;
}

// "v1.6.0" matches "1.6.0". If either side is not a version, the original strings must be
// identical, a leading "v" included.
bool versions_match(std::string_view signed_version, std::string_view announced) {
    auto a = semver::Version::parse(semver::without_leading_v(signed_version));
    auto b = semver::Version::parse(semver::without_leading_v(announced));
    if (a && b) {
        return *a == *b;
    }
    return signed_version == announced;
}

// The first TAB-separated field of the trusted comment that starts with "version:".
std::optional<std::string_view> signed_version_of(std::string_view trusted_comment) {
    constexpr std::string_view PREFIX = "version:";
    while (true) {
        std::size_t tab = trusted_comment.find('\t');
        // Without a further tab, `tab` is npos and the field is all that remains. For
        // "timestamp:1", a tab and "version:1.6.0", the first round drops 12 characters and the
        // second returns "1.6.0". The result is a view into the comment, so it must not outlive
        // it.
        std::string_view field = trusted_comment.substr(0, tab);
        if (field.starts_with(PREFIX)) {
            return field.substr(PREFIX.size());
        }
        if (tab == std::string_view::npos) {
            return std::nullopt;
        }
        trusted_comment.remove_prefix(tab + 1);
    }
}

// The signed version: the trusted comment's "version:" field must name the announced one.
std::expected<void, Error> check_signed_version(const Signature& signature,
                                                std::string_view announced_version,
                                                bool require_signed_version) {
    auto signed_version = signed_version_of(signature.trusted_comment);
    // A version that is present must match whatever `require_signed_version` says; the flag only
    // decides about a comment without one.
    if (signed_version) {
        if (versions_match(*signed_version, announced_version)) {
            return {};
        }
        return fail("The update was signed for version " + std::string(*signed_version) +
                    " but the update endpoint announced version " + std::string(announced_version) +
                    ". The endpoint response may have been tampered with to force installing a "
                    "different release.");
    }
    if (require_signed_version) {
        return fail(
            "The update signature does not specify the version it was signed for, which "
            "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
            "`requireSignedVersion`.");
    }
    return {};
}

}  // namespace

namespace {

std::string key_id_text(const KeyId& key_id) {
    std::uint64_t number = 0;
    // Runs from the last byte to the first, so the first ends up least significant: 01 02 followed
    // by six zero bytes prints as 0000000000000201.
    for (std::size_t i = key_id.size(); i-- > 0;) {
        number = (number << 8) | key_id[i];
    }
    // Sixteen digits and the terminating zero.
    char text[17] = {};
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(number));
    return text;
}

}  // namespace

std::expected<std::vector<std::string>, Error> public_key_ids(std::string_view pubkey_setting) {
    auto keys = read_public_keys(pubkey_setting);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    std::vector<std::string> ids;
    for (const PublicKey& key : *keys) {
        ids.push_back(key_id_text(key.key_id));
    }
    return ids;
}

// Parses the signature without verifying it, so the result is only the identifier the signature
// claims.
std::expected<std::string, Error> signature_key_id(std::string_view signature_text) {
    auto signature = read_signature(signature_text);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    return key_id_text(signature->key_id);
}

// Owns copies of all that finish() needs, so the views in the SignedPackage given to begin() need
// not outlive that call.
struct PackageVerification::State {
    PublicKey key;
    Signature signature;
    crypto_generichash_state hash{};
    std::string announced_version;
    bool require_signed_version = true;
};

PackageVerification::PackageVerification(std::unique_ptr<State> state)
    : m_state(std::move(state)) {}
// These are defaulted here, where State is complete, because unique_ptr cannot delete an
// incomplete type. A moved-from object has no state and may only be assigned to or destroyed.
PackageVerification::PackageVerification(PackageVerification&&) noexcept = default;
PackageVerification& PackageVerification::operator=(PackageVerification&&) noexcept = default;
PackageVerification::~PackageVerification() = default;

std::expected<PackageVerification, Error> PackageVerification::begin(const SignedPackage& update) {
    ensure_sodium();
    auto keys = read_public_keys(update.pubkey);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    auto signature = read_signature(update.signature_text);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // The signature names its key; only that key's arithmetic is ever run.
    auto key = std::ranges::find(*keys, signature->key_id, &PublicKey::key_id);
    // Identifiers are compared before any hashing; if two keys share one, the first in the setting
    // is used.
    if (key == keys->end()) {
        return fail(KEY_MISMATCH);
    }
    auto state = std::make_unique<State>();
    state->key = *key;
    state->signature = std::move(*signature);
    state->announced_version = std::string(update.announced_version);
    state->require_signed_version = update.require_signed_version;
    // Unkeyed, with a 64-byte result; finish() must ask for the same length. It is started for
    // "Ed" signatures too, where it stays unused.
    crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    return PackageVerification(std::move(state));
}

bool PackageVerification::needs_whole_package() const {
    return !m_state->signature.prehashed;
}

void PackageVerification::add(std::span<const std::uint8_t> bytes) {
    if (m_state->signature.prehashed) {
        crypto_generichash_update(&m_state->hash, bytes.data(), bytes.size());
    }
}

// Call once, after the last add(): finalizing ends the hash state. For "ED" the argument is
// ignored; for "Ed" an omitted one is checked as a package of zero bytes.
std::expected<void, Error> PackageVerification::finish(
    std::span<const std::uint8_t> whole_package) {
    const Signature& signature = m_state->signature;
    const PublicKey& key = m_state->key;
    bool package_ok = false;
    if (signature.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash_final(&m_state->hash, hash.data(), hash.size());
        package_ok = crypto_sign_verify_detached(signature.signature.data(), hash.data(),
                                                 hash.size(), key.key.data()) == 0;
    } else {
        package_ok = crypto_sign_verify_detached(signature.signature.data(), whole_package.data(),
                                                 whole_package.size(), key.key.data()) == 0;
    }
    // Both checks run, so a bad package and a bad comment take the same time to reject.
    const bool comment_ok = global_signature_holds(signature, key);
    // One message covers both failures. The version is looked at only after this point, when the
    // comment naming it is known to be signed.
    if (!package_ok || !comment_ok) {
        return fail(VERIFICATION_FAILED);
    }
    return check_signed_version(signature, m_state->announced_version,
                                m_state->require_signed_version);
}

std::expected<void, Error> verify_update(const SignedPackage& update) {
    auto verification = PackageVerification::begin(update);
    if (!verification) {
        return std::unexpected(verification.error());
    }
    // "Ed" signs the package bytes themselves, so they go straight to finish(); "ED" needs them
    // hashed through add() first.
    if (verification->needs_whole_package()) {
        return verification->finish(update.package);
    }
    verification->add(update.package);
    return verification->finish();
}

}  // namespace qel::update
