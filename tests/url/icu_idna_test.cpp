/*
 * Checks how domains become ASCII with and without a usable ICU library. Each test obtains an
 * IcuIdna, checks what it says about itself, and passes it with a table of domains to
 * expect_conversions, which runs domain_to_ascii on each.
 */
#include "url/icu_idna.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/domain_to_ascii.h"

namespace {

// A domain that converts has a value in ascii and an empty failure; a refused one has nullopt and
// the exact message.
struct Case {
    const char* domain;
    std::optional<std::string> ascii;
    const char* failure;
};

void expect_conversions(const qel::url::IcuIdna& idna, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        std::string_view failure;
        EXPECT_EQ(qel::url::domain_to_ascii(c.domain, idna, &failure), c.ascii);
        EXPECT_EQ(failure, c.failure);
    }
}

// Without ICU, ASCII domains convert as always and others fail saying why: nothing of these
// names opens, or (libc) opens without the UTS #46 functions.
TEST(IcuIdna, WithoutIcuOnlyAsciiDomainsConvert) {
    const std::vector<std::string> names = {"libqel-absent-icu.so.76",
                                            "/nonexistent/libicuuc.so.72", "libc.so.6"};
    const auto idna = qel::url::IcuIdna::load(names);
    EXPECT_FALSE(idna.available());
    EXPECT_EQ(idna.major_version(), 0);
    EXPECT_EQ(idna.to_ascii("b\u00FCcher.de"), std::nullopt);

    const char* const no_icu =
        "international domain names need ICU (libicuuc), which could not be loaded";
    expect_conversions(idna, {
                                 {"Example.COM", "example.com", ""},
                                 {"xn--bcher-kva.de", "xn--bcher-kva.de", ""},
                                 {"exa%mple", std::nullopt, "forbidden domain code point"},
                                 {"b\u00FCcher.de", std::nullopt, no_icu},
                                 {"\uFF25xample.com", std::nullopt, no_icu},
                             });
}

// The process's loader finds this system's ICU, and with it non-ASCII domains convert.
TEST(IcuIdna, FindsTheSystemsIcu) {
    const auto& idna = qel::url::IcuIdna::system();
    ASSERT_TRUE(idna.available());
    EXPECT_GE(idna.major_version(), 50);
    RecordProperty("icu_major_version", idna.major_version());
    // A fresh load by the default names must arrive at the same major version as the shared
    // instance.
    EXPECT_EQ(qel::url::IcuIdna::load(qel::url::IcuIdna::default_library_names()).major_version(),
              idna.major_version());

    expect_conversions(idna, {
                                 {"Example.COM", "example.com", ""},
                                 {"B\u00FCcher.de", "xn--bcher-kva.de", ""},
                                 {"\uFF25xample.com", "example.com", ""},
                                 // A joiner out of context.
                                 {"a\u200Db", std::nullopt, "invalid international domain name"},
                             });
}

}  // namespace
