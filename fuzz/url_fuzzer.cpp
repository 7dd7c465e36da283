// Parses arbitrary bytes as a URL, alone and against a few bases, and checks that a URL's
// serialization parses again to the same serialization and the same components, and that
// walking the input by code points gives what the usual walk (by bytes, for UTF-8) gives.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"
#include "url/url_parser.h"

namespace {

// Parses the serialization with no base, even when `url` came from a relative reference, so `href`
// has to stand on its own. `input` serves only the messages; abort() is what makes libFuzzer
// report the input as a finding.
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

// Runs one input through both settings of ParserUnits with the same base, which may be null. A
// refusal by both is fine as long as the two failure texts agree.
void check_both_walks(std::string_view input, const qel::Url* base) {
    std::string_view usual_failure;
    std::string_view code_points_failure;
    const auto usual =
        qel::url::parse_url(input, base, qel::url::ParserUnits::Fastest, &usual_failure);
    const auto by_code_points =
        qel::url::parse_url(input, base, qel::url::ParserUnits::CodePoints, &code_points_failure);
    // The order matters: once the first test has found both results present or both absent,
    // `*by_code_points` can be dereferenced whenever `usual` holds a URL.
    if (usual.has_value() != by_code_points.has_value() ||
        (usual && !(*usual == *by_code_points)) ||
        (!usual && usual_failure != code_points_failure)) {
        std::fprintf(stderr, "input <%.*s> gives <%s> (%.*s), but <%s> (%.*s) by code points\n",
                     static_cast<int>(input.size()), input.data(),
                     usual ? usual->href().c_str() : "", static_cast<int>(usual_failure.size()),
                     usual_failure.data(), by_code_points ? by_code_points->href().c_str() : "",
                     static_cast<int>(code_points_failure.size()), code_points_failure.data());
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
    // Parsed on the first call and kept for the life of the process, so the returned references
    // stay valid across inputs. Each base must parse, since the results are dereferenced
    // unchecked.
    static const qel::Url* const PARSED[] = {
        new qel::Url(*qel::Url::parse(BASES[0])), new qel::Url(*qel::Url::parse(BASES[1])),
        new qel::Url(*qel::Url::parse(BASES[2])), new qel::Url(*qel::Url::parse(BASES[3])),
        new qel::Url(*qel::Url::parse(BASES[4])),
    };
    // The divisor must equal the number of entries in PARSED. A first byte of 'h' (104) gives 104
    // % 5 = 4, the IPv6 base.
    return *PARSED[selector % 5];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto url = qel::Url::parse(input)) {
        check_round_trip(*url, input);
    }
    check_both_walks(input, nullptr);
    if (size > 0) {
        // The first byte has two uses: part of the text parsed above, and here only the base's
        // selector. A one-byte input therefore still tests an empty reference against a base.
        const std::string_view relative = input.substr(1);
        if (auto url = qel::Url::parse(relative, &base_for(data[0]))) {
            check_round_trip(*url, relative);
        }
        check_both_walks(relative, &base_for(data[0]));
    }
    return 0;
}
