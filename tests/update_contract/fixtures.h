#pragma once
// Test fixtures: temporary folders, files, base64, and minisign keys made by the real tool.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "../support/remove_tree.h"
#include "update/contract/retry.h"

namespace qel::update::testing {

namespace fs = std::filesystem;

// A command started with popen, waited for and closed with pclose when its owner goes.
struct PcloseDeleter {
    void operator()(FILE* pipe) const { ::pclose(pipe); }
};
using CommandPipe = std::unique_ptr<FILE, PcloseDeleter>;

inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return std::move(text).str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
    constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += {ALPHABET[v >> 18], ALPHABET[(v >> 12) & 63], ALPHABET[(v >> 6) & 63],
                ALPHABET[v & 63]};
    }
    if (bytes.size() - i == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {ALPHABET[v >> 18], ALPHABET[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {ALPHABET[v >> 18], ALPHABET[(v >> 12) & 63], ALPHABET[(v >> 6) & 63], '='};
    }
    return out;
}

// Single-quotes a path or text for /bin/sh.
inline std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

inline void run(const std::string& command) {
    ASSERT_EQ(std::system(("(" + command + ") >/dev/null 2>&1").c_str()), 0) << command;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qel-update-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { qel::test::remove_tree(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(std::string_view name) const { return m_path / name; }

private:
    fs::path m_path;
};

// A retry policy of the given bounds, saying nothing as it waits.
inline RetryPolicy retry_policy(int attempts, std::chrono::milliseconds first_delay,
                                std::chrono::milliseconds max_delay,
                                std::chrono::milliseconds max_total) {
    RetryPolicy policy;
    policy.attempts = attempts;
    policy.first_delay = first_delay;
    policy.max_delay = max_delay;
    policy.max_total = max_total;
    return policy;
}

enum class SignatureKind { Prehashed, Legacy };

// A minisign key pair made with `minisign -G -W` in its own folder.
// Any thread. A CA (ca.pem) and a server certificate for "localhost" alone (server.pem,
// server.key) in `folder`, made by openssl: 127.0.0.1 fails the name check.
inline void make_localhost_certificates(const fs::path& folder) {
    write_file(folder / "server.ext",
               "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("cd " + shell_quote(folder.string()) + " && openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=QEL Test CA'"
        " -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign"
        " && openssl req" +
        ec +
        " -keyout server.key -out server.csr -subj /CN=localhost"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext");
}

class MinisignKey {
public:
    explicit MinisignKey(fs::path folder) : m_folder(std::move(folder)) {
        fs::create_directories(m_folder);
        run("minisign -G -W -p " + shell_quote((m_folder / "key.pub").string()) + " -s " +
            shell_quote((m_folder / "key.sec").string()));
    }

    // The `pubkey` setting: base64 of the public-key file.
    std::string pubkey_setting() const { return base64(read_file(m_folder / "key.pub")); }

    // The signature file for `file` as the manifest carries it (base64). No trusted comment
    // given means minisign's default one, which names no version.
    std::string sign(const fs::path& file, const std::string* trusted_comment = nullptr,
                     SignatureKind kind = SignatureKind::Prehashed) const {
        fs::path signature = file.string() + ".minisig";
        std::string command = "minisign -S -s " + shell_quote((m_folder / "key.sec").string()) +
                              " -m " + shell_quote(file.string()) + " -x " +
                              shell_quote(signature.string());
        if (trusted_comment) {
            command += " -t " + shell_quote(*trusted_comment);
        }
        if (kind == SignatureKind::Legacy) {
            command += " -l";
        }
        run(command);
        return base64(read_file(signature));
    }

    std::string sign(const fs::path& file, const std::string& trusted_comment,
                     SignatureKind kind = SignatureKind::Prehashed) const {
        return sign(file, &trusted_comment, kind);
    }

private:
    fs::path m_folder;
};

}  // namespace qel::update::testing
