#include "url/domain_to_ascii.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "url/percent_encoding.h"

namespace qel::url {

namespace {

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One UTS #46 processor for the whole process: ICU's UIDNA is immutable after opening and safe
// to share between threads.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        // CheckHyphens false, CheckBidi true, CheckJoiners true, UseSTD3ASCIIRules false,
        // Transitional_Processing false, VerifyDnsLength false.
        UIDNA* opened =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
    }();
    return idna.get();
}

// The errors ICU reports for checks that the URL Standard turns off: CheckHyphens and
// VerifyDnsLength are false, so hyphen positions, empty labels and lengths do not matter.
constexpr uint32_t IGNORED_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    const UIDNA* idna = uts46();
    // ICU counts in int32_t; a domain whose encoding could overflow that is no domain.
    if (idna == nullptr || domain.size() > INT32_MAX / 4) {
        return std::nullopt;
    }
    std::string output(std::max<size_t>(domain.size() * 4, 64), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(
            idna, domain.data(), static_cast<int32_t>(domain.size()), output.data(),
            static_cast<int32_t>(output.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            output.resize(static_cast<size_t>(length));
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~IGNORED_ERRORS) != 0) {
            return std::nullopt;
        }
        output.resize(static_cast<size_t>(length));
        return output;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, std::string_view* failure) {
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
    } else {
        result = uts46_to_ascii(domain);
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

}  // namespace qel::url
