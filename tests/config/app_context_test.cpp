/*
 * Checks the application's identity record against the values the build was configured with, given
 * here as QEL_TEST_ macros. The version test builds records of its own through build_app_context,
 * so that it can feed in bad text and look at the error; the other tests read the one shared
 * record from app_context(). The updater settings are checked both as JSON and as typed fields,
 * because the two forms must agree.
 */
#include "config/app_context.h"
#include "expected_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace qel::config {
namespace {

TEST(AppContext, CarriesTheIdentityThatTheBuildWasConfiguredWith) {
    const AppContext& context = app_context();
    EXPECT_EQ(context.config.product_name, "QEL AI");
    EXPECT_EQ(context.config.version, QEL_TEST_VERSION);
    EXPECT_EQ(context.config.identifier, QEL_TEST_IDENTIFIER);
    EXPECT_EQ(context.config.site, QEL_TEST_SITE);
    EXPECT_EQ(context.config.signin_site, QEL_TEST_SIGNIN_SITE);
    EXPECT_EQ(context.config.support_email, QEL_TEST_SUPPORT_EMAIL);
    // These three are literals, not macros, so the test passes only for a Linux x86_64 build.
    EXPECT_EQ(context.config.platform, "linux-x64");
    EXPECT_EQ(context.config.update_target, "linux");
    EXPECT_EQ(context.config.update_arch, "x86_64");

    EXPECT_EQ(context.package.name, "QEL AI");
    EXPECT_EQ(context.package.authors, QEL_TEST_MAKER);
    EXPECT_EQ(context.package.description, QEL_TEST_DESCRIPTION);
    EXPECT_EQ(context.package.package_name, "qel-ai-desktop");
    // The package version is a parsed value, so it is printed back to text before the comparison.
    EXPECT_EQ(context.package.version.to_string(), QEL_TEST_VERSION);

    // The same record every time: it is built once.
    EXPECT_EQ(&app_context(), &context);
}

TEST(AppContext, ParsesTheVersionTextWhenTheRecordIsBuilt) {
    struct Case {
        std::string_view text;
        bool valid;
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre, build;
    };
    // Semantic versioning asks for three numbers without leading zeros or a "v" prefix, which
    // rules out 1.5, 01.5.12 and v1.5.12. In 1.6.0-rc.1+b7 the part after the hyphen splits at its
    // dot into "rc" and "1", and the part after the plus sign gives "b7".
    const std::vector<Case> cases{
        {"1.5.12", true, 1, 5, 12, {}, {}},  {"1.6.0-rc.1+b7", true, 1, 6, 0, {"rc", "1"}, {"b7"}},
        {"1.5", false, 0, 0, 0, {}, {}},     {"v1.5.12", false, 0, 0, 0, {}, {}},
        {"01.5.12", false, 0, 0, 0, {}, {}}, {"", false, 0, 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        BuildValues values = compiled_build_values();
        // Only the version differs from the compiled values, so a refusal can be put down to it.
        // The empty asset table and icon do not stop a valid version from building.
        values.version = c.text;
        auto built = build_app_context(values, AssetTable(), WindowIcon());
        // ASSERT leaves the test on a mismatch, so the code below never reads an error from a
        // success or a value from a failure.
        ASSERT_EQ(built.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_NE(built.error().message.find("is not a semantic version"), std::string::npos);
            continue;
        }
        const semver::Version& version = built->package.version;
        EXPECT_EQ(version.major, c.major);
        EXPECT_EQ(version.minor, c.minor);
        EXPECT_EQ(version.patch, c.patch);
        EXPECT_EQ(version.pre, c.pre);
        EXPECT_EQ(version.build, c.build);
        // Printing the parsed version must give back the input exactly, including the pre-release
        // and build parts.
        EXPECT_EQ(version.to_string(), c.text);
        EXPECT_EQ(built->config.version, c.text);
    }
}

TEST(AppContext, UpdaterSettingsHoldExactlyTheFacilitysKeys) {
    const AppContext& context = app_context();
    const nlohmann::json& updater = context.config.updater;
    ASSERT_TRUE(updater.is_object());

    std::set<std::string> keys;
    for (const auto& [key, value] : updater.items()) {
        keys.insert(key);
    }
    // Comparing whole sets makes an extra key fail as well as a missing one.
    EXPECT_EQ(keys, (std::set<std::string>{"endpoints", "pubkey", "requireSignedVersion"}));
    EXPECT_EQ(updater["endpoints"], nlohmann::json::array({QEL_TEST_UPDATE_ENDPOINT}));
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().starts_with("https://"));
    EXPECT_EQ(updater["pubkey"], QEL_TEST_UPDATE_PUBKEY);
    EXPECT_EQ(updater["requireSignedVersion"], true);
    // The typed values that the self-update facility takes are the same.
    EXPECT_EQ(context.config.update_endpoints, std::vector<std::string>{QEL_TEST_UPDATE_ENDPOINT});
    EXPECT_EQ(context.config.update_pubkey, QEL_TEST_UPDATE_PUBKEY);
    EXPECT_TRUE(context.config.update_require_signed_version);
}

TEST(AppContext, OnlyTheUpdaterHasFacilitySettings) {
    const AppContext& context = app_context();
    const auto updater = context.facility_settings("updater");
    ASSERT_TRUE(updater.has_value());
    EXPECT_EQ(*updater, context.config.updater);
    // "Updater" and the empty name show that the lookup is exact and case-sensitive.
    for (std::string_view other :
         {"shell", "process", "child-process", "opener", "single-instance", "Updater", ""}) {
        SCOPED_TRACE(std::string(other));
        EXPECT_FALSE(context.facility_settings(other).has_value());
    }
}

TEST(AppContext, WindowIconIsTheCommittedArtwork) {
    const WindowIcon& icon = app_context().icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    // 32 x 32 pixels at 4 bytes each make 4096. This is an ASSERT because the alpha lookups below
    // index into the buffer.
    ASSERT_EQ(icon.rgba.size(), 4096u);

    std::ifstream file(QEL_TEST_ICON_FILE, std::ios::binary);
    const std::vector<std::uint8_t> committed{std::istreambuf_iterator<char>(file),
                                              std::istreambuf_iterator<char>()};
    // The committed file holds raw pixel bytes in the same layout, with no image header. If it
    // cannot be opened, the vector is empty and the comparison fails.
    EXPECT_TRUE(std::ranges::equal(icon.rgba, committed));

    // Rounded corners are transparent, the centre is opaque.
    auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    // Alpha is the fourth byte of a pixel, so (16, 16) reads index (16 * 32 + 16) * 4 + 3 = 2115.
    EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
}  // namespace qel::config
