// Cycles and installs through the real self-update facility: a local HTTPS update service
// (node), packages made with tar and signed by minisign, a bundle in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "../support/delta_store.h"
#include "fake_updates.h"
#include "fixtures.h"
#include "shell/diagnostic_log.h"
#include "shell/os/posix_fd.h"
#include "update/task/install_identity.h"
#include "update/task/self_update.h"

namespace qel::update::test {
namespace {

using namespace qel::update::testing;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

const std::string SIGNATURE_FAILED = "The signature verification failed";

// A port that nothing listens on.
int closed_port() {
    const shell::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Replacement settings with the temporary folders in `tmp`.
ReplaceOptions temp_folder_options(const fs::path& tmp) {
    ReplaceOptions options;
    options.temp_dir = tmp;
    return options;
}

class ServiceCycle : public ::testing::Test {
protected:
    void SetUp() override {
        make_localhost_certificates(m_dir.path());
        m_key = std::make_unique<MinisignKey>(m_dir / "maker");
        // The installed bundle, and a temporary folder of its own on the same device.
        bundle_with_version(m_dir / "apps", "1.5.12");
        fs::create_directories(m_dir / "tmp");
        write_file(m_dir / "routes.json", "{}");
        write_file(m_dir / "requests.log", "");
        std::string command = "exec node " + shell_quote(UPDATE_SERVICE_SCRIPT) + " " +
                              shell_quote((m_dir / "server.pem").string()) + " " +
                              shell_quote((m_dir / "server.key").string()) + " " +
                              shell_quote((m_dir / "routes.json").string()) + " " +
                              shell_quote((m_dir / "requests.log").string());
        m_service.reset(::popen(command.c_str(), "r"));
        ASSERT_NE(m_service, nullptr);
        ASSERT_EQ(std::fscanf(m_service.get(), "listening %d %d", &m_port, &m_pid), 2);
        m_endpoint = origin() + "/update?current={{current_version}}";
    }

    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
        }
        m_service.reset();
    }

    std::string origin() const { return "https://localhost:" + std::to_string(m_port); }

    // A bundle folder "qel-ai" in `parent`, its file "version" naming `version`.
    static void bundle_with_version(const fs::path& parent, const std::string& version) {
        fs::create_directories(parent / "qel-ai");
        write_file(parent / "qel-ai" / "qel-ai-desktop", "#!/bin/sh\n");
        write_file(parent / "qel-ai" / "version", version);
    }

    // A package of a bundle at `version` (tar, gzip), signed for `signed_for`; routes it.
    std::string publish(const std::string& version, const std::string& signed_for) {
        const fs::path staging = m_dir / ("staging-" + version);
        bundle_with_version(staging, version);
        const fs::path package = m_dir / ("pkg-" + version + ".tgz");
        run("tar -C " + shell_quote(staging.string()) + " -czf " + shell_quote(package.string()) +
            " qel-ai");
        m_routes["/pkg-" + version] = {{"status", 200}, {"bodyFile", package.string()}};
        write_file(m_dir / "routes.json", m_routes.dump());
        return m_key->sign(package, "version:" + signed_for);
    }

    void announce(const std::string& version, const std::string& signature) {
        Json manifest = {
            {"version", version}, {"url", origin() + "/pkg-" + version}, {"signature", signature}};
        m_routes["/update"] = {{"status", 200}, {"body", manifest.dump()}};
        write_file(m_dir / "routes.json", m_routes.dump());
    }

    // The store of 1.6.0's small update against the installed bundle, routed below
    // /releases/, and the manifest that names its index.
    void announce_with_index(const std::string& signature) {
        const fs::path index =
            qel::test::write_delta_store(m_dir / "staging-1.6.0" / "qel-ai", "1.6.0",
                                         m_dir / "store", m_dir / "apps" / "qel-ai");
        for (const auto& file : fs::recursive_directory_iterator(m_dir / "store")) {
            if (file.is_regular_file()) {
                m_routes["/releases/" + file.path().lexically_relative(m_dir / "store").string()] =
                    {{"status", 200}, {"bodyFile", file.path().string()}};
            }
        }
        Json manifest = {{"version", "1.6.0"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", origin() + "/pkg-1.6.0"},
                             {"signature", signature},
                             {"index",
                              {{"url", origin() + "/releases/index/1.6.0.json"},
                               {"signature", m_key->sign(index, "version:1.6.0")}}}}}}}};
        m_routes["/update"] = {{"status", 200}, {"body", manifest.dump()}};
        write_file(m_dir / "routes.json", m_routes.dump());
    }

    int downloads_of(const std::string& version) {
        std::string log = read_file(m_dir / "requests.log");
        int count = 0;
        for (std::size_t at = 0;
             (at = log.find("\"/pkg-" + version + "\"", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    }

    // One cycle of the loop, as the update task runs it.
    void cycle() {
        FakeClock clock;
        FakeSleeper sleeper(clock, 1);
        run_update_loop(parts, sleeper);
    }

    // The backend's notice of `version`'s download completed, `bytes` long.
    static std::string completed(const std::string& version, std::uint64_t bytes) {
        return "update-progress " + version + " " + std::to_string(bytes) + " " +
               std::to_string(bytes);
    }
    // The same for the package published as `package` ("pkg-<package>.tgz").
    std::string completed(const std::string& version, const std::string& package) {
        return completed(version, fs::file_size(m_dir / ("pkg-" + package + ".tgz")));
    }

    std::vector<std::uint8_t> file_bytes(const fs::path& path) {
        std::string text = read_file(path);
        return {text.begin(), text.end()};
    }

    // Changes one byte in the middle of the file at `path`, as a disk or another program might
    // after the download was verified.
    static void flip_middle_byte(const fs::path& path) {
        std::string text = read_file(path);
        text[text.size() / 2] ^= 0x01;
        write_file(path, text);
    }

    TempDir m_dir;
    std::unique_ptr<MinisignKey> m_key;
    Json m_routes = Json::object();
    CommandPipe m_service;
    int m_port = 0, m_pid = 0;
    std::string m_endpoint;
    fs::path m_data_dir;  // none: no channel chosen, no install id

    ServiceUpdateProvider provider{
        [this]() -> std::expected<UpdaterSettings, Error> {
            UpdaterSettings settings;
            settings.endpoints = {m_endpoint};
            settings.pubkey = m_key->pubkey_setting();
            settings.current_version = semver::Version::parse("1.5.12").value();
            settings.target = "linux";
            settings.arch = "x86_64";
            settings.executable_path = m_dir / "apps" / "qel-ai" / "qel-ai-desktop";
            settings.http.ca_file = (m_dir / "ca.pem").string();
            // Passing failures are tried again as shipped, without the shipped waits.
            settings.retry.first_delay = std::chrono::milliseconds(10);
            settings.retry.max_delay = std::chrono::milliseconds(50);
            // This installation's channel and install id, as the application reads them.
            return with_installation(std::move(settings), m_data_dir);
        },
        UpdateCache(m_dir / "cache" / "updates"), temp_folder_options(m_dir / "tmp")};
    Pending pending;
    Lines lines;
    UpdateParts parts = lines.parts(provider, pending);
};

TEST_F(ServiceCycle, DownloadAnnounceRetryAndInstall) {
    // A new version: downloaded, verified, kept and announced.
    announce("1.6.0", publish("1.6.0", "1.6.0"));
    cycle();
    EXPECT_EQ(lines.log(), Strings{"[qel] update 1.6.0 downloaded"});
    EXPECT_EQ(lines.backend(), (Strings{completed("1.6.0", "1.6.0"), "update-ready 1.6.0"}));
    // Kept in the cache folder, private to the user, never whole in memory.
    ASSERT_TRUE(pending.update);
    EXPECT_EQ(pending.update->file, m_dir / "cache" / "updates" / "1.6.0" / "package.tar.gz");
    EXPECT_EQ(file_bytes(pending.update->file), file_bytes(m_dir / "pkg-1.6.0.tgz"));
    struct stat info{};
    ASSERT_EQ(::stat(pending.update->file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(pending.update->file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Announced again: not downloaded again, announced again.
    lines.clear();
    cycle();
    EXPECT_EQ(downloads_of("1.6.0"), 1);
    EXPECT_TRUE(lines.log().empty());
    EXPECT_EQ(lines.backend(), Strings{"update-ready 1.6.0"});

    // A newer version whose package is missing, then one whose signature does not verify:
    // each cycle logs the facility's message; 1.6.0 stays pending and is not announced.
    lines.clear();
    const std::string signature_170 = publish("1.7.0", "1.7.0");
    const Json package_route = m_routes["/pkg-1.7.0"];
    m_routes.erase("/pkg-1.7.0");
    announce("1.7.0", signature_170);
    cycle();
    m_routes["/pkg-1.7.0"] = package_route;
    announce("1.7.0", m_key->sign(m_dir / "pkg-1.6.0.tgz", "version:1.7.0"));
    cycle();
    EXPECT_EQ(lines.log(),
              (Strings{"[qel] update check: Download request failed with status: 404 Not Found",
                       "[qel] update check: " + SIGNATURE_FAILED}));
    // The body that failed its signature was told as it came, and never announced.
    EXPECT_EQ(lines.backend(), Strings{completed("1.7.0", "1.7.0")});
    EXPECT_EQ(pending_version(pending), "1.6.0");

    // The next cycle downloads 1.7.0 again; it verifies and replaces 1.6.0.
    lines.clear();
    announce("1.7.0", signature_170);
    cycle();
    EXPECT_EQ(downloads_of("1.7.0"), 3);  // the missing one, the one that failed, this one
    EXPECT_EQ(lines.log(), Strings{"[qel] update 1.7.0 downloaded"});
    EXPECT_EQ(lines.backend(), (Strings{completed("1.7.0", "1.7.0"), "update-ready 1.7.0"}));
    // 1.6.0's download is no longer needed.
    EXPECT_FALSE(fs::exists(m_dir / "cache" / "updates" / "1.6.0"));

    // The service cannot be reached: exactly one line per cycle, nothing else.
    lines.clear();
    const std::string reachable = m_endpoint;
    m_endpoint = "https://localhost:" + std::to_string(closed_port()) + "/update";
    cycle();
    cycle();
    ASSERT_EQ(lines.log().size(), 2u);
    for (const std::string& line : lines.log()) {
        EXPECT_TRUE(line.starts_with("[qel] update check: ")) << line;
    }
    EXPECT_TRUE(lines.backend().empty());
    EXPECT_EQ(pending_version(pending), "1.7.0");
    m_endpoint = reachable;

    // The package file altered since it was verified: the install fails with the signature
    // message, the bundle is untouched, and a second request retries the same one.
    lines.clear();
    const std::vector<std::uint8_t> intact = file_bytes(pending.update->file);
    flip_middle_byte(pending.update->file);
    const std::vector<std::uint8_t> altered = file_bytes(pending.update->file);
    EXPECT_EQ(install_update(parts), InstallOutcome::Failed);
    EXPECT_EQ(install_update(parts), InstallOutcome::Failed);
    EXPECT_EQ(lines.log(), (Strings{"[qel] update install: " + SIGNATURE_FAILED,
                                    "[qel] update install: " + SIGNATURE_FAILED}));
    EXPECT_EQ(lines.backend(),
              (Strings{"update-failed " + SIGNATURE_FAILED, "update-failed " + SIGNATURE_FAILED}));
    ASSERT_TRUE(pending.update);
    EXPECT_EQ(file_bytes(pending.update->file), altered);
    EXPECT_EQ(read_file(m_dir / "apps" / "qel-ai" / "version"), "1.5.12");
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));

    // Intact: the bundle is replaced in place, the previous one kept beside it for the
    // probation, nothing temporary is left, and the download goes.
    lines.clear();
    flip_middle_byte(pending.update->file);
    EXPECT_EQ(file_bytes(pending.update->file), intact);
    EXPECT_EQ(install_update(parts), InstallOutcome::Installed);
    EXPECT_FALSE(pending.update);
    EXPECT_TRUE(lines.backend().empty());
    EXPECT_TRUE(lines.log().empty());
    EXPECT_EQ(read_file(m_dir / "apps" / "qel-ai" / "version"), "1.7.0");
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
    EXPECT_EQ(read_file(m_dir / "apps" / "qel-ai.previous" / "version"), "1.5.12");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "apps"), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::is_empty(m_dir / "cache" / "updates"));
}

TEST_F(ServiceCycle, HostileAnswersEachFailOneCycle) {
    // Something is pending, to show that no hostile answer touches it.
    announce("1.6.0", publish("1.6.0", "1.6.0"));
    cycle();
    ASSERT_EQ(pending_version(pending), "1.6.0");

    const std::string package = origin() + "/pkg-1.6.0";
    auto with = [&](const std::string& field, const std::string& value) {
        Json fields = {
            {"version", "\"1.7.0\""}, {"url", Json(package).dump()}, {"signature", "\"c2ln\""}};
        fields[field] = value;
        std::string body = "{";
        for (const auto& [name, text] : fields.items()) {
            body +=
                (body.size() > 1 ? "," : "") + Json(name).dump() + ":" + text.get<std::string>();
        }
        return body + "}";
    };
    auto entry = [&](const std::string& inner) {
        return R"({"version":"1.7.0","platforms":{"linux-x86_64":)" + inner + "}}";
    };
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');

    std::vector<std::pair<std::string, std::string>> bodies = {
        {"a number beyond a double", "1e999"},
        {"a negative one", "-1e999"},
        {"notes beyond a double", with("notes", "1e999")},
        {"a huge integer", with("version", "123456789012345678901234567890")},
        {"deep nesting in an unread field", with("extra", deep)},
        {"deep nesting at the top", deep},
        {"a string of megabytes", with("notes", "\"" + std::string(3 << 20, 'n') + "\"")},
        {"megabytes of white space", std::string(5 << 20, ' ') + "{}"},
        {"invalid UTF-8 in a string", with("notes", "\"\xC3\x28\"")},
        {"a NUL byte", std::string("{\"version\":\"1.7.0\"\0}", 20)},
        {"an empty body", ""},
        {"platform entry of the wrong type", entry("\"x\"")},
        {"platform entry url of the wrong type", entry(R"({"url":1,"signature":"c2ln"})")},
        {"platform entry signature of the wrong type",
         entry(R"({"url":")" + package + R"(","signature":{}})")},
        {"platforms as a list", R"({"version":"1.7.0","platforms":[]})"},
    };
    for (const char* field : {"version", "notes", "pub_date", "url", "signature"}) {
        for (const char* value : {"1", "true", "[]", "{}", "1e999", "-0.5"}) {
            bodies.emplace_back(std::string(field) + " as " + value, with(field, value));
        }
    }
    int index = 0;
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        const fs::path file = m_dir / ("body-" + std::to_string(index++));
        write_file(file, body);
        m_routes["/update"] = {{"status", 200}, {"bodyFile", file.string()}};
        write_file(m_dir / "routes.json", m_routes.dump());
        lines.clear();
        cycle();
        ASSERT_EQ(lines.log().size(), 1u);
        EXPECT_TRUE(lines.log()[0].starts_with("[qel] update check: ")) << lines.log()[0];
        EXPECT_TRUE(lines.backend().empty());
        EXPECT_EQ(pending_version(pending), "1.6.0");
    }
}

TEST_F(ServiceCycle, QuittingAbandonsAStalledDownload) {
    // The package's head and a few bytes arrive, then nothing: only the stall time-out (a
    // minute) would end the transfer, and an application that quits must not wait for it.
    const std::string signature = publish("1.6.0", "1.6.0");
    m_routes["/pkg-1.6.0"]["stallAfter"] = 16;
    write_file(m_dir / "routes.json", m_routes.dump());
    announce("1.6.0", signature);

    std::expected<void, Error> result;
    std::jthread task([&](std::stop_token stop) {
        UpdateParts quitting = parts;
        quitting.stop = stop;
        result = check_for_update(quitting);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (downloads_of("1.6.0") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(downloads_of("1.6.0"), 1);
    task.request_stop();
    task.join();

    // Abandoned on the request, not by the stall time-out; nothing kept or announced.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the transfer was stopped");
    // Only the bytes that came were told.
    for (const std::string& line : lines.backend()) {
        EXPECT_TRUE(line.starts_with("update-progress 1.6.0 16 ")) << line;
    }
    EXPECT_EQ(pending_version(pending), std::nullopt);

    // The loop reports no failure for a cycle cut short by quitting.
    std::jthread loop([this](std::stop_token stop) {
        UpdateParts quitting = parts;
        quitting.stop = stop;
        FakeClock clock;
        FakeSleeper sleeper(clock, 1);
        run_update_loop(quitting, sleeper);
    });
    while (downloads_of("1.6.0") == 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    loop.request_stop();
    loop.join();
    EXPECT_TRUE(lines.log().empty()) << lines.log()[0];
}

// A status other than 200 and 204 keeps the check's line as it is and adds one naming the
// status and the address asked; a 200 or 204 adds nothing.
TEST_F(ServiceCycle, OtherStatusesAreNamedOnASecondLine) {
    const std::string asked = origin() + "/update?current=1.5.12";
    const std::string no_manifest =
        "[qel] update check: Could not fetch a valid release JSON from the remote";
    struct Case {
        int status;
        std::string body;
        std::string first_line_start;
        std::string second_line;  // empty for none
    };
    const std::vector<Case> cases = {
        {500, "", no_manifest,
         "[qel] update check: the update service answered 500 Internal Server Error to " + asked},
        {404, "gone", no_manifest,
         "[qel] update check: the update service answered 404 Not Found to " + asked},
        {302, "", no_manifest,
         "[qel] update check: the update service answered 302 Found to " + asked},
        {202, "not json", "[qel] update check: error decoding response body",
         "[qel] update check: the update service answered 202 Accepted to " + asked},
        {200, "not json", "[qel] update check: error decoding response body", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        m_routes["/update"] = {{"status", c.status}, {"body", c.body}};
        write_file(m_dir / "routes.json", m_routes.dump());
        lines.clear();
        cycle();
        const Strings log = lines.log();
        ASSERT_EQ(log.size(), c.second_line.empty() ? 1u : 2u) << log[0];
        EXPECT_TRUE(log[0].starts_with(c.first_line_start)) << log[0];
        if (!c.second_line.empty()) {
            EXPECT_EQ(log[1], c.second_line);
        }
    }
    m_routes["/update"] = {{"status", 204}};
    write_file(m_dir / "routes.json", m_routes.dump());
    lines.clear();
    cycle();
    EXPECT_TRUE(lines.log().empty());
}

// The pending update's file follows Pending: written whole and private on a download,
// replaced by a newer one, kept through a failed install, gone once the update is installed.
TEST_F(ServiceCycle, PendingUpdateFileFollowsThePendingUpdate) {
    const fs::path data = m_dir / "data";
    fs::create_directories(data);
    parts.pending_file = data / "pending-update.json";
    auto described = [&] { return Json::parse(read_file(parts.pending_file)); };
    auto entries = [&] {
        return std::distance(fs::directory_iterator(data), fs::directory_iterator());
    };

    Json manifest = {{"version", "1.6.0"},
                     {"notes", "Faster rigging.\nSee \"what's new\"."},
                     {"pub_date", "2026-12-01T12:00:00Z"},
                     {"url", origin() + "/pkg-1.6.0"},
                     {"signature", publish("1.6.0", "1.6.0")}};
    m_routes["/update"] = {{"status", 200}, {"body", manifest.dump()}};
    write_file(m_dir / "routes.json", m_routes.dump());
    cycle();
    ASSERT_EQ(lines.backend(), (Strings{completed("1.6.0", "1.6.0"), "update-ready 1.6.0"}));
    const Json first = described();
    EXPECT_EQ(first["version"], "1.6.0");
    EXPECT_EQ(first["pub_date"], "2026-12-01T12:00:00Z");
    EXPECT_EQ(first["notes"], "Faster rigging.\nSee \"what's new\".");
    EXPECT_EQ(first["file"], (m_dir / "cache" / "updates" / "1.6.0" / "package.tar.gz").string());
    EXPECT_EQ(first["download"], (Json{{"url", origin() + "/pkg-1.6.0"},
                                       {"signature", manifest["signature"]},
                                       {"size", nullptr},
                                       {"index", nullptr},
                                       {"small", false}}));
    struct stat info{};
    ASSERT_EQ(::stat(parts.pending_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(entries(), 1);  // no temporary file left beside it

    // A newer version without notes or date replaces it.
    announce("1.7.0", publish("1.7.0", "1.7.0"));
    cycle();
    EXPECT_EQ(described()["version"], "1.7.0");
    EXPECT_EQ(described()["pub_date"], nullptr);
    EXPECT_EQ(described()["notes"], nullptr);

    // A failed install puts the update back, and its file stays.
    flip_middle_byte(pending.update->file);
    EXPECT_EQ(install_update(parts), InstallOutcome::Failed);
    EXPECT_EQ(described()["version"], "1.7.0");

    // Installed: the file goes.
    flip_middle_byte(pending.update->file);
    EXPECT_EQ(install_update(parts), InstallOutcome::Installed);
    EXPECT_FALSE(fs::exists(parts.pending_file));
    EXPECT_EQ(entries(), 0);
}

}  // namespace
}  // namespace qel::update::test

namespace qel::update::test {
namespace {

TEST_F(ServiceCycle, SmallUpdateAndItsFallbacks) {
    const std::string small = "[qel] update 1.6.0: small update of ";
    // Only what the installed bundle lacks is downloaded: the package is never asked for.
    announce_with_index(publish("1.6.0", "1.6.0"));
    cycle();
    ASSERT_EQ(lines.log().size(), 2u);
    EXPECT_TRUE(lines.log()[0].starts_with(small)) << lines.log()[0];
    EXPECT_TRUE(lines.log()[0].ends_with(" bytes; of its files 1 kept, 0 patched, 1 downloaded"))
        << lines.log()[0];
    EXPECT_EQ(lines.log()[1], "[qel] update 1.6.0 downloaded");
    ASSERT_TRUE(pending.update && pending.update->delta);
    // The bytes told are those fetched: the index and the one piece.
    EXPECT_EQ(lines.backend(), (Strings{completed("1.6.0", pending.update->delta->downloaded_bytes),
                                        "update-ready 1.6.0"}));
    EXPECT_EQ(downloads_of("1.6.0"), 0);

    // The installed bundle changed since: the install takes the full package by itself.
    lines.clear();
    write_file(m_dir / "apps" / "qel-ai" / "qel-ai-desktop", "#!/bin/sh\necho edited\n");
    EXPECT_EQ(install_update(parts), InstallOutcome::Installed);
    ASSERT_EQ(lines.log().size(), 1u);
    EXPECT_TRUE(
        lines.log()[0].starts_with("[qel] update 1.6.0: the small update cannot be "
                                   "assembled, downloading the whole package instead: "))
        << lines.log()[0];
    EXPECT_EQ(downloads_of("1.6.0"), 1);
    EXPECT_EQ(read_file(m_dir / "apps" / "qel-ai" / "version"), "1.6.0");
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
}

TEST_F(ServiceCycle, ASmallUpdateThatCannotBeHadFallsBackToThePackage) {
    announce_with_index(publish("1.6.0", "1.6.0"));
    for (const auto& file : fs::directory_iterator(m_dir / "store" / "files")) {
        fs::resize_file(file.path(), 3);
    }
    cycle();
    ASSERT_EQ(lines.log().size(), 2u);
    EXPECT_TRUE(
        lines.log()[0].starts_with("[qel] update 1.6.0: the small update failed, "
                                   "downloading the whole package instead: version"))
        << lines.log()[0];
    EXPECT_EQ(lines.log()[1], "[qel] update 1.6.0 downloaded");
    ASSERT_TRUE(pending.update);
    EXPECT_FALSE(pending.update->delta);
    EXPECT_EQ(file_bytes(pending.update->file), file_bytes(m_dir / "pkg-1.6.0.tgz"));
    EXPECT_EQ(install_update(parts), InstallOutcome::Installed);
    EXPECT_EQ(read_file(m_dir / "apps" / "qel-ai" / "version"), "1.6.0");
}

// A genuine package replayed with a manifest whose unsigned index URL carries a terminal's
// colour sequence and a CR: the line that quotes it reaches standard error and shell.log with
// those bytes escaped, as the application writes its lines.
TEST_F(ServiceCycle, ServiceTextReachesTheLogEscaped) {
    const fs::path logs = m_dir / "data" / "logs";
    const fs::path errors = m_dir / "stderr";
    const shell::UniqueFd error_fd(
        ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(error_fd.valid());
    parts.log_line = [&](std::string_view line) {
        shell::write_diagnostic_line(error_fd.get(), line, logs);
    };
    const Json manifest = {
        {"version", "1.6.0"},
        {"url", origin() + "/pkg-1.6.0"},
        {"signature", publish("1.6.0", "1.6.0")},
        {"index", {{"url", "http://cdn.example/\x1b[31mindex.json\r"}, {"signature", "c2ln"}}}};
    m_routes["/update"] = {{"status", 200}, {"body", manifest.dump()}};
    write_file(m_dir / "routes.json", m_routes.dump());
    cycle();
    const std::string expected =
        "[qel] update 1.6.0: no small update: the bundle index URL "
        "`http://cdn.example/\\x1b[31mindex.json\\x0d` must use https\n"
        "[qel] update 1.6.0 downloaded\n";
    EXPECT_EQ(read_file(errors), expected);
    EXPECT_EQ(read_file(logs / "shell.log"), expected);
    EXPECT_EQ(pending_version(pending), "1.6.0");
}

// A halt published to the static host: the installation that downloaded the release drops it
// at its next check, and no other takes it, on the schedule or when asked. No request carries
// the install id.
TEST_F(ServiceCycle, AHaltStopsNewInstallsAtTheNextCheck) {
    m_data_dir = m_dir / "data";
    fs::create_directories(m_data_dir);
    parts.pending_file = m_data_dir / "pending-update.json";
    const std::string signature = publish("1.6.0", "1.6.0");
    Json manifest = {{"version", "1.6.0"},
                     {"url", origin() + "/pkg-1.6.0"},
                     {"signature", signature},
                     {"rollout", {{{"at", "2020-01-01T00:00:00Z"}, {"percent", 100}}}}};
    m_routes["/update"] = {{"status", 200}, {"body", manifest.dump()}};
    write_file(m_dir / "routes.json", m_routes.dump());
    cycle();
    ASSERT_EQ(lines.backend(), (Strings{completed("1.6.0", "1.6.0"), "update-ready 1.6.0"}));
    ASSERT_TRUE(fs::exists(parts.pending_file));

    manifest["halted"] = true;
    m_routes["/update"] = {{"status", 200}, {"body", manifest.dump()}};
    write_file(m_dir / "routes.json", m_routes.dump());
    lines.clear();
    cycle();
    EXPECT_FALSE(pending.update);
    EXPECT_FALSE(fs::exists(parts.pending_file));
    EXPECT_EQ(lines.backend(), Strings{"update-none"});
    EXPECT_EQ(lines.log(), (Strings{"[qel] update 1.6.0: halted by its maker",
                                    "[qel] update 1.6.0: the downloaded update is dropped"}));
    EXPECT_EQ(install_update(parts), InstallOutcome::NothingPending);
    EXPECT_EQ(read_file(m_dir / "apps" / "qel-ai" / "version"), "1.5.12");

    // Another installation (nothing pending), on the schedule and when the user asks.
    lines.clear();
    cycle();
    ASSERT_TRUE(check_for_update(parts, CheckKind::Manual));
    EXPECT_FALSE(pending.update);
    EXPECT_EQ(downloads_of("1.6.0"), 1);
    EXPECT_EQ(lines.backend(), Strings{"update-none"});

    // The id was made once, private, and went nowhere.
    const std::string id = read_file(m_data_dir / "install-id");
    ASSERT_EQ(id.size(), 33u) << id;
    struct stat info{};
    ASSERT_EQ(::stat((m_data_dir / "install-id").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string requests = read_file(m_dir / "requests.log");
    EXPECT_GE(std::count(requests.begin(), requests.end(), '\n'), 5);
    EXPECT_EQ(requests.find(id.substr(0, 32)), std::string::npos);
}

// A beta user asks the beta channel and the stable one, and takes the newest release each
// offers now: a stable release while the beta's rollout has not reached it, the beta when asked.
TEST_F(ServiceCycle, ABetaUserAlsoTakesANewerStableRelease) {
    m_data_dir = m_dir / "data";
    fs::create_directories(m_data_dir);
    m_endpoint = origin() + "/update/{{channel}}?current={{current_version}}";
    ASSERT_TRUE(store_update_channel(m_data_dir, "beta"));
    const Json beta = {{"version", "1.7.0-beta.1"},
                       {"url", origin() + "/pkg-1.7.0-beta.1"},
                       {"signature", publish("1.7.0-beta.1", "1.7.0-beta.1")},
                       {"rollout", {{{"at", "2999-01-01T00:00:00Z"}, {"percent", 100}}}}};
    const Json stable = {{"version", "1.6.0"},
                         {"url", origin() + "/pkg-1.6.0"},
                         {"signature", publish("1.6.0", "1.6.0")}};
    m_routes["/update/beta"] = {{"status", 200}, {"body", beta.dump()}};
    m_routes["/update/stable"] = {{"status", 200}, {"body", stable.dump()}};
    write_file(m_dir / "routes.json", m_routes.dump());

    cycle();
    EXPECT_EQ(lines.backend(), (Strings{completed("1.6.0", "1.6.0"), "update-ready 1.6.0"}));
    EXPECT_EQ(lines.log(), (Strings{"[qel] update 1.7.0-beta.1: not yet offered to this "
                                    "installation (out to 0% of installations)",
                                    "[qel] update 1.6.0 downloaded"}));
    lines.clear();
    ASSERT_TRUE(check_for_update(parts, CheckKind::Manual));
    EXPECT_EQ(lines.backend(),
              (Strings{completed("1.7.0-beta.1", "1.7.0-beta.1"), "update-ready 1.7.0-beta.1"}));

    // Back on stable, only the stable channel is asked, and its release takes the place of the
    // beta that waited; a channel name that is not one is refused and the choice stays.
    ASSERT_TRUE(store_update_channel(m_data_dir, "stable"));
    EXPECT_FALSE(store_update_channel(m_data_dir, "Beta 2"));
    EXPECT_EQ(update_channel(m_data_dir, "beta"), "stable");
    write_file(m_dir / "requests.log", "");
    cycle();
    const std::string requests = read_file(m_dir / "requests.log");
    EXPECT_EQ(requests.find("/update/beta"), std::string::npos);
    EXPECT_NE(requests.find("/update/stable?"), std::string::npos);
    EXPECT_EQ(pending_version(pending), "1.6.0");
}

// The install id: made once, kept, and made anew when its file holds something else.
TEST(InstallIdentity, TheIdIsMadeOnceAndKept) {
    TempDir dir;
    auto first = install_id(dir.path());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(install_id(dir.path()).value(), *first);
    TempDir other;
    EXPECT_NE(install_id(other.path()).value(), *first);
    write_file(dir.path() / "install-id", "not an id\n");
    auto renewed = install_id(dir.path());
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *first);
    EXPECT_EQ(read_file(dir.path() / "install-id"), *renewed + "\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // Without a usable data folder there is no id, and the channel is the build's.
    EXPECT_FALSE(install_id(dir.path() / "missing"));
    EXPECT_EQ(update_channel(dir.path() / "missing", "stable"), "stable");
}

}  // namespace
}  // namespace qel::update::test

namespace qel::update::test {
namespace {

// On a metered connection a scheduled check fetches nothing large: the package's size is the
// manifest's, else its response's length (the transfer ends at the head); a small update's is
// what its plan would fetch, known from its index. Unmetered, the next check downloads.
TEST_F(ServiceCycle, AMeteredConnectionDefersALargeDownload) {
    // A package well over 1 MiB: the bundle carries incompressible bytes.
    fs::create_directories(m_dir / "staging-1.6.0" / "qel-ai");
    run("head -c 3000000 /dev/urandom > " +
        shell_quote((m_dir / "staging-1.6.0" / "qel-ai" / "model.bin").string()));
    const std::string signature = publish("1.6.0", "1.6.0");
    const std::uint64_t package_size = fs::file_size(m_dir / "pkg-1.6.0.tgz");
    ASSERT_GT(package_size, METERED_DOWNLOAD_LIMIT);

    struct Case {
        const char* name;
        std::function<void()> announce;
        int package_requests;                         // while deferred
        std::optional<std::uint64_t> deferred_bytes;  // none: over the limit, from the index
    };
    const std::vector<Case> cases = {
        {"the response's length", [&] { announce("1.6.0", signature); }, 1, package_size},
        {"the manifest's size",
         [&] {
             Json manifest = {{"version", "1.6.0"},
                              {"url", origin() + "/pkg-1.6.0"},
                              {"signature", signature},
                              {"size", package_size}};
             m_routes["/update"] = {{"status", 200}, {"body", manifest.dump()}};
             write_file(m_dir / "routes.json", m_routes.dump());
         },
         0, package_size},
        {"the small update's plan", [&] { announce_with_index(signature); }, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pending.update.reset();
        parts.deferral_told.clear();
        write_file(m_dir / "requests.log", "");
        lines.clear();
        c.announce();
        bool metered = true;
        parts.metered = [&] { return metered; };
        cycle();
        cycle();
        EXPECT_EQ(downloads_of("1.6.0"), 2 * c.package_requests);
        EXPECT_EQ(read_file(m_dir / "requests.log").find("/releases/files/"), std::string::npos);
        EXPECT_FALSE(pending.update);
        ASSERT_EQ(lines.backend().size(), 1u);  // told once
        const std::string told = lines.backend()[0];
        const std::string prefix = "update-deferred metered 1.6.0 ";
        ASSERT_TRUE(told.starts_with(prefix)) << told;
        const std::uint64_t bytes = std::stoull(told.substr(prefix.size()));
        if (c.deferred_bytes) {
            EXPECT_EQ(bytes, *c.deferred_bytes);
        } else {
            EXPECT_GT(bytes, METERED_DOWNLOAD_LIMIT);
        }

        lines.clear();
        metered = false;
        cycle();
        ASSERT_FALSE(lines.backend().empty());
        EXPECT_EQ(lines.backend().back(), "update-ready 1.6.0");
        EXPECT_EQ(pending_version(pending), "1.6.0");
    }
}

}  // namespace
}  // namespace qel::update::test

namespace qel::update::test {
namespace {

// An update downloaded before a quit is checked again from its file at the next start and
// offered at once, without being fetched again, unless the file or the service says otherwise.
TEST_F(ServiceCycle, ADownloadKeptFromBeforeIsOfferedAgainAtTheNextStart) {
    const fs::path data = m_dir / "data";
    fs::create_directories(data);
    parts.pending_file = data / "pending-update.json";
    const fs::path kept = m_dir / "cache" / "updates" / "1.6.0" / "package.tar.gz";
    const std::string signature_160 = publish("1.6.0", "1.6.0");
    const std::string signature_170 = publish("1.7.0", "1.7.0");
    const std::string unreachable = "https://localhost:" + std::to_string(closed_port()) + "/u";
    const std::string kept_line = "[qel] update 1.6.0 downloaded before, checked again";
    struct Case {
        const char* name;
        std::function<void()> meanwhile;  // what changes while the application is not running
        Strings log;
        Strings backend;
        bool offered;
    } cases[] = {
        {"as it was", [] {}, {kept_line}, {"update-ready 1.6.0"}, true},
        {"the service cannot be reached",
         [&] { m_endpoint = unreachable; },
         {kept_line, "[qel] update check: error sending request for url (" + unreachable +
                         "): Could not connect to localhost: Connection refused"},
         {"update-ready 1.6.0"},
         true},
        // Not offered, and gone: the first check after the usual wait downloads it afresh.
        {"the file changed",
         [&] { flip_middle_byte(kept); },
         {"[qel] update 1.6.0: the download kept from before is not used: " + SIGNATURE_FAILED},
         {},
         false},
        {"halted since",
         [&] {
             Json manifest = {{"version", "1.6.0"},
                              {"url", origin() + "/pkg-1.6.0"},
                              {"signature", signature_160},
                              {"halted", true}};
             m_routes["/update"] = {{"status", 200}, {"body", manifest.dump()}};
             write_file(m_dir / "routes.json", m_routes.dump());
         },
         {kept_line, "[qel] update 1.6.0: halted by its maker",
          "[qel] update 1.6.0: the downloaded update is dropped"},
         {"update-none"},
         false},
        {"superseded",
         [&] { announce("1.7.0", signature_170); },
         {kept_line, "[qel] update 1.7.0 downloaded"},
         {completed("1.7.0", "1.7.0"), "update-ready 1.7.0"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reachable = m_endpoint;
        announce("1.6.0", signature_160);
        cycle();
        ASSERT_TRUE(fs::exists(kept));
        write_file(m_dir / "requests.log", "");
        c.meanwhile();

        // The next start: nothing pending in memory, the first cycle at once.
        Pending restarted;
        Lines seen;
        UpdateParts next = seen.parts(provider, restarted);
        next.pending_file = parts.pending_file;
        FakeClock clock;
        FakeSleeper no_more_waits(clock, 0);
        run_update_loop(next, no_more_waits);
        EXPECT_EQ(seen.log(), c.log);
        EXPECT_EQ(seen.backend(), c.backend);
        // Never fetched again.
        EXPECT_EQ(downloads_of("1.6.0"), 0);
        const std::optional<std::string> offered = pending_version(restarted);
        EXPECT_EQ(offered.has_value(), c.offered);
        EXPECT_EQ(fs::exists(parts.pending_file), c.offered);
        if (offered) {
            EXPECT_EQ(Json::parse(read_file(parts.pending_file))["version"], *offered);
            EXPECT_TRUE(fs::exists(restarted.update->file));
        }
        // Only what is offered is kept.
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "cache" / "updates"),
                                fs::directory_iterator()),
                  offered ? 1 : 0);

        m_endpoint = reachable;
        pending.update.reset();
        describe_pending(parts);
        fs::remove_all(m_dir / "cache" / "updates");
        m_routes.erase("/update");
    }
}

// A small update kept from before is checked again piece by piece from its folder, and a piece
// missing there fails it: the start then downloads what the bundle lacks as any check would.
TEST_F(ServiceCycle, ASmallUpdateKeptFromBeforeIsCheckedPieceByPiece) {
    const fs::path data = m_dir / "data";
    fs::create_directories(data);
    parts.pending_file = data / "pending-update.json";
    announce_with_index(publish("1.6.0", "1.6.0"));
    cycle();
    ASSERT_TRUE(pending.update && pending.update->delta);
    const fs::path folder = m_dir / "cache" / "updates" / "1.6.0";
    EXPECT_EQ(Json::parse(read_file(parts.pending_file))["file"], folder.string());

    auto restart = [&](Pending& restarted, Lines& seen) {
        write_file(m_dir / "requests.log", "");
        UpdateParts next = seen.parts(provider, restarted);
        next.pending_file = parts.pending_file;
        FakeClock clock;
        FakeSleeper no_more_waits(clock, 0);
        run_update_loop(next, no_more_waits);
        return read_file(m_dir / "requests.log");
    };
    // As it was: only the manifest is asked for.
    Pending first;
    Lines first_seen;
    std::string asked = restart(first, first_seen);
    EXPECT_EQ(first_seen.log(), Strings{"[qel] update 1.6.0 downloaded before, checked again"});
    EXPECT_EQ(first_seen.backend(), Strings{"update-ready 1.6.0"});
    ASSERT_TRUE(first.update && first.update->delta);
    EXPECT_EQ(asked.find("/releases/"), std::string::npos) << asked;

    // A piece gone: not offered from the folder; the cycle fetches that piece alone again.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".zst") {
            fs::remove(entry.path());
            break;
        }
    }
    Pending second;
    Lines second_seen;
    restart(second, second_seen);
    ASSERT_EQ(second_seen.log().size(), 1u);
    EXPECT_TRUE(second_seen.log()[0].starts_with(
        "[qel] update 1.6.0: the download kept from before is not used: "))
        << second_seen.log()[0];
    EXPECT_FALSE(second.update);
    UpdateParts next = second_seen.parts(provider, second);
    next.pending_file = parts.pending_file;
    ASSERT_TRUE(check_for_update(next));
    ASSERT_TRUE(second.update && second.update->delta);
    asked = read_file(m_dir / "requests.log");
    // The manifest and the missing piece; the index and the other pieces were kept.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 2) << asked;

    // And it installs.
    EXPECT_EQ(install_update(next), InstallOutcome::Installed);
    EXPECT_EQ(read_file(m_dir / "apps" / "qel-ai" / "version"), "1.6.0");
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace qel::update::test
