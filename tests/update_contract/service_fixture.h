/*
 * Starts one server process for a whole test suite and steers it through files in a shared
 * temporary folder. A test writes the answers it wants with set_routes, runs an updater built from
 * settings against url() addresses, then reads back what was asked for and how many bytes were
 * sent. The folder, key, signature, process and ports are static, so suite setup has to finish
 * before the helpers that use them are called. Per-test setup empties the routes and both logs,
 * which keeps one test's traffic out of the next one's counts.
 */
#pragma once
// The suite's local HTTPS update service (node, update_service.mjs) with a CA made by openssl,
// and the maker's key and package: shared by the tests of the check and of the downloads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "shell/os/posix_fd.h"
#include "update/contract/updater.h"

namespace qel::update::testing {

using Json = nlohmann::json;

// A private folder (0700) for downloads, held open as a descriptor as the updater's file API
// takes it, and removed with what it holds when it goes.
class DownloadFolder {
public:
    // The mode is set before the folder is opened, so the descriptor refers to a folder that is
    // already private. A failed open is reported with EXPECT, since gtest's ASSERT macros return
    // from the function and can't be used in a constructor.
    DownloadFolder() {
        ::chmod(m_dir.path().c_str(), 0700);
        m_fd.reset(::open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(m_fd.valid()) << m_dir.path();
    }

    int fd() const { return m_fd.get(); }
    fs::path operator/(std::string_view name) const { return m_dir / name; }

    // The names the folder holds, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        std::error_code error;
        // With the error code passed in, a folder that can't be opened gives an empty list instead
        // of an exception. The order of directory entries is unspecified, hence the sort before
        // the names are returned.
        for (const auto& entry : fs::directory_iterator(m_dir.path(), error)) {
            names.push_back(entry.path().filename().string());
        }
        std::ranges::sort(names);
        return names;
    }

private:
    // Declared before the descriptor because members are destroyed in reverse order: the
    // descriptor is closed first and the folder goes after it.
    TempDir m_dir;
    shell::UniqueFd m_fd;
};

class UpdateServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        const TempDir& dir = *s_dir;
        // The certificates must exist before the server starts, as its command line names
        // server.pem and server.key; settings() later points the client at ca.pem from the same
        // folder.
        make_localhost_certificates(dir.path());
        s_key = new MinisignKey(dir / "maker");
        // A package begins as gzip does; the rest need not unpack for these tests.
        std::string package = "\x1f\x8b";
        // The filler is the same on each run and gives a package of 300 002 bytes with the two at
        // the front. As 31 and 253 share no factor, the pattern repeats only after 253 bytes, so a
        // piece written at the wrong offset will usually show.
        for (int i = 0; i < 300000; ++i) {
            package += static_cast<char>((i * 31) % 253);
        }
        write_file(dir / "package.tar.gz", package);
        s_signature = new std::string(s_key->sign(dir / "package.tar.gz", "version:1.6.0"));
        write_file(dir / "routes.json", "{}");

        // `exec` replaces the shell that popen starts with node, so no shell is left between the
        // tests and the server. Paths are quoted because the shell still splits this line.
        std::string command = "exec node " + shell_quote(UPDATE_SERVICE_SCRIPT) + " " +
                              shell_quote((dir / "server.pem").string()) + " " +
                              shell_quote((dir / "server.key").string()) + " " +
                              shell_quote((dir / "routes.json").string()) + " " +
                              shell_quote((dir / "requests.log").string());
        s_service.reset(::popen(command.c_str(), "r"));
        ASSERT_NE(s_service, nullptr);
        // Blocks until the server prints its line, so no test begins before the ports are known.
        // Fewer than four numbers, or an early exit of the server, fails the suite's setup.
        ASSERT_EQ(std::fscanf(s_service.get(), "listening %d %d %d %d", &s_port, &s_pid,
                              &s_plain_port, &s_second_port),
                  4);
    }

    static void TearDownTestSuite() {
        // If setup failed before the line was read, the pid is still 0, and kill with 0 would
        // signal the test's own process group. The signal goes out before the pipe is closed,
        // because closing a popen pipe waits for its child to exit.
        if (s_pid > 0) {
            ::kill(s_pid, SIGTERM);
        }
        s_service.reset();
        delete s_signature;
        delete s_key;
        delete s_dir;
    }

    void SetUp() override {
        set_routes(Json::object());
        write_file(*s_dir / "requests.log", "");
        write_file(*s_dir / "requests.log.served", "");
    }

    static std::string origin() { return "https://localhost:" + std::to_string(s_port); }
    // The same routes, served in clear text.
    static std::string plain_url(std::string_view path) {
        return "http://localhost:" + std::to_string(s_plain_port) + std::string(path);
    }
    static std::string url(std::string_view path) { return origin() + std::string(path); }

    // Replaces the whole table, so a test that changes one route has to pass the others again. The
    // file is written while the server is running.
    static void set_routes(const Json& routes) {
        write_file(*s_dir / "routes.json", routes.dump());
    }

    // Each request the service received: {"url": target, "headers": {...}}.
    static std::vector<Json> requests() {
        std::vector<Json> seen;
        std::string log = read_file(*s_dir / "requests.log");
        // The log holds one JSON object per line. After the final newline `start` equals the size
        // and the loop ends, and an empty log gives an empty list.
        for (std::size_t start = 0; start < log.size();) {
            std::size_t end = log.find('\n', start);
            seen.push_back(Json::parse(log.substr(start, end - start)));
            start = end + 1;
        }
        return seen;
    }

    // The body bytes that the service's answers sent, in all.
    static std::uint64_t served_bytes() {
        std::istringstream log(read_file(*s_dir / "requests.log.served"));
        std::uint64_t total = 0;
        std::string target;
        std::uint64_t bytes = 0;
        // Reads pairs of a target and a byte count split at whitespace, and stops at the first
        // pair that is not complete.
        while (log >> target >> bytes) {
            total += bytes;
        }
        return total;
    }

    static std::vector<std::string> requested_targets() {
        std::vector<std::string> targets;
        for (const auto& request : requests()) {
            targets.push_back(request["url"]);
        }
        return targets;
    }

    // The client trusts the suite's own CA and key, and its default version 1.5.12 is older than
    // the 1.6.0 that manifest() offers. Three tries with delays of 10 to 50 ms let a test go
    // through the retries quickly.
    static UpdaterSettings settings(std::vector<std::string> endpoints,
                                    std::string_view current = "1.5.12") {
        UpdaterSettings settings;
        settings.endpoints = std::move(endpoints);
        settings.pubkey = s_key->pubkey_setting();
        settings.current_version = semver::Version::parse(current).value();
        settings.target = "linux";
        settings.arch = "x86_64";
        settings.executable_path = "/opt/qel-ai/qel-ai-desktop";
        settings.http.ca_file = (*s_dir / "ca.pem").string();
        // Transient failures are tried again, without the shipped build's waits.
        settings.retry = retry_policy(3, std::chrono::milliseconds(10),
                                      std::chrono::milliseconds(50), std::chrono::seconds(30));
        return settings;
    }

    static Updater updater(std::vector<std::string> endpoints,
                           std::string_view current = "1.5.12") {
        auto made = Updater::create(settings(std::move(endpoints), current));
        EXPECT_TRUE(made) << made.error().message;
        return std::move(made).value();
    }

    // The signature is the one made in suite setup with 1.6.0 in its text, whatever version is
    // passed, so another version gets a manifest whose signature still names 1.6.0.
    static Json manifest(std::string_view version = "1.6.0") {
        return {{"version", version},
                {"url", url("/pkg")},
                {"signature", *s_signature},
                {"notes", "Faster rigging"},
                {"pub_date", "2024-05-01T12:00:00Z"}};
    }

    // The body is stored as text, not as nested JSON, so a route can also carry a body that is not
    // JSON at all.
    static Json route_json(const Json& body, int status = 200) {
        return {{"status", status}, {"body", body.dump()}};
    }

    static fs::path package_path() { return *s_dir / "package.tar.gz"; }

    // These are plain pointers, freed in TearDownTestSuite, so the folder and key go at a known
    // point after the server was told to stop and not during static destruction.
    static inline TempDir* s_dir = nullptr;
    static inline MinisignKey* s_key = nullptr;
    static inline std::string* s_signature = nullptr;
    static inline CommandPipe s_service;
    static inline int s_port = 0;
    static inline int s_pid = 0;
    static inline int s_plain_port = 0;
    static inline int s_second_port = 0;
};

}  // namespace qel::update::testing
