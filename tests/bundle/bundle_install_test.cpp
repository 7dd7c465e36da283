// The install operation: a package signed by the real minisign tool is verified again, and
// only a package that passes replaces the bundle.

#include "update/bundle/bundle_install.h"

#include <gtest/gtest.h>

#include "bundle_fixture.h"

namespace qel::update {
namespace {

using namespace testing;

// The cases share one workspace and their order matters: the two refusals must still find the old
// bundle, and the success comes last because it replaces it.
TEST(BundleInstall, VerifiesThenReplaces) {
    BundleWorkspace workspace;
    const fs::path keys = workspace.staging() / "keys";
    fs::create_directories(keys);
    shell("minisign -G -W -p " + shell_word(keys / "key.pub") + " -s " +
          shell_word(keys / "key.sec") + " > /dev/null");
    const fs::path package = workspace.staging() / "qel-ai.tar.gz";
    // package() uses this same path for its own archive and deletes it before returning. Calling
    // it again later would remove the signed file.
    write_bytes(package, workspace.package("new"));
    // Without -x, minisign writes the signature beside the package with ".minisig" appended, which
    // is where the base64 step reads it. printf turns the escaped \t into real tabs.
    shell("minisign -S -s " + shell_word(keys / "key.sec") + " -m " + shell_word(package) +
          " -t \"$(printf 'timestamp:1700000000\\tfile:qel-ai.tar.gz\\tversion:1.6.0')\" > "
          "/dev/null");
    shell("base64 -w0 " + shell_word(keys / "key.pub") + " > " + shell_word(keys / "key.b64"));
    shell("base64 -w0 " + shell_word(package.native() + ".minisig") + " > " +
          shell_word(keys / "sig.b64"));
    const std::string pubkey = read_file(keys / "key.b64");
    const std::string signature = read_file(keys / "sig.b64");
    const std::vector<std::uint8_t> signed_package = read_bytes(package);
    std::vector<std::uint8_t> altered = signed_package;
    // Flipping one bit keeps the size the same, so only the content differs from what was signed.
    altered[altered.size() / 2] ^= 0x01;

    ReplaceOptions options;
    options.temp_dir = workspace.tmp();
    struct Case {
        const char* name;
        // A reference, so both vectors must outlive the table.
        const std::vector<std::uint8_t>& package;
        const char* version;
        const char* message;  // nullptr: success
    } cases[] = {
        {"altered package", altered, "1.6.0", "The signature verification failed"},
        {"other version announced", signed_package, "1.7.0",
         "The update was signed for version 1.6.0 but the update endpoint announced version "
         "1.7.0."},
        {"signed package", signed_package, "1.6.0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = install_bundle(c.package, {signature, pubkey, c.version, true},
                                        workspace.bundle(), options);
        if (c.message == nullptr) {
            ASSERT_TRUE(installed) << installed.error().message;
            EXPECT_EQ(read_file(workspace.bundle() / "resources/app/version.txt"), "new\n");
        } else {
            ASSERT_FALSE(installed);
            // Compares only the beginning, so a message may carry further detail after the
            // expected text.
            EXPECT_TRUE(installed.error().message.starts_with(c.message))
                << installed.error().message;
            EXPECT_EQ(read_file(workspace.bundle() / "resources/app/version.txt"), "old\n");
        }
        // Checked after refusals as well as the success: no outcome may leave anything in the
        // temporary folder.
        EXPECT_TRUE(fs::is_empty(workspace.tmp()));
    }
}

}  // namespace
}  // namespace qel::update
