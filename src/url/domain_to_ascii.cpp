#include "url/domain_to_ascii.h"

#include <algorithm>
#include <optional>

#include "url/icu_idna.h"
#include "url/percent_encoding.h"

namespace qel::url {

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// get_idna gives the ICU processor; it is asked only for a domain that needs it, so that a
// process that meets only ASCII domains never loads ICU.
template <typename GetIdna>
std::optional<std::string> to_ascii_domain(std::string_view domain, GetIdna get_idna,
                                           std::string_view* failure) {
    auto fail = [failure](std::string_view reason) -> std::optional<std::string> {
        if (failure != nullptr) {
            *failure = reason;
        }
        return std::nullopt;
    };
    // 1. An ASCII domain is only lowercased, whatever UTS #46 would say of it: the web has
    // hosts with "xn--" labels that do not decode to valid names, and browsers accept them.
    // Everything else goes through UTS #46 ToASCII.
    std::optional<std::string> result;
    if (is_ascii(domain)) {
        result.emplace(domain);
        for (char& c : *result) {
            c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
        }
    } else if (const IcuIdna& idna = get_idna(); !idna.available()) {
        return fail("international domain names need ICU (libicuuc), which could not be loaded");
    } else {
        result = idna.to_ascii(domain);
    }
    // 2-3. Failure, or an empty result, is failure.
    if (!result) {
        return fail("invalid international domain name");
    }
    if (result->empty()) {
        return fail("empty host");
    }
    // 4. The result may not contain a forbidden domain code point.
    for (char c : *result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return fail("forbidden domain code point");
        }
    }
    return result;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, std::string_view* failure) {
    return to_ascii_domain(domain, &IcuIdna::system, failure);
}

std::optional<std::string> domain_to_ascii(std::string_view domain, const IcuIdna& idna,
                                           std::string_view* failure) {
    return to_ascii_domain(domain, [&idna]() -> const IcuIdna& { return idna; }, failure);
}

}  // namespace qel::url
