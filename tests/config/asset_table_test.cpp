/*
 * Checks the embedded page table through its lookups: which paths it answers, that a page comes
 * back decompressed byte for byte, and that a damaged stream gives no value. The lookup tests use
 * the table in app_context(); the damage test takes the compressed bytes from there, spoils copies
 * of them and builds tables of its own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "expected_settings.h"

namespace qel::config {
namespace {

std::string read_file(const char* path) {
    // Binary mode keeps the bytes unchanged for the exact comparison. A file that cannot be opened
    // reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The page shows the support address as text.
std::string as_html_text(std::string_view text) {
    // Building a separate string in one pass keeps the ampersands of the replacements from being
    // escaped again: a<b becomes a&lt;b.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

TEST(AssetTable, HoldsOnlyTheSplashPage) {
    const AssetTable& assets = app_context().assets;
    EXPECT_EQ(assets.paths(), std::vector<std::string>{"/index.html"});
    // Paths match exactly: a missing slash, other letter case, a fragment or a dot segment is not
    // normalised away.
    for (std::string_view other : {"index.html", "/", "/index.htm", "/INDEX.html",
                                   "/index.html#stopped", "/index.html/", "/../index.html"}) {
        SCOPED_TRACE(std::string(other));
        EXPECT_FALSE(assets.get(other).has_value());
    }
}

TEST(AssetTable, ServesTheDecompressedPageAsHtml) {
    const AssetTable& assets = app_context().assets;
    const auto page = assets.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->media_type, "text/html");
    EXPECT_TRUE(page->bytes.starts_with("<!doctype html>"));
    // Exactly the page that the build produced, with the support address filled in.
    EXPECT_EQ(page->bytes, read_file(QEL_TEST_PAGE_FILE));
    EXPECT_NE(page->bytes.find(std::string("if it keeps happening, write to ") +
                               as_html_text(QEL_TEST_SUPPORT_EMAIL) + ".</p>"),
              std::string::npos);

    const auto stored = assets.compressed("/index.html");
    ASSERT_TRUE(stored.has_value());
    // A stored size below half the page's shows that the table really keeps it compressed.
    EXPECT_LT(stored->size(), page->bytes.size() / 2);
}

TEST(AssetTable, RefusesDamagedStreams) {
    const auto stored = *app_context().assets.compressed("/index.html");
    const std::vector<std::uint8_t> whole(stored.begin(), stored.end());
    std::vector<std::uint8_t> truncated(whole.begin(), whole.end() - 5);
    // Here the stream itself is whole, so refusing it means noticing the one byte left over after
    // its end.
    std::vector<std::uint8_t> trailing = whole;
    trailing.push_back(0);
    std::vector<std::uint8_t> garbage(64, 0xff);

    for (const auto* bytes : {&truncated, &trailing, &garbage}) {
        const EmbeddedPage pages[] = {{"/index.html", *bytes}};
        // Building a table from bad bytes succeeds; the damage shows only when get() returns no
        // value.
        EXPECT_FALSE(AssetTable(pages).get("/index.html").has_value());
    }
}

TEST(AssetTable, MediaTypeFollowsTheExtension) {
    // The extension is matched without regard to case and only in the last path segment, so the
    // dot in /dir.html/file does not count. Without an extension the type falls back to
    // application/octet-stream.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"/index.html", "text/html"},
        {"/a/b/STYLE.CSS", "text/css"},
        {"/app.js", "text/javascript"},
        {"/mark.svg", "image/svg+xml"},
        {"/noextension", "application/octet-stream"},
        {"/dir.html/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(media_type_for_path(path), type);
    }
}

}  // namespace
}  // namespace qel::config
