/*
 * Builds well-formed inputs in memory: gzip streams, and minisign key and signature texts from a
 * key pair derived from a constant seed. The pair is made on the first call of fixed_key, which
 * also initialises libsodium; sign and signature_file both go through it, so callers need no
 * set-up of their own. Two more helpers cut one fuzzer input into NUL-separated fields. The views
 * returned here borrow the caller's bytes, which must outlive them.
 */
#pragma once
// What several fuzzers share: gzip compression of an input, and minisign signatures made with a
// fixed key, so that the signed paths are reached as well as the refusals.

#include <sodium.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fuzz {

// `data` gzip-compressed (stored, not squeezed: the fuzzers need the framing, not the size).
inline std::vector<std::uint8_t> gzip(std::span<const std::uint8_t> data) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    if (deflateInit2(&stream, Z_NO_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        std::abort();
    }
    // The bound is asked for after deflateInit2, since it depends on the stream's settings. The
    // buffer has to hold everything, because deflate is called just once.
    std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 32);
    stream.next_in = const_cast<std::uint8_t*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        std::abort();
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Text as the verification takes a package: bytes.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct FixedKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::string key_id = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    std::string pubkey_text;  // base64 of the public-key file, as the setting holds it
};

inline std::string base64(std::string_view bytes) {
    // The encoded length counts a terminating NUL: one byte needs 5, of which 4 stay after the
    // resize.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

inline const FixedKey& fixed_key() {
    static const FixedKey key = [] {
        // sodium_init returns 1 when it has already run, so only a negative result is a failure.
        if (sodium_init() < 0) {
            std::abort();
        }
        FixedKey k;
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(0x42);
        crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(), seed.data());
        // 2 + 8 + 32 = 42 bytes, which become 56 base64 characters without padding.
        const std::string line =
            "Ed" + k.key_id +
            std::string(reinterpret_cast<const char*>(k.public_key.data()), k.public_key.size());
        k.pubkey_text = base64("untrusted comment: minisign public key 0123456789ABCDEF\n" +
                               base64(line) + "\n");
        return k;
    }();
    return key;
}

inline std::string sign(std::string_view message) {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         fixed_key().secret_key.data());
    return signature;
}

// The signature file's text (before the base64 that the manifest adds).
inline std::string signature_file(std::string_view package, std::string_view comment,
                                  bool prehash) {
    // With prehash the signature covers the 64-byte unkeyed BLAKE2b hash of the package, otherwise
    // the package itself. The "ED" or "Ed" tag below has to match this choice.
    std::string signed_bytes(package);
    if (prehash) {
        signed_bytes.assign(crypto_generichash_BYTES_MAX, '\0');
        crypto_generichash(
            reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size(),
            reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
    }
    const std::string package_signature = sign(signed_bytes);
    // The second signature covers the first one's raw 64 bytes followed by the comment, without
    // the "trusted comment: " prefix, so it ties the comment to this package.
    const std::string global_signature = sign(package_signature + std::string(comment));
    return "untrusted comment: signature from the fuzzer\n" +
           base64((prehash ? "ED" : "Ed") + fixed_key().key_id + package_signature) +
           "\ntrusted comment: " + std::string(comment) + "\n" + base64(global_signature) + "\n";
}

// Splits at each NUL and keeps empty fields: "a", NUL, NUL, "b" gives "a", "" and "b". Even empty
// input gives one empty field.
inline std::vector<std::string_view> fields_of(std::string_view rest) {
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t nul = rest.find('\0');
        fields.push_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) {
            return fields;
        }
        rest.remove_prefix(nul + 1);
    }
}

// An index past the end gives an empty view, so callers can read fields that a short input lacks.
inline std::string_view field(const std::vector<std::string_view>& fields, std::size_t i) {
    return i < fields.size() ? fields[i] : std::string_view();
}

}  // namespace qel::fuzz
