// Downloads into a private file against the local HTTPS service: continued after a cut or a
// quit, started again when they cannot be continued, tried again on a passing failure, and
// kept to a regular file of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "service_fixture.h"
#include "update/contract/updater.h"

namespace qel::update {
namespace {

using namespace qel::update::testing;
using namespace std::chrono_literals;

// Ties each test to a download folder of its own and to the bytes the package should have. Tests
// with several cases call `SetUp` again for each one, and their exact request counts rely on that
// starting the service's record anew. Within a case the folder stays, which is what lets a second
// download find the file of the first.
class FileDownloadTest : public UpdateServiceTest {
protected:
    void SetUp() override {
        UpdateServiceTest::SetUp();
        // Replaces the folder of an earlier case, so a file left there cannot be continued by the
        // next one.
        m_store = std::make_unique<DownloadFolder>();
        ASSERT_GE(folder(), 0);
        // The reference for every comparison of content, and the size from which cuts and limits
        // are worked out.
        m_package = read_file(package_path());
    }

    int folder() const { return m_store->fd(); }
    fs::path stored(std::string_view name) const { return *m_store / name; }

    // An update whose signature and key belong together, so a download of the unchanged package
    // verifies. Tests that need another signature replace that field afterwards.
    static UpdateInfo info(std::string_view path = "/pkg") {
        UpdateInfo info;
        info.version = "1.6.0";
        info.download_url = url(path);
        info.signature = *s_signature;
        info.pubkey = s_key->pubkey_setting();
        return info;
    }

    // The package route, honouring ranges, with `validators` as its headers.
    Json package_route(Json validators, Json sequence = Json::array()) const {
        // Entries of `sequence` each shape one answer, in order, on top of the route; once they
        // are used up the plain route answers. With cuts at 30 % and 70 %, the third request is
        // thus served to the end. An empty `validators` gives answers that a client cannot name
        // when it wants to continue.
        Json headers = std::move(validators);
        headers["Content-Type"] = "application/gzip";
        return {{"bodyFile", package_path().string()},
                {"ranges", true},
                {"headers", headers},
                {"sequence", std::move(sequence)}};
    }

    // Rounds down to a whole byte: 0.3 of 10001 bytes is 3000. Routes and expectations both go
    // through here, so they round alike and can be compared exactly.
    std::uint64_t at(double share) const {
        return static_cast<std::uint64_t>(static_cast<double>(m_package.size()) * share);
    }

    std::unique_ptr<DownloadFolder> m_store;
    std::string m_package;
};

// An absent header reads as the empty string, so comparing with "" checks that a request asked for
// the file from its start. Without the `contains` test, indexing a constant JSON object by a
// missing key would be undefined.
std::string header_of(const Json& request, const char* name) {
    return request["headers"].contains(name) ? request["headers"][name].get<std::string>() : "";
}

// Cut at 30 % and at 70 %, the package still comes whole and verified, each byte served about
// once: the second and third requests continue where the file ends, naming what they continue.
TEST_F(FileDownloadTest, ACutDownloadIsContinuedWhereTheFileEnds) {
    const fs::path legacy_file = *s_dir / "legacy.tar.gz";
    write_file(legacy_file, m_package);
    // Made once, as the package is the same in each case. This older kind of signature covers the
    // content itself, so a continued download has to be verified over the bytes of all its parts,
    // including those received before a cut.
    const std::string legacy_signature =
        s_key->sign(legacy_file, "version:1.6.0", SignatureKind::Legacy);
    struct Case {
        const char* name;
        Json validators;
        // The validator that the continuing request must send back. If-Range needs a strong one,
        // so a weak ETag is passed over for the Last-Modified date.
        std::string if_range;
        bool legacy = false;
    };
    const Case cases[] = {
        {"ETag", {{"ETag", "\"v1\""}}, "\"v1\""},
        {"Last-Modified only",
         {{"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}},
         "Wed, 21 Oct 2026 07:28:00 GMT"},
        {"weak ETag: Last-Modified instead",
         {{"ETag", "W/\"v1\""}, {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}},
         "Wed, 21 Oct 2026 07:28:00 GMT"},
        {"signature over the whole package, not its hash", {{"ETag", "\"v1\""}}, "\"v1\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The cuts are offsets in the whole file, not in one answer. For 1000 bytes the first
        // answer ends after 300, the second brings bytes 300 to 699 and the third the rest from
        // 700.
        set_routes(
            {{"/pkg", package_route(c.validators, {{{"cutAt", at(0.3)}}, {{"cutAt", at(0.7)}}})}});
        UpdateInfo update = info();
        if (c.legacy) {
            update.signature = legacy_signature;
        }
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
        auto result = updater({url("/m")})
                          .download(update, folder(), "package",
                                    [&](std::uint64_t have, std::optional<std::uint64_t> total) {
                                        progress.emplace_back(have, total);
                                    });
        ASSERT_TRUE(result) << result.error().with_detail();
        EXPECT_EQ(result->size, m_package.size());
        EXPECT_EQ(result->content_type, "application/gzip");
        EXPECT_EQ(read_file(stored("package")), m_package);
        // Five percent of slack. Starting again after the first cut would serve at least 130 %, so
        // a download that is not really continued fails here.
        EXPECT_LE(served_bytes(), m_package.size() * 105 / 100);
        // Adds up what came over the network in all three requests of this one call.
        EXPECT_EQ(result->received, m_package.size());

        auto seen = requests();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(header_of(seen[0], "range"), "");
        EXPECT_EQ(header_of(seen[1], "range"), "bytes=" + std::to_string(at(0.3)) + "-");
        EXPECT_EQ(header_of(seen[1], "if-range"), c.if_range);
        EXPECT_EQ(header_of(seen[2], "range"), "bytes=" + std::to_string(at(0.7)) + "-");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().first, m_package.size());
        EXPECT_EQ(progress.back().second, m_package.size());
        // Progress counts the bytes of the whole file, so it must not fall back when a new request
        // begins at a later offset.
        for (std::size_t i = 1; i < progress.size(); ++i) {
            EXPECT_GE(progress[i].first, progress[i - 1].first);
        }

        // Asked again, the complete file costs one request and no body.
        const std::uint64_t served = served_bytes();
        // Every byte is on disk already, and `received` counts this call alone, hence 0 although
        // the result is the whole file.
        result = updater({url("/m")}).download(update, folder(), "package", {});
        ASSERT_TRUE(result) << result.error().with_detail();
        EXPECT_EQ(result->received, 0u);
        EXPECT_EQ(served_bytes(), served);
    }
}

// A download stopped part-way (the application quit) is continued by the next updater from
// the bytes on disk; a file changed on disk since is caught by the signature over the whole,
// removed, and the next download starts afresh.
TEST_F(FileDownloadTest, AStoppedDownloadIsContinuedByTheNextUpdater) {
    // Both rounds are the same up to the stop; the second then alters the stored bytes before the
    // next updater sees them.
    for (bool tampered : {false, true}) {
        SCOPED_TRACE(tampered ? "changed on disk" : "as it was left");
        SetUp();
        // The first answer sends 40 % and then hangs with the connection open, so the transfer
        // ends by the stop and not by a cut that would be tried again.
        set_routes({{"/pkg", package_route({{"ETag", "\"v1\""}}, {{{"stallAfter", at(0.4)}}})}});
        std::stop_source quit;
        UpdaterSettings first = settings({url("/m")});
        first.http.stop = quit.get_token();
        // This updater is a temporary and is gone after the statement. The next one can learn of
        // the download from nothing but the files in the folder.
        auto stopped = Updater::create(first).value().download(
            info(), folder(), "package", [&](std::uint64_t have, std::optional<std::uint64_t>) {
                if (have >= at(0.4)) {
                    quit.request_stop();
                }
            });
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message, "the transfer was stopped");
        // Everything received before the stop is in the file, so its size is exactly the offset
        // from which the next request continues.
        EXPECT_EQ(fs::file_size(stored("package")), at(0.4));
        if (tampered) {
            std::string bytes = read_file(stored("package"));
            // Flips one bit and keeps the length. The offset to continue from still fits and the
            // service sees nothing odd, so the change shows up in the final verification alone.
            bytes[100] ^= 0x01;
            write_file(stored("package"), bytes);
        }

        auto continued = updater({url("/m")}).download(info(), folder(), "package", {});
        auto seen = requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(header_of(seen[1], "range"), "bytes=" + std::to_string(at(0.4)) + "-");
        EXPECT_LE(served_bytes(), m_package.size() * 105 / 100);
        if (!tampered) {
            ASSERT_TRUE(continued) << continued.error().with_detail();
            // Just the remainder: for 1000 bytes, 600 come in this call.
            EXPECT_EQ(continued->received, m_package.size() - at(0.4));
            EXPECT_EQ(read_file(stored("package")), m_package);
            continue;
        }
        ASSERT_FALSE(continued);
        EXPECT_EQ(continued.error().message, "The signature verification failed");
        // Both files must go. Bad bytes left behind would be continued or taken as complete by the
        // next download, which would then fail in the same way again.
        EXPECT_FALSE(fs::exists(stored("package")));
        EXPECT_FALSE(fs::exists(stored("package.resume")));
        auto afresh = updater({url("/m")}).download(info(), folder(), "package", {});
        ASSERT_TRUE(afresh) << afresh.error().with_detail();
        // No Range header: the download after the failed check began at byte 0.
        EXPECT_EQ(header_of(requests().back(), "range"), "");
    }
}

// What cannot be continued starts again from byte 0, and the result still verifies: a service
// that answers a range with the whole file (taken as it comes), a file that changed on the
// service, and a first answer without a validator to continue it by.
TEST_F(FileDownloadTest, WhatCannotBeContinuedStartsAgain) {
    const Json etag = {{"ETag", "\"v1\""}};
    // Ranges are off for the route but on for the first answer, the one that is cut. The client
    // therefore has reason to ask for a range, and is then sent the whole file instead.
    Json ignores_ranges = package_route(etag, {{{"cutAt", at(0.3)}}});
    ignores_ranges["ranges"] = false;
    ignores_ranges["sequence"][0]["ranges"] = true;
    struct Case {
        const char* name;
        Json route;
        // Two entries in each case, as one cut leads to one more request. A second "" means the
        // client did not even ask to continue, having no validator to send along; otherwise it
        // asks and the service declines.
        std::vector<std::string> ranges;  // the Range header of each request
    };
    // For the changed ETag, the first answer's own headers say "v1" and the route says "v2" from
    // then on. The If-Range condition no longer holds, so the range is not granted.
    const Case cases[] = {
        {"a 200 to the range", ignores_ranges, {"", "bytes=" + std::to_string(at(0.3)) + "-"}},
        {"a changed ETag",
         package_route({{"ETag", "\"v2\""}}, {{{"cutAt", at(0.3)}, {"headers", etag}}}),
         {"", "bytes=" + std::to_string(at(0.3)) + "-"}},
        {"no validator", package_route(Json::object(), {{{"cutAt", at(0.3)}}}), {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_routes({{"/pkg", c.route}});
        auto result = updater({url("/m")}).download(info(), folder(), "package", {});
        ASSERT_TRUE(result) << result.error().with_detail();
        // Also shows that the first 30 % were dropped when the whole file came: appended to them,
        // the new body would make the file too long.
        EXPECT_EQ(read_file(stored("package")), m_package);
        std::vector<std::string> ranges;
        for (const auto& request : requests()) {
            ranges.push_back(header_of(request, "range"));
        }
        EXPECT_EQ(ranges, c.ranges);
    }
}

// Passing failures are tried again after a back-off, bounded; lasting ones fail at once.
TEST_F(FileDownloadTest, PassingFailuresAreTriedAgainWithinBounds) {
    const Json file = package_path().string();
    // Used as one step of a sequence and also as a whole route, where it answers each try the
    // same.
    const Json unavailable = {{"status", 503}};
    const Json busy = {{"status", 429}, {"headers", {{"Retry-After", "1"}}}};
    struct Case {
        const char* name;
        std::string path;
        Json route;
        std::uint64_t limit;
        std::string expected;  // empty: the package; "..." ends a prefix
        std::size_t requests;
        // The Retry-After case asks for 900 ms, a little less than the announced second, to leave
        // room for timer precision.
        std::chrono::milliseconds at_least{0};
    };
    // A limit of exactly the package's size is enough, while one byte less is refused. The two
    // values test both sides of that border.
    const std::uint64_t whole = m_package.size();
    const Case cases[] = {
        {"503 twice, then the package",
         "/pkg",
         {{"bodyFile", file}, {"sequence", {unavailable, unavailable}}},
         whole,
         "",
         3},
        {"429 with Retry-After: 1",
         "/pkg",
         {{"bodyFile", file}, {"sequence", {busy}}},
         whole,
         "",
         2,
         900ms},
        {"404 at once",
         "/pkg",
         {{"status", 404}},
         whole,
         "Download request failed with status: 404 Not Found",
         1},
        {"503 on every try", "/pkg", unavailable, whole,
         "Download request failed with status: 503 Service Unavailable", 3},
        {"refused connections", "", Json(), whole, "error sending request for url (...", 0},
        {"a file over the limit",
         "/pkg",
         {{"bodyFile", file}},
         whole - 1,
         "The response body is larger than the limit of " + std::to_string(whole - 1) + " bytes",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_routes({{"/pkg", c.route}});
        // An empty path stands for an address where the connection is refused. The local service
        // then sees no request at all, hence the expected count of 0.
        const std::string address = c.path.empty() ? "https://localhost:1/pkg" : url(c.path);
        const auto start = std::chrono::steady_clock::now();
        // Given an address and a limit but no signature, so what is tested here is the transfer
        // and its tries, without the verification that `download` adds.
        auto result =
            updater({url("/m")})
                .fetch_file(address, c.limit, DownloadKind::Package, folder(), "piece", {});
        // Measured around the whole call, so the wait between the tries is included.
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
        EXPECT_EQ(requests().size(), c.requests);
        if (c.expected.empty()) {
            ASSERT_TRUE(result) << result.error().with_detail();
            EXPECT_EQ(read_file(stored("piece")), m_package);
            continue;
        }
        ASSERT_FALSE(result);
        // Drops the three dots and compares the rest as a prefix: "error sending request for url
        // (..." leaves the part up to the bracket, and the address and cause after it may vary.
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(
                result.error().message.starts_with(c.expected.substr(0, c.expected.size() - 3)))
                << result.error().message;
        } else {
            EXPECT_EQ(result.error().message, c.expected);
        }
    }

    // The small update's index, in memory, is tried again the same way.
    SetUp();
    set_routes({{"/index", {{"body", "{}"}, {"sequence", {unavailable}}}}});
    auto index = updater({url("/m")}).fetch(url("/index"), 1024, DownloadKind::Index);
    ASSERT_TRUE(index) << index.error().with_detail();
    // The 503 and then the answer, both to the same target.
    EXPECT_EQ(requested_targets(), (std::vector<std::string>{"/index", "/index"}));
}

// The total time bounds the tries, and a stop ends a back-off wait at once.
TEST_F(FileDownloadTest, TheBackOffEndsAtItsTotalTimeOrOnAStop) {
    set_routes({{"/pkg", {{"status", 503}}}});
    UpdaterSettings bounded = settings({url("/m")});
    // So many tries are allowed that the total of 1500 ms has to end them. Taking half of each
    // delay as the shortest wait, 50 ms first and 100 ms after that, 15 waits fill 1450 ms; this
    // gives the upper bound of 16 requests below.
    bounded.retry = retry_policy(1000, 100ms, 200ms, 1500ms);
    auto start = std::chrono::steady_clock::now();
    auto result = Updater::create(bounded).value().fetch_file(
        url("/pkg"), 1 << 20, DownloadKind::Package, folder(), "piece", {});
    ASSERT_FALSE(result);
    // Loose enough for a slow machine, yet 999 waits of 100 ms would take longer, so it still
    // tells whether the total time was kept.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_GE(requests().size(), 2u);
    EXPECT_LE(requests().size(), 16u);

    SetUp();
    set_routes({{"/pkg", {{"status", 503}}}});
    std::stop_source stop;
    std::promise<std::string> wait_begun;
    UpdaterSettings waiting = settings({url("/m")});
    // With a first delay of ten minutes, an end within the 60 s checked below can come from the
    // stop alone, not from the wait running out.
    waiting.retry = retry_policy(5, 10min, 10min, 1h);
    waiting.retry.waiting = [&](const Error& why, std::chrono::milliseconds wait) {
        // A promise can be set once. That fits here because the stop ends the call during its
        // first wait.
        wait_begun.set_value(why.message + " " + std::to_string(wait.count()));
    };
    waiting.http.stop = stop.get_token();
    // Written by the download thread and read after `join`, so no lock is needed. It is empty
    // until then because the result type has no useful value to start from.
    std::optional<std::expected<StoredFile, Error>> stopped;
    start = std::chrono::steady_clock::now();
    std::jthread download([&] {
        stopped = Updater::create(waiting).value().fetch_file(
            url("/pkg"), 1 << 20, DownloadKind::Package, folder(), "piece", {});
    });
    auto begun = wait_begun.get_future();
    // Waits until the back-off has really begun; a stop sent earlier could hit the request itself
    // and end in a different error.
    ASSERT_EQ(begun.wait_for(60s), std::future_status::ready);
    // Jittered: between half the first delay and all of it.
    const std::string why = begun.get();
    EXPECT_TRUE(why.starts_with("Download request failed with status: 503 Service Unavailable "))
        << why;
    // The number after the last space is the wait in milliseconds. Half of ten minutes is 300000.
    EXPECT_GE(std::stoll(why.substr(why.rfind(' ') + 1)), 300000);
    stop.request_stop();
    download.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_TRUE(stopped && !*stopped);
    // The caller gets the failure that led to the wait, not a message about the stop.
    EXPECT_EQ(stopped->error().message,
              "Download request failed with status: 503 Service Unavailable");
    // The stop ends the tries as well as the wait: no second request is sent.
    EXPECT_EQ(requests().size(), 1u);
}

// The file is the user's alone, and a link or another user's file planted at its name is
// refused, not followed or taken.
TEST_F(FileDownloadTest, TheFileIsPrivateAndALinkIsNotFollowed) {
    set_routes({{"/pkg", package_route({{"ETag", "\"v1\""}})}});
    auto result = updater({url("/m")}).download(info(), folder(), "package", {});
    ASSERT_TRUE(result) << result.error().with_detail();
    for (const char* name : {"package", "package.resume"}) {
        struct stat status{};
        // `lstat` looks at the name itself, so a link would show as a link and not pass for the
        // regular file behind it.
        ASSERT_EQ(::lstat(stored(name).c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
        // The mask also covers the set-ID and sticky bits, so the mode must be exactly read and
        // write for the owner.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
    }

    SetUp();
    set_routes({{"/pkg", package_route({{"ETag", "\"v1\""}})}});
    // A real file that the user may write, so following the link would succeed and its content
    // would be overwritten.
    const fs::path target = *m_store / "elsewhere";
    write_file(target, "keep me");
    fs::create_symlink(target, stored("package"));
    result = updater({url("/m")}).download(info(), folder(), "package", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "The update file package is a symbolic link: it is not followed");
    EXPECT_EQ(read_file(target), "keep me");
    // The name is checked before anything is asked of the service.
    EXPECT_TRUE(requests().empty());

    // Another user's file at the name is not taken either (only root can plant one here).
    const passwd* nobody = ::getpwnam("nobody");
    // Giving a file away takes root, and some systems have no such user, for which `getpwnam`
    // returns null. The part above has been checked by then, so the test ends as passed.
    if (::geteuid() != 0 || !nobody) {
        return;
    }
    SetUp();
    set_routes({{"/pkg", package_route({{"ETag", "\"v1\""}})}});
    write_file(stored("package"), "theirs");
    // The file stays a regular one at the right name; its owner is the one thing that can lead to
    // the refusal.
    ASSERT_EQ(::chown(stored("package").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    result = updater({url("/m")}).download(info(), folder(), "package", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "The update file package is not a regular file of this user: refused");
    // Refused also means left alone: the file is neither emptied nor removed.
    EXPECT_EQ(read_file(stored("package")), "theirs");
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace qel::update
