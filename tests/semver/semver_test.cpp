/*
 * Runs tables of version texts through parsing, ordering, prefix stripping and the update
 * decision. Texts that should be valid become values through must_parse, and the comparison
 * functions are then checked on those values. Two orders are kept apart: precedence, which ignores
 * build metadata, and the order with build, which uses it to break ties. Equality and the update
 * decision follow the second one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semver/version.h"

namespace qel::semver {
namespace {

// Records a failure and hands back a default version, so the caller's remaining cases still run.
// ASSERT could not be used here, as it needs a function that returns void.
Version must_parse(std::string_view text) {
    auto version = Version::parse(text);
    EXPECT_TRUE(version) << text;
    return version.value_or(Version{});
}

TEST(SemverTest, ValidVersionsParseAndRenderCanonically) {
    struct Case {
        std::string text;
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre, build;
    };
    // The limits sit near the end: 18446744073709551615 is the largest 64-bit value, while a
    // numeric pre-release identifier may be longer because it is kept as text. Leading zeros are
    // fine in build metadata ("001") and in an identifier that also has letters ("0A").
    const Case cases[] = {
        {"0.0.0", 0, 0, 0, {}, {}},
        {"1.5.12", 1, 5, 12, {}, {}},
        {"1.6.0-rc.1+b7", 1, 6, 0, {"rc", "1"}, {"b7"}},
        {"1.0.0-alpha-beta.0.x-y", 1, 0, 0, {"alpha-beta", "0", "x-y"}, {}},
        {"1.0.0+001.sha-5114f85", 1, 0, 0, {}, {"001", "sha-5114f85"}},
        {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
        {"1.0.0--", 1, 0, 0, {"-"}, {}},
        {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788",
         1,
         2,
         3,
         {"---RC-SNAPSHOT", "12", "9", "1--", "12"},
         {"788"}},
        {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
        {"1.0.0-99999999999999999999999", 1, 0, 0, {"99999999999999999999999"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = Version::parse(c.text);
        ASSERT_TRUE(version);
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->minor, c.minor);
        EXPECT_EQ(version->patch, c.patch);
        EXPECT_EQ(version->pre, c.pre);
        EXPECT_EQ(version->build, c.build);
        // The text must come back unchanged, so nothing is lost or normalised between parsing and
        // writing.
        EXPECT_EQ(version->to_string(), c.text);
    }
}

TEST(SemverTest, InvalidVersionsAreRejectedWithAReason) {
    // Near misses of the valid table: a major number one above the 64-bit limit, a purely numeric
    // pre-release identifier with a leading zero ("01"), and empty identifiers, as in "a..b" or
    // before the plus in "1.2.3-+".
    const char* cases[] = {
        "",           "1",
        "1.2",        "1.2.3.4",
        "v1.2.3",     " 1.2.3",
        "1.2.3 ",     "01.2.3",
        "1.02.3",     "1.2.03",
        "1.2.3-",     "1.2.3+",
        "1.2.3-a..b", "1.2.3+a..b",
        "1.2.3-01",   "1.2.3-a.01",
        "1.2.3-a_b",  "1.2.3+a/b",
        "1.2.3+-é",   "-1.2.3",
        "1.-2.3",     "+1.2.3",
        "1.2.3-+",    "..",
        "1.2.x",      "18446744073709551616.0.0",
        "1..3",       "1.2.3-\x01",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Version::parse(text));
        // Both ways of parsing must refuse the same texts; only this one gives a reason.
        auto result = Version::parse_or_error(text);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message.empty());
    }
}

TEST(SemverTest, PrecedenceChainOfTheStandard) {
    // Must stay in ascending order, since positions serve as the expected result. Numeric
    // identifiers compare as numbers (beta.2 before beta.11) and rank below those with letters; a
    // release ranks above its own pre-releases.
    const char* chain[] = {
        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
        "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0-0",
        "2.0.0",        "10.0.0",
    };
    const std::size_t n = std::size(chain);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
            // Comparing the indices gives the expected answer for each pair, in both directions
            // and for a version against itself.
            EXPECT_EQ(compare_precedence(must_parse(chain[i]), must_parse(chain[j])), i <=> j);
        }
    }
}

TEST(SemverTest, BuildMetadataIgnoredByPrecedenceButBreaksTies) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering precedence, with_build;
    };
    using std::strong_ordering;
    // Build identifiers follow similar rules: 2 is below 10, a number is below a word, and the
    // longer list wins when the rest is equal. "01" and "1" have the same value but still get an
    // order, so differing texts never tie.
    const Case cases[] = {
        {"1.0.0+b7", "1.0.0", strong_ordering::equal, strong_ordering::greater},
        {"1.0.0+b7", "1.0.0+b8", strong_ordering::equal, strong_ordering::less},
        {"1.0.0+2", "1.0.0+10", strong_ordering::equal, strong_ordering::less},
        {"1.0.0+10", "1.0.0+a", strong_ordering::equal, strong_ordering::less},
        {"1.0.0+b.1", "1.0.0+b", strong_ordering::equal, strong_ordering::greater},
        {"1.0.0+01", "1.0.0+1", strong_ordering::equal, strong_ordering::less},
        {"1.0.0+b7", "1.0.0+b7", strong_ordering::equal, strong_ordering::equal},
        {"1.0.0-rc.1+zzz", "1.0.0+aaa", strong_ordering::less, strong_ordering::less},
        {"1.0.1+a", "1.0.0+z", strong_ordering::greater, strong_ordering::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Version a = must_parse(c.a), b = must_parse(c.b);
        EXPECT_EQ(compare_precedence(a, b), c.precedence);
        EXPECT_EQ(compare_with_build(a, b), c.with_build);
        // Comparing 0 with an ordering reverses it, so swapping the arguments must turn less into
        // greater and leave equal as it is.
        EXPECT_EQ(compare_with_build(b, a), 0 <=> compare_with_build(a, b));
        EXPECT_EQ(a == b, c.with_build == 0);
    }
}

TEST(SemverTest, LeadingVsAreStrippedAndNothingElse) {
    // Only lower-case v at the front goes, however often it occurs. The result is not checked as a
    // version: "v" simply becomes empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"v1.6.0", "1.6.0"},
        {"vv1.6.0", "1.6.0"},
        {"1.6.0", "1.6.0"},
        {"V1.6.0", "V1.6.0"},
        {"v", ""},
        {"", ""},
        {"1.6.0-v", "1.6.0-v"},
    };
    for (const auto& [text, stripped] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(without_leading_v(text), stripped);
    }
}

TEST(SemverTest, UpdateOffersOnlyNewerVersions) {
    struct Case {
        const char* offered;
        const char* current;
        bool newer;
    };
    // Build metadata counts here: b8 is offered over b7, but plain 1.5.12 is not offered over
    // 1.5.12+b7, since having a build ranks higher.
    const Case cases[] = {
        {"1.6.0", "1.5.12", true},        {"1.5.12", "1.5.12", false},
        {"1.5.11", "1.5.12", false},      {"1.6.0-beta.1", "1.5.12", true},
        {"1.6.0-beta.1", "1.6.0", false}, {"1.5.12+b8", "1.5.12+b7", true},
        {"1.5.12", "1.5.12+b7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.offered) + " over " + c.current);
        EXPECT_EQ(is_newer(must_parse(c.offered), must_parse(c.current)), c.newer);
    }
}

}  // namespace
}  // namespace qel::semver
