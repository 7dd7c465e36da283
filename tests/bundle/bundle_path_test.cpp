// The bundle path rule, which the updater applies when it is obtained.
#include "update/contract/updater.h"

#include <gtest/gtest.h>

namespace qel::update {
namespace {

TEST(BundlePath, FromExecutablePath) {
    struct Case {
        const char* executable;
        const char* bundle;  // nullptr: the error
    } cases[] = {
        {"/opt/qel-ai/qel-ai-desktop", "/opt/qel-ai"},
        {"/home/ada/Apps/QEL AI/qel-ai-desktop", "/home/ada/Apps/QEL AI"},
        {"/Applications/QEL AI.app/Contents/MacOS/qel-ai-desktop", "/Applications/QEL AI.app"},
        {"/Users/ada/x/Example.app/Contents/MacOS/Example", "/Users/ada/x/Example.app"},
        // The rule looks at the folder's text, not at the folder's name.
        {"/a/Contents/MacOS/Helpers/tool", "/a/Contents"},
        {"/Contents/MacOS/app", "/"},
        {"/qel-ai-desktop", "/"},
        {"qel-ai-desktop", nullptr},
        {"Contents/MacOS/app", nullptr},
        {"MacOS/app", "MacOS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        auto bundle = bundle_path_for(c.executable);
        if (c.bundle == nullptr) {
            ASSERT_FALSE(bundle);
            EXPECT_EQ(bundle.error().message, "Failed to determine updater package extract path.");
        } else {
            ASSERT_TRUE(bundle) << bundle.error().message;
            EXPECT_EQ(bundle->native(), c.bundle);
        }
    }
}

}  // namespace
}  // namespace qel::update
