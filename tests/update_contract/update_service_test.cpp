// The update client against a local HTTPS service (node) with a CA made by openssl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "service_fixture.h"
#include "update/contract/updater.h"

namespace qel::update {
namespace {

using namespace qel::update::testing;
using Json = nlohmann::json;

// This is the message expected when a check runs out of endpoints and none of them left a more
// telling error. A lone 404 gives it, whereas a 404 after an unusable manifest gives that
// manifest's error instead.
const std::string NO_MANIFEST = "Could not fetch a valid release JSON from the remote";

// "none", "update <version> <download URL>" or the error message; then "; held <version>
// <why>" for each release held back.
std::string outcome(const std::expected<CheckOutcome, Error>& checked) {
    // A failed check gives the bare message without a prefix, so a test table can keep offers,
    // "none" and errors in one expected string.
    if (!checked) {
        return checked.error().message;
    }
    // For a release 1.6.0 this reads "update 1.6.0 " followed by the package URL. The URL is part
    // of the text so that a case can tell which platform entry was taken, not just that something
    // was offered.
    std::string text =
        checked->offer ? "update " + checked->offer->version + " " + checked->offer->download_url
                       : "none";
    // Held releases are always appended, so a case that expects exactly "none" or "update ..."
    // also asserts that no release was held back.
    for (const HeldRelease& held : checked->held) {
        text += "; held " + held.version + " " + held.text;
    }
    return text;
}

// A download of the package into a private folder of its own: what it returned, the progress
// it told, and what it left in the folder.
struct Downloaded {
    // std::expected would otherwise start out as a default StoredFile, which reads as success.
    // Starting with an error means a result that was never assigned counts as a failure.
    std::expected<StoredFile, Error> result = std::unexpected(Error("not run"));
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    std::optional<std::string> file;  // the stored package, when it is there
    std::vector<std::string> names;   // what the folder holds afterwards

    // Empty on success, because error() may not be called on an expected that holds a value.
    // Tables use the same convention: an empty expected text stands for a download that worked.
    std::string message() const { return result ? std::string() : result.error().message; }
};

// Runs one download and copies out what the tests look at. The folder is local to this call, so
// the package bytes and the list of names have to be taken before it returns.
Downloaded download_package(const Updater& client, const UpdateInfo& info) {
    DownloadFolder folder;
    Downloaded downloaded;
    downloaded.result = client.download(
        info, folder.fd(), "package", [&](std::uint64_t have, std::optional<std::uint64_t> total) {
            downloaded.progress.emplace_back(have, total);
        });
    // A missing file leaves the optional empty, which stays distinct from a stored file of zero
    // bytes. Comparing the optional with the package's bytes then fails for a missing file too.
    if (fs::exists(folder / "package")) {
        downloaded.file = read_file(folder / "package");
    }
    // Taken after the download has returned, whether it worked or failed. The failure tests
    // compare this list with an empty one to prove that neither the package nor a resume record
    // was left.
    downloaded.names = folder.names();
    return downloaded;
}

TEST_F(UpdateServiceTest, RequestCarriesFilledPlaceholdersAndHeaders) {
    struct Case {
        std::string endpoint_path;
        std::string current;
        std::string expected_target;
    };
    // The plus of a version arrives as %2B in the query and in the path alike, since a bare plus
    // in a query is commonly read as a space. Dots and hyphens stay as they are, so
    // "1.6.0-rc.1+b7" becomes "1.6.0-rc.1%2Bb7". The last case shows that a placeholder is filled
    // wherever it occurs: {{arch}}{{arch}} gives "x86_64x86_64".
    const Case cases[] = {
        {"/api/desktop/update?target={{target}}&arch={{arch}}&current={{current_version}}",
         "1.5.12", "/api/desktop/update?target=linux&arch=x86_64&current=1.5.12"},
        {"/api/desktop/update?target={{target}}&arch={{arch}}&current={{current_version}}",
         "1.5.12+b7", "/api/desktop/update?target=linux&arch=x86_64&current=1.5.12%2Bb7"},
        {"/u/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "1.6.0-rc.1+b7",
         "/u/linux/x86_64/1.6.0-rc.1%2Bb7/app"},
        {"/u/{{arch}}{{arch}}?t={{target}}{{target}}", "1.5.12", "/u/x86_64x86_64?t=linuxlinux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint_path + " with " + c.current);
        // The checks below expect exactly one request per case. That holds only when the requests
        // of earlier cases are not in the record, so the fixture's set-up is run again for each
        // case.
        SetUp();
        // The route is registered without the query. A target with no question mark makes find
        // return npos, and substr then keeps the whole string, as in the "/u/linux/..." case.
        std::string path = c.expected_target.substr(0, c.expected_target.find('?'));
        // A 204 ends the check without a manifest, so the case needs no release data and makes a
        // single request.
        set_routes({{path, {{"status", 204}}}});
        EXPECT_EQ(outcome(updater({url(c.endpoint_path)}, c.current).check()), "none");
        auto seen = requests();
        // An assertion rather than an expectation, because seen[0] is read right after it.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["url"], c.expected_target);
        EXPECT_EQ(seen[0]["headers"]["accept"], "application/json");
        // The version goes into the header as it is, without the escaping the URL gets:
        // "1.5.12+b7" gives "qel-ai-updater/1.5.12+b7".
        EXPECT_EQ(seen[0]["headers"]["user-agent"], "qel-ai-updater/" + c.current);
    }
}

TEST_F(UpdateServiceTest, StatusRulesAcrossEndpoints) {
    // The test counts on nothing listening on port 1, so the request fails at the connection and
    // no HTTP status exists to judge.
    const std::string unreachable = "https://localhost:1/a";
    // Still valid JSON, but without a field that a manifest must have. The check treats this
    // differently from a body that is not JSON at all.
    Json no_version = manifest();
    no_version.erase("version");
    struct Case {
        const char* name;
        std::vector<std::string> endpoints;
        Json routes;
        std::string expected;  // exact, or a prefix when it ends in "..."
        // The paths asked for, in order and with repeats. This is what tells a retry on one
        // endpoint from a step to the next, which the outcome alone does not show.
        std::vector<std::string> requested;
    };
    const std::string offer = "update 1.6.0 " + url("/pkg");
    // A 204 and a body that is not JSON both end the check at once, though /b would offer a
    // release. A 500, a 302, a failed connection and a manifest without a version go on to the
    // next endpoint. When nothing is offered in the end, the remembered error wins over the
    // general one. Its column is that of the closing brace: {"url":"x"} has 11 characters, so the
    // missing field is reported at column 11.
    const Case cases[] = {
        {"204 ends the check before a later offer",
         {url("/a"), url("/b")},
         {{"/a", {{"status", 204}}}, {"/b", route_json(manifest())}},
         "none",
         {"/a"}},
        {"404 from the only endpoint", {url("/a")}, Json::object(), NO_MANIFEST, {"/a"}},
        {"other statuses go on to the next endpoint",
         {url("/a"), url("/b"), url("/c")},
         {{"/a", {{"status", 500}}}, {"/b", {{"status", 302}}}, {"/c", route_json(manifest())}},
         offer,
         // A 5xx is asked again as the retry policy allows (three times in all here).
         {"/a", "/a", "/a", "/b", "/c"}},
        {"a 503 that passes is asked again on the same endpoint",
         {url("/a"), url("/b")},
         {{"/a",
           {{"status", 200},
            {"body", manifest().dump()},
            {"sequence", Json::array({{{"status", 503}}})}}}},
         offer,
         {"/a", "/a"}},
        {"unreachable endpoint, then an offer",
         {unreachable, url("/b")},
         {{"/b", route_json(manifest())}},
         offer,
         {"/b"}},
        {"unreachable only endpoint",
         {unreachable},
         Json::object(),
         "error sending request...",
         {}},
        {"unusable manifest, then an offer",
         {url("/a"), url("/b")},
         {{"/a", route_json(no_version)}, {"/b", route_json(manifest())}},
         offer,
         {"/a", "/b"}},
        {"unusable manifest is remembered past a 404",
         {url("/a"), url("/b")},
         {{"/a", route_json(Json{{"url", "x"}})}},
         "missing field `version` at line 1 column 11",
         {"/a", "/b"}},
        {"a body that is not JSON stops the check",
         {url("/a"), url("/b")},
         {{"/a", {{"body", "<html>"}}}, {"/b", route_json(manifest())}},
         "error decoding response body: ...",
         {"/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_routes(c.routes);
        std::string result = outcome(updater(c.endpoints).check());
        // Three trailing dots mark a prefix: they are cut off and the rest must begin the result.
        // This is for messages whose end comes from the transport or the JSON parser and is not
        // fixed by this test.
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(result.starts_with(c.expected.substr(0, c.expected.size() - 3))) << result;
        } else {
            EXPECT_EQ(result, c.expected);
        }
        // The whole list is compared, so one retry too many, or an endpoint asked after the check
        // should have ended, fails the case even when the outcome is right.
        EXPECT_EQ(requested_targets(), c.requested);
    }
}

TEST_F(UpdateServiceTest, ManifestFormsVersionsAndPlatforms) {
    // The check is expected to offer releases with this signature, which shows that it reads the
    // field without verifying it. Verification belongs to the download.
    auto entry = [](std::string_view path) {
        return Json{{"url", url(path)}, {"signature", "c2ln"}};
    };
    // Builds the form with a platforms object and no url or signature at the top level, so an
    // offer can only come from one of the entries.
    auto multi = [&](std::string_view version, Json platforms) {
        return Json{{"version", version}, {"platforms", std::move(platforms)}};
    };
    Json without_url = manifest();
    without_url.erase("url");
    Json without_signature = manifest();
    without_signature.erase("signature");
    Json bad_date = manifest();
    bad_date["pub_date"] = "2024-05-01 noon";
    // Here "name" takes the place of "version". The check accepts either key, but counts a
    // manifest that has both as giving the version twice.
    Json by_name = manifest();
    by_name.erase("version");
    by_name["name"] = "1.6.0";

    struct Case {
        const char* name;
        // Text rather than a Json value, because some cases need what a Json object cannot hold: a
        // key given twice, a byte order mark, or line breaks that move the reported position.
        std::string body;
        std::string current;
        std::string expected;
    };
    const std::string offer = "update 1.6.0 " + url("/pkg");
    // The version is compared before a platform is looked for, so a manifest for the running
    // version or an older one gives "none" even without an entry for this build. Build metadata
    // counts in the comparison: 1.5.12+b8 is newer than 1.5.12+b7. The key with the bundle type,
    // "linux-x86_64-app", is tried before "linux-x86_64". Columns count to the last character
    // read: in {"version":"1.6.0","version":"1.7.0"} the second key closes at column 28, and in
    // {"version":16} the number ends at column 13.
    const Case cases[] = {
        {"one leading v", route_json(manifest("v1.6.0"))["body"], "1.5.12", offer},
        {"two leading v", route_json(manifest("vv1.6.0"))["body"], "1.5.12", offer},
        {"version under its other name", by_name.dump(), "1.5.12", offer},
        {"running version, no entry for this build",
         multi("1.5.12", {{"darwin-x86_64", entry("/mac")}}).dump(), "1.5.12", "none"},
        {"older version", multi("1.5.11", Json::object()).dump(), "1.5.12", "none"},
        {"pre-release above the running version", manifest("1.6.0-beta.1").dump(), "1.5.12",
         "update 1.6.0-beta.1 " + url("/pkg")},
        {"pre-release below its release", manifest("1.6.0-beta.1").dump(), "1.6.0", "none"},
        {"same version, higher build metadata", manifest("1.5.12+b8").dump(), "1.5.12+b7",
         "update 1.5.12+b8 " + url("/pkg")},
        {"platform key without bundle type",
         multi("1.6.0", {{"linux-aarch64", entry("/arm")}, {"linux-x86_64", entry("/x86")}}).dump(),
         "1.5.12", "update 1.6.0 " + url("/x86")},
        {"platform key with bundle type first",
         multi("1.6.0", {{"linux-x86_64", entry("/x86")}, {"linux-x86_64-app", entry("/app")}})
             .dump(),
         "1.5.12", "update 1.6.0 " + url("/app")},
        {"platforms win over top-level url",
         Json{{"version", "1.6.0"},
              {"url", url("/top")},
              {"signature", "c2ln"},
              {"platforms", {{"linux-x86_64", entry("/x86")}}}}
             .dump(),
         "1.5.12", "update 1.6.0 " + url("/x86")},
        {"no entry for this build", multi("1.6.0", {{"darwin-x86_64", entry("/mac")}}).dump(),
         "1.5.12",
         "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found "
         "in the response `platforms` object"},
        {"single form without url", without_url.dump(), "1.5.12",
         "the `url` field was not set on the updater response"},
        {"single form without signature", without_signature.dump(), "1.5.12",
         "the `signature` field was not set on the updater response"},
        {"field given twice", R"({"version":"1.6.0","version":"1.7.0"})", "1.5.12",
         "duplicate field `version` at line 1 column 28"},
        {"version and its other name", R"({"name":"1.6.0","version":"1.7.0"})", "1.5.12",
         "duplicate field `version` at line 1 column 25"},
        {"version of the wrong type", R"({"version":16})", "1.5.12",
         "invalid type: number, expected a string at line 1 column 13"},
        {"version that does not parse", manifest("1.6").dump(), "1.5.12",
         "unexpected end of input while parsing patch version number"},
        {"byte order mark before the object", "\xEF\xBB\xBF" + manifest().dump(), "1.5.12", offer},
        {"missing version on line 3", "{\n  \"url\": \"https://x/p\"\n}", "1.5.12",
         "missing field `version` at line 3 column 1"},
        {"pub_date that does not parse", bad_date.dump(), "1.5.12",
         "invalid value for `pub_date`: input contains invalid characters"},
        {"url that is not absolute",
         manifest().dump().replace(manifest().dump().find(url("/pkg")), url("/pkg").size(), "/pkg"),
         "1.5.12", "invalid value for `url`: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request record is not looked at in this test, so changing the route is enough
        // between cases and the set-up is not repeated.
        set_routes({{"/m", {{"body", c.body}}}});
        std::string result = outcome(updater({url("/m")}, c.current).check());
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(result.starts_with(c.expected.substr(0, c.expected.size() - 3))) << result;
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
}

// Follows one release the whole way: the manifest is checked, the offer is handed to the download,
// and the stored file is verified once more from disk.
TEST_F(UpdateServiceTest, CheckThenDownloadStoresVerifiedBytes) {
    // The leading v is there on purpose. It must be gone from the offer's version but still be
    // present in raw_json, which keeps the manifest as it came.
    set_routes({{"/m", route_json(manifest("v1.6.0"))},
                {"/pkg", {{"bodyFile", package_path().string()}}}});
    Updater client = updater({url("/m")});
    auto checked = client.check();
    // Both the expected and the optional inside it must hold a value before the offer is
    // dereferenced below.
    ASSERT_TRUE(checked && checked->offer) << outcome(checked);
    // A reference into checked, so checked must stay alive and unchanged for as long as info is
    // used.
    const UpdateInfo& info = *checked->offer;
    EXPECT_EQ(info.version, "1.6.0");
    EXPECT_EQ(info.current_version, "1.5.12");
    EXPECT_EQ(info.notes, "Faster rigging");
    EXPECT_EQ(info.pub_date, "2024-05-01T12:00:00Z");
    EXPECT_EQ(info.signature, *s_signature);
    EXPECT_EQ(info.raw_json["version"], "v1.6.0");
    EXPECT_EQ(info.bundle_path, "/opt/qel-ai");

    const std::string package = read_file(package_path());
    // The download is called directly instead of through download_package, because the stored file
    // must still be there when it is opened and verified at the end.
    DownloadFolder folder;
    std::vector<std::uint64_t> progress;
    auto stored = client.download(
        info, folder.fd(), "package",
        [&](std::uint64_t have, std::optional<std::uint64_t>) { progress.push_back(have); });
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->size, package.size());
    EXPECT_EQ(read_file(folder / "package"), package);
    // The progress ends at the whole package.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), package.size());
    // The download is the latest request, and it asks for raw bytes where the check asks for
    // application/json.
    EXPECT_EQ(requests().back()["headers"]["accept"], "application/octet-stream");
    // Opened afresh from its path, so the verification reads what is really on disk and does not
    // depend on the descriptor or file position the download used.
    const shell::UniqueFd file(::open((folder / "package").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    EXPECT_TRUE(Updater::verify_file(file.get(), info));
}

TEST_F(UpdateServiceTest, DownloadReportsAnnouncedLengthWhenItIsANumber) {
    const std::string package = read_file(package_path());
    const std::string size = std::to_string(package.size());
    struct Case {
        const char* name;
        Json route;
        std::optional<std::uint64_t> announced;
    };
    const Json file = package_path().string();
    // After a redirect the length is that of the final answer from /pkg2, not of the 307 itself. A
    // length with a leading plus is still read as a number, while digits followed by "abc" are
    // rejected as a whole and not cut down to their leading digits. In that case the total is
    // absent, and the download must succeed all the same.
    const Case cases[] = {
        {"present", {{"bodyFile", file}}, package.size()},
        {"after a redirect",
         {{"status", 307}, {"headers", {{"Location", "/pkg2"}}}},
         package.size()},
        {"absent (chunked)", {{"bodyFile", file}, {"chunked", true}}, std::nullopt},
        {"with a plus sign",
         {{"bodyFile", file}, {"chunked", true}, {"headers", {{"Content-Length", "+" + size}}}},
         package.size()},
        {"not a number",
         {{"bodyFile", file}, {"chunked", true}, {"headers", {{"Content-Length", size + "abc"}}}},
         std::nullopt},
    };
    // No check is run here. The offer is filled in by hand with the fields the download uses, so
    // just the route of /pkg differs between the cases.
    Updater client = updater({url("/m")});
    UpdateInfo info;
    info.version = "1.6.0";
    info.download_url = url("/pkg");
    info.signature = *s_signature;
    info.pubkey = s_key->pubkey_setting();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target of the redirect is registered in each round, though just one case leads to
        // it.
        set_routes({{"/pkg", c.route}, {"/pkg2", {{"bodyFile", file}}}});
        Downloaded downloaded = download_package(client, info);
        ASSERT_TRUE(downloaded.result) << downloaded.message();
        EXPECT_EQ(downloaded.result->size, package.size());
        // The left side is an optional string, so this fails for a missing file as well as for
        // wrong bytes.
        EXPECT_EQ(downloaded.file, package);
        // The bytes so far grow with each chunk up to the whole package; every report carries
        // the announced length.
        ASSERT_FALSE(downloaded.progress.empty());
        EXPECT_EQ(downloaded.progress.back().first, package.size());
        std::uint64_t before = 0;
        // Two reports with the same count are allowed, but the count may never go back. Each
        // report is also checked for the announced length, including its absence, so a total that
        // appears or changes halfway fails.
        for (const auto& [have, length] : downloaded.progress) {
            EXPECT_GE(have, before);
            before = have;
            EXPECT_EQ(length, c.announced);
        }
    }
}

TEST_F(UpdateServiceTest, DownloadFailures) {
    UpdaterSettings limited = settings({url("/m")});
    // Small enough that a body of 5000 bytes is over it, so the limit can be tested without large
    // transfers. The short low-speed time on the next line keeps the stalled case, which is tried
    // three times, to a few seconds.
    limited.http.max_body_bytes = 1000;
    limited.http.low_speed_time = std::chrono::seconds(1);
    // value() throws when the settings are refused, which ends the test here instead of at a
    // confusing later point.
    Updater client = Updater::create(limited).value();
    UpdateInfo info;
    info.version = "1.6.0";
    info.signature = *s_signature;
    info.pubkey = s_key->pubkey_setting();
    const std::string too_large = "The response body is larger than the limit of 1000 bytes";
    // Begins with the two bytes that open a gzip file. Without them the body would be turned down
    // as not being a package, and the signature check this case is about would not be reached.
    const fs::path other_bytes = *s_dir / "other.tar.gz";
    write_file(other_bytes, "\x1f\x8bnot the package");
    struct Case {
        const char* name;
        Json route;
        std::string expected;
        // The requests made: a failure that may pass is tried again as the fixture's retry
        // policy allows (three times in all).
        int requests = 1;
        // Whether the download failed a check of what it is, and so is removed with its resume
        // record, for the next one to start afresh.
        bool removed = false;
    };
    // The limit is tested in two ways. With 5000 bytes announced, the service stalls after one
    // byte, so the expected message can only come from the announced length. A chunked body
    // announces nothing, so there the bytes must be counted as they arrive. Neither is tried
    // again, nor is a 404 or a refused redirect, since asking again would not change the answer. A
    // 503 and a stall may pass and are asked three times.
    const Case cases[] = {
        {"404", {{"status", 404}}, "Download request failed with status: 404 Not Found"},
        {"503",
         {{"status", 503}},
         "Download request failed with status: 503 Service Unavailable",
         3},
        {"signature for other bytes",
         {{"bodyFile", other_bytes.string()}},
         "The signature verification failed",
         1,
         true},
        {"announced length over the limit",
         {{"body", "x"}, {"headers", {{"Content-Length", "5000"}}}, {"stallAfter", 1}},
         too_large},
        {"chunked body over the limit",
         {{"body", std::string(5000, 'x')}, {"chunked", true}},
         too_large},
        {"redirect to a file URL",
         {{"status", 302}, {"headers", {{"Location", "file:///etc/passwd"}}}},
         "error sending request for url (" + url("/pkg") +
             "): only https is allowed, and the request led to file:///etc/passwd"},
        {"stalled transfer",
         {{"body", "abc"}, {"stallAfter", 3}},
         "error sending request for url (" + url("/pkg") + "): Operation too slow...",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of requests for /pkg is compared below, so each case has to start with a
        // fresh record.
        SetUp();
        set_routes({{"/pkg", c.route}});
        info.download_url = url("/pkg");
        Downloaded downloaded = download_package(client, info);
        ASSERT_FALSE(downloaded.result);
        const std::string message = downloaded.message();
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(message.starts_with(c.expected.substr(0, c.expected.size() - 3)))
                << message;
        } else {
            EXPECT_EQ(message, c.expected);
        }
        // An exact count catches both a missing retry and a needless one, for example a second
        // download of a package whose signature has already failed.
        EXPECT_EQ(std::ranges::count(requested_targets(), "/pkg"), c.requests);
        // What is left in the folder is asserted just for the signature failure. For the other
        // cases the table makes no claim, because an interrupted download may keep its resume
        // record.
        if (c.removed) {
            EXPECT_EQ(downloaded.names, std::vector<std::string>{});
        }
    }
}

// A service (or a host in front of it) that answers 200 with something else than the package:
// the failure names what came, before any signature is checked. The same for the small
// update's index and pieces.
TEST_F(UpdateServiceTest, ADownloadThatIsPlainlyNotWhatWasAskedForIsNamed) {
    // 115 bytes in all. The message quotes the first 48 of them: 16 for the first line with its
    // line break, 19 for the three opening tags and 13 for "403 Forbidden".
    const std::string page =
        "<!DOCTYPE html>\n<html><head><title>403 Forbidden</title></head><body>Access denied "
        "by the edge proxy</body></html>\n";
    const fs::path binary = *s_dir / "binary";
    // The length is given because the first byte is zero. Built from the bare literal, the string
    // would end there and be empty. The escape byte and "[31m" form a terminal colour code, which
    // must not reach a log unescaped.
    write_file(binary, std::string("\x00\x01\xff\x1b[31m", 8));
    const fs::path gzip = package_path();
    const fs::path zstd = *s_dir / "piece.zst";
    // The four bytes that open a zstd frame, followed by text. The piece is accepted on its
    // beginning alone, which shows that the fetch does not unpack the frame.
    write_file(zstd, "\x28\xb5\x2f\xfd rest of the frame");
    const std::string not_package = "The download is not an update package (a gzip-compressed tar)";
    const std::string not_index = "The download is not a bundle index (a JSON object)";
    const std::string not_piece = "The download is not a piece of the small update (a zstd frame)";
    struct Case {
        const char* name;
        DownloadKind kind;
        Json route;
        std::string expected;  // empty: taken
    };
    // Control bytes, bytes above ASCII, quotes and backslashes are written as \x and two digits,
    // in the content type as well as in the quoted body, so the service cannot break out of the
    // message's own quotes. The count is of the raw bytes: the eight bytes of the binary file are
    // reported as 8 although their escaped form is longer. An index may have white space before
    // its opening brace. The dots inside these messages are literal, since this test compares
    // whole strings.
    const Case cases[] = {
        {"an HTML page",
         DownloadKind::Package,
         {{"body", page}, {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}},
         not_package + ": the service sent 115 bytes of text/html; charset=utf-8, beginning "
                       "\"<!DOCTYPE html>\\x0a<html><head><title>403 Forbidden...\""},
        {"a 403 text with status 200",
         DownloadKind::Package,
         {{"body", "403 Forbidden"}, {"headers", {{"Content-Type", "text/plain"}}}},
         not_package + ": the service sent 13 bytes of text/plain, beginning \"403 Forbidden\""},
        {"an empty body",
         DownloadKind::Package,
         {{"body", ""}},
         not_package + ": the service sent an empty body without a content type"},
        {"bytes that are not gzip",
         DownloadKind::Package,
         {{"bodyFile", binary.string()}, {"headers", {{"Content-Type", "application/gzip\"\\x"}}}},
         not_package + ": the service sent 8 bytes of application/gzip\\x22\\x5cx, beginning "
                       "\"\\x00\\x01\\xff\\x1b[31m\""},
        {"an index that is a page",
         DownloadKind::Index,
         {{"body", page}, {"headers", {{"Content-Type", "text/html"}}}},
         not_index + ": the service sent 115 bytes of text/html, beginning "
                     "\"<!DOCTYPE html>\\x0a<html><head><title>403 Forbidden...\""},
        {"an index",
         DownloadKind::Index,
         {{"body", "\n {\"version\": \"1.6.0\"}"},
          {"headers", {{"Content-Type", "application/json"}}}},
         ""},
        {"a piece that is a text",
         DownloadKind::Piece,
         {{"body", "Not Found"}, {"headers", {{"Content-Type", "text/plain"}}}},
         not_piece + ": the service sent 9 bytes of text/plain, beginning \"Not Found\""},
        {"a piece", DownloadKind::Piece, {{"bodyFile", zstd.string()}}, ""},
        {"a package", DownloadKind::Package, {{"bodyFile", gzip.string()}}, ""},
    };
    Updater client = updater({url("/m")});
    UpdateInfo info;
    info.version = "1.6.0";
    info.signature = *s_signature;
    info.pubkey = s_key->pubkey_setting();
    info.download_url = url("/pkg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_routes({{"/pkg", c.route}});
        // The limit of 1 << 20 is 1048576 bytes, well above the small bodies used here, so a
        // refusal comes from the kind of content and not from its size.
        auto fetched = client.fetch(url("/pkg"), 1 << 20, c.kind);
        EXPECT_EQ(fetched ? std::string() : fetched.error().message, c.expected);
        // Updater::download takes packages, so the index and piece cases end with the fetch. The
        // accepted package is left out as well, since other tests cover a download that succeeds.
        if (c.kind == DownloadKind::Package && !c.expected.empty()) {
            // The package's own download says the same, where a signature error came before,
            // and removes what it stored, for the next one to start afresh.
            Downloaded downloaded = download_package(client, info);
            ASSERT_FALSE(downloaded.result);
            EXPECT_EQ(downloaded.message(), c.expected);
            EXPECT_EQ(downloaded.names, std::vector<std::string>{});
        }
    }
}

// The package's size that a manifest may state: read from the entry that is taken (or the top
// level without `platforms`), refused when it is not a whole number of bytes, and absent as
// before when it is not there.
TEST_F(UpdateServiceTest, TheManifestStatesThePackageSize) {
    // JSON text left open right after "size":, so each case adds a value and the closing brace. An
    // error is then reported at top.size() plus the length of that value: 2 for -1, 3 for 1.5, 8
    // for "300002" with its quotes.
    const std::string top =
        R"({"version":"1.6.0","url":")" + url("/pkg") + R"(","signature":"c2ln","size":)";
    // A discarded Json value marks an entry without the size key. Null could not serve as that
    // mark, because a size of null is something a manifest can really contain.
    auto entry_with = [](Json size) {
        Json entry{{"url", url("/pkg")}, {"signature", "c2ln"}};
        if (!size.is_discarded()) {
            entry["size"] = std::move(size);
        }
        return entry;
    };
    auto multi = [](Json platforms) {
        return Json{{"version", "1.6.0"}, {"platforms", std::move(platforms)}}.dump();
    };
    const Json none = Json(Json::value_t::discarded);
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // the size read, "none", or the error
    };
    // An entry's size counts and the one beside platforms is ignored, so a stray 5 at the top
    // level gives "none". With two matching entries, the size comes from the same one as the URL,
    // here 300002 and not 7. The number 18446744073709551616 is 2 to the power of 64, one more
    // than a 64-bit unsigned integer holds, and must be refused rather than wrapped to 0. The
    // repeated key is reported where its second name closes, at column 63.
    const Case cases[] = {
        {"top level", top + "300002}", "300002"},
        {"in the platform entry", multi({{"linux-x86_64", entry_with(300002)}}), "300002"},
        {"in the entry taken, not another",
         multi({{"linux-x86_64", entry_with(7)}, {"linux-x86_64-app", entry_with(300002)}}),
         "300002"},
        {"not stated", manifest().dump(), "none"},
        {"null", top + "null}", "none"},
        {"top level beside platforms",
         Json{
             {"version", "1.6.0"}, {"size", 5}, {"platforms", {{"linux-x86_64", entry_with(none)}}}}
             .dump(),
         "none"},
        {"a string", top + "\"300002\"}",
         "invalid type: string, expected a number of bytes at line 1 column " +
             std::to_string(top.size() + 8)},
        {"negative", top + "-1}",
         "invalid value for `size`: not a whole number of bytes at line 1 column " +
             std::to_string(top.size() + 2)},
        {"a fraction", top + "1.5}",
         "invalid value for `size`: not a whole number of bytes at line 1 column " +
             std::to_string(top.size() + 3)},
        {"beyond 64 bits", top + "18446744073709551616}",
         "invalid value for `size`: not a whole number of bytes at line 1 column " +
             std::to_string(top.size() + 20)},
        {"given twice in an entry",
         R"({"version":"1.6.0","platforms":{"linux-x86_64":{"size":1,"size":2,"url":")" +
             url("/pkg") + R"(","signature":"c2ln"}}})",
         "duplicate field `size` at line 1 column 63"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_routes({{"/m", {{"body", c.body}}}});
        auto checked = updater({url("/m")}).check();
        std::string result;
        if (!checked) {
            result = checked.error().message;
        } else if (!checked->offer) {
            // No case expects this text, so a check that offers nothing fails the case and is not
            // mistaken for an offer without a size.
            result = "no offer";
        } else {
            const auto& size = checked->offer->package_size;
            result = size ? std::to_string(*size) : "none";
        }
        EXPECT_EQ(result, c.expected);
    }
}

// A body far off the size the manifest states is not the package: a cut-off file that still
// begins as gzip does, or one with more after it, is named for what came before any signature
// is checked. Within the size, a body a little short goes on to the signature check.
TEST_F(UpdateServiceTest, ADownloadFarOffTheStatedSizeIsNamed) {
    const std::string package = read_file(package_path());
    const std::uint64_t size = package.size();
    const fs::path cut = *s_dir / "cut.tar.gz";
    // One byte under half the size is the longest cut that is sure to be refused by size. For a
    // package of 1000 bytes this is 499, while the next file, at four fifths, has 800 and passes
    // on to the signature check.
    write_file(cut, package.substr(0, size / 2 - 1));
    const fs::path short_of = *s_dir / "short.tar.gz";
    write_file(short_of, package.substr(0, size * 4 / 5));
    const fs::path longer = *s_dir / "longer.tar.gz";
    // Eight bytes more than stated. There is no such leeway upwards: a body can fall somewhat
    // short and still reach the signature check, but this small excess is already refused.
    write_file(longer, package + "trailing");
    // The start of the message up to where the received size follows. The number is the size the
    // manifest states, not that of the body.
    auto not_of = [](std::uint64_t stated) {
        return "The download is not the update package of " + std::to_string(stated) +
               " bytes that the manifest states: the service sent ";
    };
    struct Case {
        const char* name;
        fs::path body;
        std::uint64_t stated;
        std::string expected;  // empty: downloaded and verified
    };
    // The last refusal uses the untouched, correctly signed package and changes the manifest
    // instead. With 1000 bytes and 2001 stated, the body is just under half, so the stated size
    // alone decides and the signature is not reached.
    const Case cases[] = {
        {"the package", package_path(), size, ""},
        {"cut off under half", cut, size,
         not_of(size) + std::to_string(size / 2 - 1) + " bytes of application/gzip..."},
        {"more than stated", longer, size,
         not_of(size) + std::to_string(size + 8) + " bytes of application/gzip..."},
        {"cut off above half", short_of, size, "The signature verification failed"},
        {"the package, stated more than twice over", package_path(), 2 * size + 1,
         not_of(2 * size + 1) + std::to_string(size) + " bytes of application/gzip..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json stated = manifest();
        // The size travels through the manifest and the offer into the download, so the case
        // covers the whole way and not just the comparison at its end.
        stated["size"] = c.stated;
        set_routes({{"/m", route_json(stated)},
                    {"/pkg",
                     {{"bodyFile", c.body.string()},
                      {"headers", {{"Content-Type", "application/gzip"}}}}}});
        Updater client = updater({url("/m")});
        auto checked = client.check();
        ASSERT_TRUE(checked && checked->offer) << outcome(checked);
        EXPECT_EQ(checked->offer->package_size, c.stated);
        Downloaded downloaded = download_package(client, *checked->offer);
        const std::string result = downloaded.message();
        // The prefix form leaves out the quoted first bytes of the body, which depend on how the
        // package was compressed.
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(result.starts_with(c.expected.substr(0, c.expected.size() - 3))) << result;
        } else {
            EXPECT_EQ(result, c.expected);
        }
        if (c.expected.empty()) {
            EXPECT_EQ(downloaded.file, package);
        } else {
            // Refused before its signature, and removed with its resume record.
            EXPECT_EQ(downloaded.names, std::vector<std::string>{});
        }
    }
}

TEST_F(UpdateServiceTest, EveryHopIsHttpsAndTheManifestHasItsOwnLimit) {
    // A package larger than the manifest's limit, signed, for the download that must still work.
    std::string big = "\x1f\x8b" + std::string(MAX_MANIFEST_BYTES + 4096, 'p');
    write_file(*s_dir / "big.tar.gz", big);
    const std::string big_signature = s_key->sign(*s_dir / "big.tar.gz", "version:1.6.0");
    Json big_manifest = manifest();
    big_manifest["url"] = url("/big");
    big_manifest["signature"] = big_signature;
    Json clear_package = manifest();
    clear_package["url"] = plain_url("/pkg");
    // The notes alone fill the limit, so the field names and the other values push the body over
    // it.
    Json padded = manifest();
    padded["notes"] = std::string(MAX_MANIFEST_BYTES, 'n');
    const Json to_plain = {{"status", 302}, {"headers", {{"Location", plain_url("/m")}}}};

    struct Case {
        const char* name;
        Json routes;
        std::string expected;
    };
    // A check stops at an http address whether it comes from a redirect or from the manifest's
    // package URL, but with different messages: the first is a failed request, the second a
    // refused offer. The last case shows that the limit applies to the manifest's body and not to
    // the package it names, which a check does not fetch.
    const Case cases[] = {
        {"manifest redirected to http",
         {{"/m", to_plain}},
         "error sending request for url (" + url("/m") +
             "): only https is allowed, and the request led to " + plain_url("/m")},
        {"package URL in clear text",
         {{"/m", route_json(clear_package)}},
         "The update package URL `" + plain_url("/pkg") +
             "` must use a secure protocol like `https`."},
        {"manifest over its limit",
         {{"/m", route_json(padded)}},
         "The response body is larger than the limit of 1048576 bytes"},
        {"package over the manifest's limit",
         {{"/m", route_json(big_manifest)}},
         "update 1.6.0 " + url("/big")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_routes(c.routes);
        std::string result = outcome(updater({url("/m")}).check());
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(result.starts_with(c.expected.substr(0, c.expected.size() - 3))) << result;
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
    // The clear-text service was never asked.
    for (const auto& request : requests()) {
        // The host header includes the port, so it tells which of the two local services a request
        // was meant for.
        EXPECT_NE(request["headers"]["host"], "localhost:" + std::to_string(s_plain_port));
    }

    // Downloads: a package larger than a manifest may be comes whole; one that is redirected to
    // http, or named by an http URL, is not fetched.
    set_routes({{"/big", {{"bodyFile", (*s_dir / "big.tar.gz").string()}}},
                {"/moved", {{"status", 301}, {"headers", {{"Location", plain_url("/big")}}}}}});
    Updater client = updater({url("/m")});
    // Filled in by hand, because a check would already refuse a package URL with http. This way
    // the download has to enforce the rule itself.
    UpdateInfo info;
    info.version = "1.6.0";
    info.signature = big_signature;
    info.pubkey = s_key->pubkey_setting();
    info.download_url = url("/big");
    Downloaded downloaded = download_package(client, info);
    ASSERT_TRUE(downloaded.result) << downloaded.message();
    EXPECT_EQ(downloaded.result->size, big.size());
    EXPECT_EQ(downloaded.file, big);
    // The message names the address asked for and the one it led to. For /moved these differ; for
    // the plain URL they are the same, since the very first hop is already refused.
    for (const std::string& address : {url("/moved"), plain_url("/big")}) {
        SCOPED_TRACE(address);
        info.download_url = address;
        downloaded = download_package(client, info);
        ASSERT_FALSE(downloaded.result);
        EXPECT_EQ(downloaded.message(), "error sending request for url (" + address +
                                            "): only https is allowed, and the request led to " +
                                            plain_url("/big"));
    }
    for (const auto& request : requests()) {
        EXPECT_NE(request["headers"]["host"], "localhost:" + std::to_string(s_plain_port));
    }
}

TEST_F(UpdateServiceTest, CertificateAndHostNameAreChecked) {
    // The route would answer with a successful 204. Were either connection accepted by mistake,
    // the check would succeed and the assertions below would fail.
    set_routes({{"/m", {{"status", 204}}}});
    // On a port that no trusting request of this process asked: where the TLS backend keeps
    // sessions for the whole process and cannot be told not to resume one (glib-networking
    // before 2.80), a resumed session would skip the certificate check.
    UpdaterSettings untrusted =
        settings({"https://localhost:" + std::to_string(s_second_port) + "/m"});
    // Without the CA file the test's own CA is unknown, so the issuer is the one thing wrong with
    // the certificate on this port.
    untrusted.http.ca_file.clear();
    auto checked = Updater::create(untrusted).value().check();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().message.starts_with("error sending request")) << outcome(checked);
    EXPECT_TRUE(checked.error().message.ends_with("its issuer is not a trusted CA"))
        << outcome(checked);

    // The same service addressed by number and with the CA trusted. The certificate covers the
    // name localhost but not this address, so the failure is about the host and not about the
    // issuer.
    std::string by_address = "https://127.0.0.1:" + std::to_string(s_port) + "/m";
    checked = updater({by_address}).check();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().message.starts_with("error sending request")) << outcome(checked);
    EXPECT_TRUE(checked.error().message.ends_with("it is not for this host name"))
        << outcome(checked);
    // Both connections must fail in the TLS handshake, before any request line or header is sent.
    EXPECT_TRUE(requests().empty());
}

// The body is handed on byte for byte as the service sends it: no encoding is asked for, and
// one the service declares anyway is not undone (a package signed as .tar.gz stays that).
TEST_F(UpdateServiceTest, TheBodyComesAsTheServiceSendsIt) {
    // The file is gzip data and the header says so. A client that undid the encoding would hand on
    // the bare tar, and the signature, made over the compressed bytes, would no longer match.
    set_routes({{"/pkg",
                 {{"bodyFile", package_path().string()},
                  {"headers", {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}}}}});
    // Uses the HTTP client on its own, without an Updater, so that the raw headers and chunks can
    // be seen.
    HttpSettings http;
    http.ca_file = (*s_dir / "ca.pem").string();
    std::string body;
    int heads = 0;
    auto head = HttpClient(http).get(
        url("/pkg"), {{"X-Probe", "1"}},
        [&](const HttpResponseHead& response) {
            ++heads;
            // The head must be reported before the first chunk of the body, so that a caller can
            // judge the status and length before taking in data.
            EXPECT_TRUE(body.empty());
            EXPECT_EQ(response.status, 200);
            return true;
        },
        [&](std::span<const std::uint8_t> chunk) { body.append(chunk.begin(), chunk.end()); });
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(body, read_file(package_path()));
    // The service sends the name as Content-Encoding, so this also shows that the lookup ignores
    // case, as HTTP header names require.
    EXPECT_EQ(head->header("content-encoding"), "gzip");
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["x-probe"], "1");
    EXPECT_FALSE(seen[0]["headers"].contains("accept-encoding")) << seen[0].dump();
}

// A listening socket that is never accepted from: the connection is made, but no TLS handshake
// ever completes.
class SilentListener {
public:
    // The port in the zeroed address is 0, which lets the kernel choose a free one. The kernel
    // also completes the TCP connection for a listening socket by itself, so a client gets
    // connected although accept is never called, and then waits for a handshake that does not
    // come.
    SilentListener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The conditions run in order and stop at the first failure, so bind is not tried on an
        // invalid descriptor. The final getsockname overwrites the address with the port that was
        // chosen.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            // The ASSERT macros return a value from the function and cannot be used in a
            // constructor. The failure is recorded here instead, and the port stays 0.
            ADD_FAILURE() << "no listening socket";
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // The destructor closes the descriptor. A copy would close the same number a second time,
    // possibly after it has been given to another file.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/m"; }
    // Whether a connection waits to be accepted, within the deadline.
    bool wait_for_connection(std::chrono::milliseconds deadline) const {
        // poll reports a listening socket as readable when a connection is waiting. It returns 0
        // when the time runs out and -1 on an error, and both count as no connection.
        pollfd watched{m_fd, POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(deadline.count())) == 1;
    }

private:
    int m_fd;
    std::uint16_t m_port = 0;
};

// A service that takes the connection and never answers is left at the connect time, or at
// once when the transfer is stopped, not after a minute or never.
TEST(HttpClientTest, ASilentServiceIsLeftAtTheConnectTimeOrOnAStop) {
    SilentListener listener;
    struct Case {
        const char* name;
        std::chrono::seconds connect_timeout;
        bool stop;
        std::string expected;
    };
    const Case cases[] = {
        {"connect time", std::chrono::seconds(1), false,
         "error sending request for url (" + listener.url() +
             "): Connection timed out after 1 second"},
        {"stop while connecting", std::chrono::seconds(120), true, "the transfer was stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A stop that has been requested cannot be taken back, so each case needs its own source.
        std::stop_source stop;
        HttpSettings http;
        http.connect_timeout = c.connect_timeout;
        http.stop = stop.get_token();
        // Declared before the thread that writes to it. Locals are destroyed in reverse order, so
        // on an early return the jthread is joined first, while the result, the settings and the
        // stop source still exist.
        std::expected<HttpResponseHead, Error> result = std::unexpected(Error("not run"));
        const auto start = std::chrono::steady_clock::now();
        // The transfer blocks until it fails, so it runs on a thread of its own and leaves the
        // test free to request the stop meanwhile.
        std::jthread transfer([&] { result = HttpClient(http).get(listener.url(), {}, {}, {}); });
        if (c.stop) {
            ASSERT_TRUE(listener.wait_for_connection(std::chrono::seconds(60)));
            stop.request_stop();
        }
        // The result is written by the other thread without a lock. Joining first is what makes
        // reading it below well defined.
        transfer.join();
        // Well before the two minutes of connect time that the stopped case allows.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.expected);
    }
}

// Updater::create judges the settings alone, so no service is needed and the host names in the
// table are not contacted by this test.
TEST(UpdaterCreateTest, EndpointsAndBundlePath) {
    struct Case {
        std::vector<std::string> endpoints;
        std::string executable;
        std::string expected;  // the error message; empty when the updater is made (the
                               // bundle path rule is bundle_path_test's)
    };
    // One insecure endpoint is enough for a refusal, even after a good one, as the https and ftp
    // pair shows. The two relative executable paths fail because they give no folder that could be
    // replaced: "Contents/MacOS/qel-ai" looks like a macOS bundle but has no .app folder above it.
    const Case cases[] = {
        {{}, "/opt/qel-ai/qel-ai-desktop", "Updater does not have any endpoints set."},
        {{"http://qel.ai/u"},
         "/opt/qel-ai/qel-ai-desktop",
         "The configured updater endpoint must use a secure protocol like `https`."},
        {{"https://qel.ai/u", "ftp://qel.ai/u"},
         "/opt/qel-ai/qel-ai-desktop",
         "The configured updater endpoint must use a secure protocol like `https`."},
        {{"https://qel.ai/u"}, "/opt/qel-ai/qel-ai-desktop", ""},
        {{"https://qel.ai/u"}, "/Applications/QEL AI.app/Contents/MacOS/qel-ai", ""},
        {{"https://qel.ai/u"},
         "Contents/MacOS/qel-ai",
         "Failed to determine updater package extract path."},
        {{"https://qel.ai/u"}, "qel-ai", "Failed to determine updater package extract path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        UpdaterSettings settings;
        settings.endpoints = c.endpoints;
        settings.executable_path = c.executable;
        auto made = Updater::create(settings);
        // error() may be read only when no updater was made, so success is turned into an empty
        // string first and compared with the table's empty text.
        EXPECT_EQ(made ? std::string() : made.error().message, c.expected);
    }
}

}  // namespace
}  // namespace qel::update
