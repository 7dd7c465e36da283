// The release tool's readers and writers that need no process or network: the version
// marker reader and the manifest update, read back with the client's reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "release/client_view.h"
#include "release/release_manifest.h"
#include "swap/version_marker_reader.h"

namespace qel::release {
namespace {

// The view carries its own length, so zero bytes inside a text are copied along with the rest; the
// marker readers need them, as a zero byte ends a marker.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// An empty `version` in a case selects the failure branch, and `failure` is then the piece of text
// that the error must contain. Repeating the same marker is accepted, while two differing versions
// are an error.
TEST(VersionMarker, ReadsTheOneVersionOrSaysWhatIsWrong) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string bytes;
        std::string version;  // expected, or empty for a failure
        std::string failure;  // a piece of the failure's message
    };
    // Puts 300 characters without a zero byte behind a stray prefix. The reader has to give up on
    // that prefix and still find the marker after it, instead of taking everything up to the next
    // zero byte as one version.
    const std::string far(300, 'x');
    // The `s` suffix keeps the zero bytes; built from a plain literal, a string would stop at the
    // first one. "\x7f" stands in a literal of its own because a hex escape takes every hex digit
    // that follows, and the E of "ELF" is one.
    const Case cases[] = {
        {"one marker among other bytes",
         "\x7f"
         "ELF\0junk QEL-AI-VERSION:1.6.0\0more"s,
         "1.6.0", ""},
        {"pre-release and build", "QEL-AI-VERSION:2.0.0-rc.1+b7\0"s, "2.0.0-rc.1+b7", ""},
        {"the same marker twice", "QEL-AI-VERSION:1.6.0\0 QEL-AI-VERSION:1.6.0\0"s, "1.6.0", ""},
        {"a stray prefix without an end", "QEL-AI-VERSION:" + far + "QEL-AI-VERSION:1.6.0\0"s,
         "1.6.0", ""},
        {"none",
         "\x7f"
         "ELF just code\0"s,
         "", "no version marker"},
        {"the prefix at the very end", "code QEL-AI-VERSION:"s, "", "no version marker"},
        {"two versions", "QEL-AI-VERSION:1.6.0\0QEL-AI-VERSION:1.5.12\0"s, "",
         "two version markers"},
        {"not a version", "QEL-AI-VERSION:v1.6\0"s, "", "not a version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = bytes_of(c.bytes);
        auto version = update::read_version_marker(bytes);
        if (c.version.empty()) {
            // Checked with ASSERT, because calling error() on a result that holds a value is
            // undefined behaviour.
            ASSERT_FALSE(version);
            EXPECT_NE(version.error().message.find(c.failure), std::string::npos)
                << version.error().message;
        } else {
            ASSERT_TRUE(version) << version.error().message;
            EXPECT_EQ(version->to_string(), c.version);
        }
    }
}

// The reader has three outcomes: an error, a success holding nothing, and a success holding an
// identity. A binary without the marker is the second one, unlike a missing version marker, which
// is an error.
TEST(IdentityMarker, ReadsTheIdentityOrSaysWhatIsWrong) {
    using namespace std::string_literals;
    // A complete marker: the prefix, three fields separated by tabs, and the closing zero byte,
    // which the `s` suffix keeps. Because the end is included, `one + one` makes two whole markers
    // rather than one long one.
    const std::string one =
        "QEL-AI-IDENTITY:identifier=com.example.studio\tendpoint=https://e.example/u\tpubkey=UldR\0"s;
    struct Case {
        std::string name;
        std::string bytes;
        std::string identifier;  // expected; empty: none found, or a failure when set below
        std::string failure;
    };
    // The first case also holds a bare prefix closed at once by a zero byte. That one is passed
    // over, whereas a marker with some fields but no pubkey is an error.
    const Case cases[] = {
        {"one marker among other bytes",
         "\x7f"
         "ELF\0QEL-AI-IDENTITY:\0code "s +
             one + "more",
         "com.example.studio", ""},
        {"the same marker twice", one + one, "com.example.studio", ""},
        {"none, as in a build older than the marker",
         "\x7f"
         "ELF code\0"s,
         "", ""},
        {"a field missing", "QEL-AI-IDENTITY:identifier=a.b\tendpoint=https://e.example/u\0"s, "",
         "lacks"},
        {"two identities",
         one + "QEL-AI-IDENTITY:identifier=a.b\tendpoint=https://e.example/u\tpubkey=UldR\0"s, "",
         "two different identity markers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = bytes_of(c.bytes);
        auto identity = update::read_identity_marker(bytes);
        // `failure` is tested first because the error cases leave `identifier` empty as well; with
        // the order swapped they would be taken for the case that finds nothing.
        if (!c.failure.empty()) {
            ASSERT_FALSE(identity);
            EXPECT_NE(identity.error().message.find(c.failure), std::string::npos)
                << identity.error().message;
        } else if (c.identifier.empty()) {
            ASSERT_TRUE(identity) << identity.error().message;
            EXPECT_FALSE(*identity);
        } else {
            // Both levels are checked before the double dereference below: the call succeeded, and
            // it found an identity.
            ASSERT_TRUE(identity && *identity);
            EXPECT_EQ((*identity)->identifier, c.identifier);
            // The endpoint and the key are fixed texts here, since each case that yields an
            // identity takes it from `one`.
            EXPECT_EQ((*identity)->endpoint, "https://e.example/u");
            EXPECT_EQ((*identity)->pubkey, "UldR");
        }
    }
}

// A signature file's shape with a trusted comment; the manifest writer does not check the
// signature itself, only what it names.
std::string minisig(std::string_view comment) {
    // Gives four lines of which only the third depends on the argument, so a test chooses the
    // version that a signature names, as in minisig("version:1.5.12").
    return "untrusted comment: signature from minisign secret key\nRUQ=\ntrusted comment: " +
           std::string(comment) + "\nAAAA\n";
}

// A release that update_manifest accepts, from which each test changes its own copy. `version` and
// the version named in `minisig_text` have to agree, so a test that moves to 1.6.1 must set both.
// Designated initialisers must keep the order in which the struct declares its fields.
ManifestRelease release_1_6_0() {
    return {.version = *semver::Version::parse("1.6.0"),
            .notes = "Faster rigging",
            .pub_date = "2024-05-01T12:00:00Z",
            .platform_key = "linux-x86_64",
            .url = "https://example.com/releases/qel-ai-1.6.0-linux-x64.tar.gz",
            .minisig_text = minisig("version:1.6.0"),
            .package_size = std::nullopt,
            .index = std::nullopt,
            .rollout = {}};
}

TEST(ReleaseManifest, UpdateSetsThisPlatformAndKeepsTheOthers) {
    // Two platforms at 1.5.12. The release is for linux-x86_64, so that entry has to be replaced
    // while the darwin one keeps its URL and signature.
    const std::string existing = R"({
      "version": "1.5.12", "notes": "old notes", "pub_date": "2024-01-01T00:00:00Z",
      "platforms": {
        "darwin-x86_64": {"url": "https://example.com/mac.tar.gz", "signature": "c2ln"},
        "linux-x86_64": {"url": "https://example.com/old.tar.gz", "signature": "b2xk"}
      }
    })";
    auto release = release_1_6_0();
    // With no notes given, the field has to vanish from the result; otherwise the text for 1.5.12
    // would be shown under 1.6.0.
    release.notes.reset();
    auto text = update_manifest(existing, release);
    ASSERT_TRUE(text) << text.error().message;
    auto json = nlohmann::json::parse(*text);
    EXPECT_EQ(json["version"], "1.6.0");
    EXPECT_FALSE(json.contains("notes")) << "the old version's notes stay behind";
    EXPECT_EQ(json["pub_date"], "2024-05-01T12:00:00Z");
    EXPECT_EQ(json["platforms"]["darwin-x86_64"]["url"], "https://example.com/mac.tar.gz");
    EXPECT_EQ(json["platforms"]["darwin-x86_64"]["signature"], "c2ln");
    EXPECT_EQ(json["platforms"]["linux-x86_64"]["url"], release.url);
    // The signature field is the base64 of the whole file.
    auto decoded = base64_decode(json["platforms"]["linux-x86_64"]["signature"].get<std::string>());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, release.minisig_text);
}

TEST(ReleaseManifest, TheIndexFieldReachesTheClientAndGoesWithItsVersion) {
    const std::string index_url = "https://example.com/releases/index/1.6.0.json";
    auto release = release_1_6_0();
    release.index = ManifestIndex{.url = index_url, .minisig_text = minisig("version:1.6.0")};
    auto with_index = update_manifest(std::nullopt, release);
    ASSERT_TRUE(with_index) << with_index.error().message;
    // The client is taken to run 1.5.12, which makes 1.6.0 an update and so yields an offer to
    // look into.
    auto offer = read_offer(*with_index, *semver::Version::parse("1.5.12"));
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->index_url, index_url);
    // The fallback turns a missing signature into an empty text, which differs from the expected
    // file and fails the check, instead of dereferencing an empty optional.
    EXPECT_EQ(base64_decode((*offer)->index_signature.value_or("")), release.index->minisig_text);
    EXPECT_EQ((*offer)->index_problem, "");
    EXPECT_EQ((*offer)->url, release.url);

    // Without an index the manifest is what it always was; the next version's entry does not
    // keep the index of the one before, which is signed for another version.
    release.index.reset();
    // The reference is a manifest written from nothing without an index. Updating the one that has
    // an index must give the same text, which shows that neither the index nor its signature is
    // left over, even when the version stays 1.6.0.
    const auto expected = update_manifest(std::nullopt, release);
    ASSERT_TRUE(expected);
    const auto updated = update_manifest(*with_index, release);
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(*updated, *expected);
    auto plain = read_offer(*expected, *semver::Version::parse("1.5.12"));
    ASSERT_TRUE(plain && *plain);
    EXPECT_FALSE((*plain)->index_url);
    // The package's signature is the same with and without an index, so the index fields are an
    // addition that leaves the full download as it was.
    EXPECT_EQ((*plain)->signature, (*offer)->signature);

    // An index that a client would not take is refused.
    release.index = ManifestIndex{.url = "http://example.com/releases/index/1.6.0.json",
                                  .minisig_text = minisig("version:1.6.0")};
    auto plain_http = update_manifest(std::nullopt, release);
    ASSERT_FALSE(plain_http);
    EXPECT_NE(plain_http.error().message.find("the index URL"), std::string::npos);
    // The valid URL is put back first, so that the signature's version is the only thing left to
    // refuse.
    release.index->url = index_url;
    release.index->minisig_text = minisig("version:1.5.12");
    auto stale = update_manifest(std::nullopt, release);
    ASSERT_FALSE(stale);
    EXPECT_NE(stale.error().message.find("the index was signed for version 1.5.12"),
              std::string::npos);
}

// Each case spoils one field of an otherwise acceptable release, so the message found can be tied
// to that field.
TEST(ReleaseManifest, RefusesWhatAClientWouldNotTake) {
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture would not convert to it.
        void (*change)(ManifestRelease&);
        std::string failure;
    };
    const Case cases[] = {
        {"the build's platform name as key",
         [](ManifestRelease& r) { r.platform_key = "linux-x64"; },
         "\"linux-x64\" names the build, not the manifest entry"},
        {"plain http", [](ManifestRelease& r) { r.url = "http://example.com/p.tar.gz"; },
         "must be an absolute https URL"},
        {"signed without a version",
         [](ManifestRelease& r) { r.minisig_text = minisig("timestamp:1\tfile:p.tar.gz"); },
         "with a \"version:\" in its trusted comment"},
        {"signed for another version",
         [](ManifestRelease& r) { r.minisig_text = minisig("version:1.5.12"); },
         "signed for version 1.5.12, not for the announced 1.6.0"},
        {"a date that is not RFC 3339", [](ManifestRelease& r) { r.pub_date = "May 1, 2024"; },
         "pub_date"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, or the changes would add up and an earlier fault could hide
        // the one being tested.
        auto release = release_1_6_0();
        c.change(release);
        auto text = update_manifest(std::nullopt, release);
        ASSERT_FALSE(text);
        EXPECT_NE(text.error().message.find(c.failure), std::string::npos) << text.error().message;
    }
}

// --rollout as the maker writes it: times absolute or from now, each step checked.
TEST(ReleaseManifest, RolloutOptionSteps) {
    // A fixed present time makes the relative steps come out as exact texts.
    const auto now = read_rfc3339("2024-05-01T12:00:00Z").value();
    // Relative times count from `now`, not from the step before: +2d gives May 3 at 12:00,
    // although the step ahead of it is at 18:00 on May 1. Absolute times are turned into UTC, so
    // midnight on May 10 at +02:00 becomes 22:00 on May 9.
    auto steps = parse_rollout_option("1@now,10@+6h,50.5@+2d,100@2024-05-10T00:00:00+02:00", now);
    ASSERT_TRUE(steps) << steps.error().message;
    std::string got;
    for (const RolloutStepText& step : *steps) {
        // std::to_string writes six decimals and the first four characters are kept, so 1 becomes
        // "1.00", 50.5 becomes "50.5" and 100 becomes "100.".
        got += std::to_string(step.percent).substr(0, 4) + "@" + step.at + " ";
    }
    EXPECT_EQ(got,
              "1.00@2024-05-01T12:00:00Z 10.0@2024-05-01T18:00:00Z 50.5@2024-05-03T12:00:00Z "
              "100.@2024-05-09T22:00:00Z ");
    struct Case {
        std::string option, failure;
    };
    // One bad step fails the whole option even when those before it are good, and steps are
    // counted from 1. A trailing comma is not ignored: it makes an empty second step.
    for (const Case& c : std::vector<Case>{{"10", "step 1 \"10\": write <percent>@<time>"},
                                           {"1@now,x@now", "step 2 \"x@now\": the percent"},
                                           {"101@now", "from 0 to 100"},
                                           {"1@now,5@tomorrow", "step 2"},
                                           {"1@+3w", "RFC 3339, now, +<n>h or +<n>d"},
                                           {"1@now,", "step 2 \"\""}}) {
        SCOPED_TRACE(c.option);
        auto parsed = parse_rollout_option(c.option, now);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().message.find(c.failure), std::string::npos)
            << parsed.error().message;
    }
}

// The rollout fields go with their version: written with the release, changed alone by a later
// run, dropped by the next release, and refused in an order the client would not read.
TEST(ReleaseManifest, RolloutFieldsReachTheClientAndGoWithTheirVersion) {
    // Lies between the two steps set below, May 1 and May 3, so 1 percent is in force and 10
    // percent is still to come.
    const auto now = read_rfc3339("2024-05-02T00:00:00Z").value();
    auto release = release_1_6_0();
    release.rollout.schedule =
        std::vector<RolloutStepText>{{1, "2024-05-01T00:00:00Z"}, {10, "2024-05-03T00:00:00Z"}};
    auto text = update_manifest(std::nullopt, release);
    ASSERT_TRUE(text) << text.error().message;
    auto reach = rollout_reach(nlohmann::json::parse(*text), now);
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->percent, 1);
    EXPECT_EQ(reach->next_percent, 10);

    // A change without a schedule touches only the halt; the steps already in the manifest stay.
    auto halted =
        amend_rollout(*text, {.schedule = std::nullopt, .halt = RolloutChange::Halt::Halt});
    ASSERT_TRUE(halted);
    EXPECT_EQ(nlohmann::json::parse(*halted)["halted"], true);
    EXPECT_TRUE(rollout_reach(nlohmann::json::parse(*halted), now)->halted);
    auto resumed =
        amend_rollout(*halted, {.schedule = std::nullopt, .halt = RolloutChange::Halt::Resume});
    ASSERT_TRUE(resumed);
    // Comparing the whole text shows that resuming leaves no trace of the halt and does not
    // disturb the schedule.
    EXPECT_EQ(*resumed, *text);

    // The same release again keeps its schedule; the next one is out to everyone.
    release.rollout = {};
    // An empty rollout means no change when the version is the same, so both steps survive a
    // second run for 1.6.0.
    EXPECT_EQ(nlohmann::json::parse(update_manifest(*halted, release).value())["rollout"].size(),
              2u);
    auto next = release_1_6_0();
    next.version = *semver::Version::parse("1.6.1");
    // The signature has to name 1.6.1 too, or the update would be refused before the rollout
    // fields matter.
    next.minisig_text = minisig("version:1.6.1");
    auto later = nlohmann::json::parse(update_manifest(*halted, next).value());
    EXPECT_FALSE(later.contains("rollout"));
    EXPECT_FALSE(later.contains("halted"));

    // The percentages rise from 10 to 50 but the second time is two days before the first, so the
    // order of the times alone is what gets refused.
    auto backwards = amend_rollout(
        *text, {.schedule = std::vector<RolloutStepText>{{10, "2024-05-03T00:00:00Z"},
                                                         {50, "2024-05-01T00:00:00Z"}},
                .halt = RolloutChange::Halt::Keep});
    ASSERT_FALSE(backwards);
    EXPECT_NE(backwards.error().message.find("step 2 is not later than the step before it"),
              std::string::npos)
        << backwards.error().message;
}

TEST(ReleaseManifest, Base64RoundTrips) {
    // Lengths 0 to 4 reach each remainder modulo 3, and with it each amount of padding: none, two
    // signs and one.
    for (std::string_view text : {"", "a", "ab", "abc", "abcd", "untrusted comment: x\n"}) {
        SCOPED_TRACE(text);
        // A failed decode compares unequal to a string, so the result needs no check of its own
        // before the comparison.
        EXPECT_EQ(base64_decode(base64_encode(text)), std::string(text));
    }
    // Two bytes are 16 bits, which fill three symbols of six bits and leave one place for padding.
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    // Spaces and the colon are outside the base64 alphabet, so signature text that was never
    // encoded is refused rather than decoded to something else.
    EXPECT_FALSE(base64_decode("untrusted comment: x"));
}

}  // namespace
}  // namespace qel::release
