#include "url/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url_parser.h"

namespace {

nlohmann::json load_conformance_data() {
    std::ifstream file(QEL_URL_TEST_DATA);
    EXPECT_TRUE(file) << "cannot open " << QEL_URL_TEST_DATA;
    return nlohmann::json::parse(file);
}

// Every case of the URL Standard's conformance data: failures must fail, and every other
// input must give exactly the expected getters, relative to its base where it has one.
TEST(UrlConformance, AllCasesOfTheStandardsData) {
    const nlohmann::json cases = load_conformance_data();
    int checked = 0;
    for (const auto& test : cases) {
        if (!test.is_object()) {
            continue;  // comments between the cases
        }
        const std::string input = test.at("input").get<std::string>();
        const std::string base_text =
            test.at("base").is_null() ? std::string() : test.at("base").get<std::string>();
        SCOPED_TRACE("input <" + input + "> base <" + base_text + ">");
        ++checked;

        std::optional<qel::Url> base;
        if (!test.at("base").is_null()) {
            base = qel::Url::parse(base_text);
            ASSERT_TRUE(base) << "the base must parse";
        }
        const auto url = qel::Url::parse(input, base ? &*base : nullptr);
        if (test.value("failure", false)) {
            EXPECT_FALSE(url) << "parsed as <" << url->href() << ">";
            continue;
        }
        if (!url) {
            ADD_FAILURE() << "failed to parse; expected <" << test.at("href").get<std::string>()
                          << ">";
            continue;
        }
        EXPECT_EQ(url->href(), test.at("href").get<std::string>());
        if (test.contains("origin")) {
            EXPECT_EQ(url->origin(), test.at("origin").get<std::string>());
        }
        EXPECT_EQ(url->protocol(), test.at("protocol").get<std::string>());
        EXPECT_EQ(url->username(), test.at("username").get<std::string>());
        EXPECT_EQ(url->password(), test.at("password").get<std::string>());
        EXPECT_EQ(url->host(), test.at("host").get<std::string>());
        EXPECT_EQ(url->hostname(), test.at("hostname").get<std::string>());
        EXPECT_EQ(url->port(), test.at("port").get<std::string>());
        EXPECT_EQ(url->pathname(), test.at("pathname").get<std::string>());
        EXPECT_EQ(url->search(), test.at("search").get<std::string>());
        EXPECT_EQ(url->hash(), test.at("hash").get<std::string>());

        // A URL's serialization parses to itself.
        const auto again = qel::Url::parse(url->href());
        ASSERT_TRUE(again) << "the serialization <" << url->href() << "> must parse";
        EXPECT_EQ(again->href(), url->href());
    }
    EXPECT_GT(checked, 800);
}

// What the navigation policy relies on: the scheme, host kind and host as the web view sees
// them, including inputs made to look like a loopback address.
TEST(Url, SchemeAndHostAsTheWebViewSeesThem) {
    struct Case {
        const char* input;
        const char* scheme;
        qel::HostKind kind;
        const char* hostname;
        const char* port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:5173/", "http", qel::HostKind::IPv4, "127.0.0.1", "5173"},
        {"HTTP://LocalHost:80/x", "http", qel::HostKind::Domain, "localhost", ""},
        {"http://localhost@evil.example/", "http", qel::HostKind::Domain, "evil.example", ""},
        {"http://localhost:pw@evil.example/", "http", qel::HostKind::Domain, "evil.example", ""},
        {"http://localhost.evil.example/", "http", qel::HostKind::Domain, "localhost.evil.example",
         ""},
        {"http://0x7f.1/", "http", qel::HostKind::IPv4, "127.0.0.1", ""},
        {"http://2130706433/", "http", qel::HostKind::IPv4, "127.0.0.1", ""},
        {"http://0177.0.0.1./", "http", qel::HostKind::IPv4, "127.0.0.1", ""},
        {"http://local\thost/", "http", qel::HostKind::Domain, "localhost", ""},
        {"http://loc%61lhost/", "http", qel::HostKind::Domain, "localhost", ""},
        {"http://[::1]:8080/", "http", qel::HostKind::IPv6, "[::1]", "8080"},
        {"http://[0:0::0:1]/", "http", qel::HostKind::IPv6, "[::1]", ""},
        {"http://[::ffff:127.0.0.1]/", "http", qel::HostKind::IPv6, "[::ffff:7f00:1]", ""},
        {"http://\xEF\xBC\xAC\xEF\xBD\x8F\xEF\xBD\x83"
         "alhost/",
         "http", qel::HostKind::Domain, "localhost", ""},
        {"http://b\xC3\xBC"
         "cher.example/",
         "http", qel::HostKind::Domain, "xn--bcher-kva.example", ""},
        {"http:\\\\127.0.0.1\\x", "http", qel::HostKind::IPv4, "127.0.0.1", ""},
        {"qel://localhost/index.html", "qel", qel::HostKind::Opaque, "localhost", ""},
        {"file:///tmp/x", "file", qel::HostKind::Empty, "", ""},
        {"file://localhost/tmp/x", "file", qel::HostKind::Empty, "", ""},
        {"sc:///x", "sc", qel::HostKind::Empty, "", ""},
        {"mailto:someone@example.com", "mailto", qel::HostKind::None, "", ""},
        {"javascript:alert(1)", "javascript", qel::HostKind::None, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = qel::Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host_kind(), c.kind);
        EXPECT_EQ(url->hostname(), c.hostname);
        EXPECT_EQ(url->port(), c.port);
    }
}

// Hosts that a browser refuses must not parse, so that no policy ever sees them.
TEST(Url, RefusesHostsThatAreNotHosts) {
    const char* const inputs[] = {
        "http://0x100000000/",  // beyond 32 bits
        "http://256.0.0.1/",    // a byte above 255
        "http://1.2.3.4.5/",    // five numbers ending in a number
        "http://[::1/",         // unclosed bracket
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://exa mple.com/",          // forbidden code point
        "http://exa%00mple.com/",        // percent-decodes to a forbidden code point
        "http://\xFF.example/",          // invalid UTF-8 becomes U+FFFD, which IDNA refuses
        "http://xn--a.\xC3\xA9xample/",  // invalid Punycode beside a non-ASCII label
        "http://a\xE2\x80\x8D"
        "b/",             // a joiner out of context
        "http://user@/",  // credentials without a host
        "http://example.com:65536/",
        "http://example.com:8o/",
        "sc://a b/",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(qel::Url::parse(input));
    }
}

// Bytes that are not UTF-8 count as U+FFFD, which is percent-encoded as its UTF-8 form.
TEST(Url, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string input;
        const char* href;
    };
    const Case cases[] = {
        {"http://example.com/\xFF", "http://example.com/%EF%BF%BD"},
        {"http://example.com/\xE2\x82?\xC3", "http://example.com/%EF%BF%BD?%EF%BF%BD"},
        {"http://example.com/#\xF0\x9F\x98", "http://example.com/#%EF%BF%BD"},
        // An encoded surrogate and an overlong form: one replacement per byte.
        {"http://example.com/\xED\xA0\x80", "http://example.com/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"http://example.com/\xC0\xAF", "http://example.com/%EF%BF%BD%EF%BF%BD"},
        {"http://example.com/\xF0\x9F\x98\x80", "http://example.com/%F0%9F%98%80"},
        {std::string("http://example.com/a\0b", 22), "http://example.com/a%00b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.href);
        const auto url = qel::Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), c.href);
    }
}

// Callers that report a failure get a few words saying what is wrong.
TEST(Url, SaysWhyAnInputIsNotAUrl) {
    struct Case {
        const char* input;
        const char* base;
        const char* reason;
    };
    const Case cases[] = {
        {"", nullptr, "relative URL without a base"},
        {"/index.html", nullptr, "relative URL without a base"},
        {"x", "mailto:a@example.com", "relative URL with a base that cannot have one"},
        {"https://?q", nullptr, "empty host"},
        {"http://user@/", nullptr, "credentials without a host"},
        {"http://example.com:99999/", nullptr, "port number out of range"},
        {"http://example.com:80a/", nullptr, "invalid port number"},
        {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        {"http://[::1::2]/", nullptr, "invalid IPv6 address"},
        {"http://exa%20mple/", nullptr, "forbidden domain code point"},
        {"http://\xE2\x80\x8D/", nullptr, "invalid international domain name"},
        {"sc://a<b/", nullptr, "forbidden host code point"},
        {"index.html", "http://127.0.0.1:5173/a/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto base = c.base ? qel::Url::parse(c.base) : std::nullopt;
        const qel::Url* base_url = base ? &*base : nullptr;
        EXPECT_EQ(qel::Url::failure_reason(c.input, base_url), c.reason);
        EXPECT_EQ(qel::Url::parse(c.input, base_url).has_value(), *c.reason == '\0');
    }
}

// Well-formed UTF-8 input is walked byte by byte, anything else code point by code point. Both
// walks give the same URL, or fail for the same reason, for every conformance input and for
// variants of it: its non-ASCII bytes percent-encoded, its ASCII letters in the other case,
// tabs and newlines inside it, and controls and spaces around it. Each against its own base,
// against none, and against bases of every kind.
TEST(UrlParser, BytesAndCodePointsGiveTheSameUrl) {
    const nlohmann::json cases = load_conformance_data();
    std::vector<std::optional<qel::Url>> bases = {
        std::nullopt,
        qel::Url::parse("http://user:pw@example.com:8080/a/b/c?q#f"),
        qel::Url::parse("file:///C:/dir/file"),
        qel::Url::parse("sc://host/a/b"),
        qel::Url::parse("sc:opaque?q"),
    };
    auto variants_of = [](const std::string& input) {
        std::string encoded;
        std::string other_case;
        for (char c : input) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80) {
                static constexpr char HEX[] = "0123456789ABCDEF";
                encoded += {'%', HEX[byte >> 4], HEX[byte & 0x0F]};
            } else {
                encoded += c;
            }
            other_case += std::isalpha(byte) != 0 ? static_cast<char>(c ^ 0x20) : c;
        }
        std::string with_tabs = encoded;
        with_tabs.insert(with_tabs.size() / 2, "\t");
        with_tabs.insert(with_tabs.size() / 3, "\n");
        with_tabs.insert(with_tabs.size(), "\r");
        return std::vector<std::string>{input, encoded, other_case, with_tabs,
                                        " \x01" + encoded + "\x1F "};
    };
    int compared = 0;
    for (const auto& test : cases) {
        if (!test.is_object()) {
            continue;
        }
        std::vector<std::optional<qel::Url>> its_bases = bases;
        if (!test.at("base").is_null()) {
            its_bases.push_back(qel::Url::parse(test.at("base").get<std::string>()));
        }
        for (const std::string& input : variants_of(test.at("input").get<std::string>())) {
            for (const auto& base : its_bases) {
                SCOPED_TRACE("input <" + input + "> base <" + (base ? base->href() : "") + ">");
                const qel::Url* base_url = base ? &*base : nullptr;
                std::string_view bytes_failure;
                std::string_view code_points_failure;
                const auto by_bytes = qel::url::parse_url(
                    input, base_url, qel::url::ParserUnits::Fastest, &bytes_failure);
                const auto by_code_points = qel::url::parse_url(
                    input, base_url, qel::url::ParserUnits::CodePoints, &code_points_failure);
                ASSERT_EQ(by_bytes.has_value(), by_code_points.has_value())
                    << (by_bytes ? by_bytes->href() : by_code_points->href());
                if (by_bytes) {
                    EXPECT_EQ(by_bytes->href(), by_code_points->href());
                    EXPECT_TRUE(*by_bytes == *by_code_points) << "the components differ";
                } else {
                    EXPECT_EQ(bytes_failure, code_points_failure);
                }
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 20000);
}

TEST(Url, SerializesWithoutFragmentAndGivesTheDefaultPort) {
    const auto url = qel::Url::parse("https://user:pw@example.com/a/b?q=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->serialize(qel::Url::Fragment::Exclude), "https://user:pw@example.com/a/b?q=1");
    EXPECT_EQ(url->origin(), "https://example.com");
    EXPECT_EQ(url->port_number(), std::nullopt);
    EXPECT_EQ(url->port_or_default(), 443);
    EXPECT_TRUE(url->is_special());
    EXPECT_FALSE(url->has_opaque_path());
}

}  // namespace
