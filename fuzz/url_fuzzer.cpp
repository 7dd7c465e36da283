// Parses arbitrary bytes as a URL, alone and against a few bases, and checks that a URL's
// serialization parses again to the same serialization and the same components.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

void check_round_trip(const qel::Url& url, std::string_view input) {
    const std::string href = url.href();
    const auto again = qel::Url::parse(href);
    if (!again) {
        std::fprintf(stderr, "input <%.*s> gave <%s>, which does not parse\n",
                     static_cast<int>(input.size()), input.data(), href.c_str());
        std::abort();
    }
    if (again->href() != href) {
        std::fprintf(stderr, "input <%.*s> gave <%s>, which parses to <%s>\n",
                     static_cast<int>(input.size()), input.data(), href.c_str(),
                     again->href().c_str());
        std::abort();
    }
    // Not only the text: every component comes back the same.
    if (!(*again == url)) {
        std::fprintf(stderr, "input <%.*s> gave <%s>, which parses to different components\n",
                     static_cast<int>(input.size()), input.data(), href.c_str());
        std::abort();
    }
}

const qel::Url& base_for(uint8_t selector) {
    static const char* const BASES[] = {
        "http://user:pw@example.com:8080/a/b/c?q#f",
        "file:///C:/dir/file",
        "sc://host/a/b",
        "sc:opaque?q",
        "http://[::1]/",
    };
    static const qel::Url* const PARSED[] = {
        new qel::Url(*qel::Url::parse(BASES[0])), new qel::Url(*qel::Url::parse(BASES[1])),
        new qel::Url(*qel::Url::parse(BASES[2])), new qel::Url(*qel::Url::parse(BASES[3])),
        new qel::Url(*qel::Url::parse(BASES[4])),
    };
    return *PARSED[selector % 5];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto url = qel::Url::parse(input)) {
        check_round_trip(*url, input);
    }
    if (size > 0) {
        const std::string_view relative = input.substr(1);
        if (auto url = qel::Url::parse(relative, &base_for(data[0]))) {
            check_round_trip(*url, relative);
        }
    }
    return 0;
}
