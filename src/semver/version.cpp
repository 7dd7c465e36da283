/*
 * Turns version text into number fields and identifier lists, writes them back as text, and orders
 * two versions. Parsing cuts the build metadata off first, then the pre-release part, and reads
 * the three numbers from what is left; the first error ends it with a message. Identifiers stay
 * text, so a long number in them cannot overflow and leading zeros in build metadata survive. Both
 * orderings share one identifier comparison, and the functions keep no state between calls.
 */
#include "semver/version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace qel::semver {
namespace {

// The parser's message for a failure: the pieces joined.
template <typename... Parts>
std::unexpected<Error> fail(const Parts&... parts) {
    // Each piece must be something std::string can append, which a lone char is not; callers wrap
    // one in a string first.
    std::string message;
    (message.append(parts), ...);
    return std::unexpected(Error(std::move(message)));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view id) {
    // all_of is true for an empty range, so the empty text has to be ruled out separately.
    return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

// <numeric identifier>: "0", or digits without a leading zero, within 64 bits.
std::expected<std::uint64_t, Error> parse_number(std::string_view text, std::string_view what) {
    if (text.empty()) {
        return fail("empty ", what, " version number");
    }
    if (!is_numeric(text)) {
        return fail("invalid ", what, " version number \"", text, "\": only digits allowed");
    }
    if (text.size() > 1 && text[0] == '0') {
        return fail("invalid leading zero in ", what, " version number \"", text, "\"");
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 18446744073709551615 is the largest value accepted; one more makes from_chars report out of
    // range.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return fail(what, " version number \"", text, "\" is too large");
    }
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; `numeric_rule` forbids leading zeros in numeric
// identifiers (pre-release only; build metadata allows them).
std::expected<std::vector<std::string>, Error> parse_identifiers(std::string_view text,
                                                                 std::string_view what,
                                                                 bool numeric_rule) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        // With no dot left, the npos count takes the rest of the text. After a trailing dot, as in
        // "rc.", start equals the size, which substr allows, and the empty piece is refused below.
        std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (id.empty()) {
            return fail("empty identifier in ", what);
        }
        for (char c : id) {
            if (!is_identifier_char(c)) {
                return fail("invalid character '", std::string(1, c), "' in ", what, " identifier");
            }
        }
        // "0" alone passes by its size and "0a" because it is not numeric; "01" fails here, but
        // only under numeric_rule.
        if (numeric_rule && is_numeric(id) && id.size() > 1 && id[0] == '0') {
            return fail("invalid leading zero in ", what, " identifier \"", id, "\"");
        }
        ids.emplace_back(id);
        if (dot == std::string_view::npos) {
            return ids;
        }
        start = dot + 1;
    }
}

// Section 11.4: numeric identifiers compare as numbers and rank below alphanumeric ones.
// Numbers of any length compare correctly by length first (pre-release numbers carry no
// leading zeros; for build metadata the zeros are stripped first).
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool a_num = is_numeric(a), b_num = is_numeric(b);
    if (a_num && b_num) {
        // For "00" the search finds nothing and gives npos, so the limit of size - 1 leaves the
        // last zero standing; "007" becomes "7".
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size() - 1));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size() - 1));
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        // At equal length, the text order of digits is their numeric order. Lengths were settled
        // above, so "9" ranks below "10".
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) {
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // By character code, so upper case ranks below lower case: "RC" comes before "rc".
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
    std::size_t shared = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (auto order = compare_identifier(a[i], b[i]); order != 0) {
            return order;
        }
    }
    // The shared identifiers are all equal here, so "rc" ranks below "rc.1".
    return a.size() <=> b.size();
}

}  // namespace

// The build part must go before the hyphen search, or the hyphen in "1.0.0+a-b" would be taken for
// a pre-release mark. "1.6.0-rc.1+b7" gives build "b7", then pre-release "rc" and "1", then
// "1.6.0".
std::expected<Version, Error> Version::parse_or_error(std::string_view text) {
    Version version;
    if (text.empty()) {
        return std::unexpected(Error("empty string, expected a semantic version"));
    }
    // Section 10: build metadata follows the first "+".
    if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), "build metadata", false);
        if (!build) {
            return std::unexpected(build.error());
        }
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Section 9: the pre-release part follows the first "-" after the patch number.
    if (std::size_t hyphen = text.find('-'); hyphen != std::string_view::npos) {
        auto pre = parse_identifiers(text.substr(hyphen + 1), "pre-release version", true);
        if (!pre) {
            return std::unexpected(pre.error());
        }
        version.pre = std::move(*pre);
        text = text.substr(0, hyphen);
    }
    // Section 2: X.Y.Z.
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    constexpr std::string_view NAMES[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) {
            // Only the first two rounds can get here, so i + 1 stays within NAMES. "1.2" fails in
            // the second round, naming the patch number.
            return fail("unexpected end of input while parsing ", NAMES[i + 1], " version number");
        }
        auto number = parse_number(text.substr(0, dot), NAMES[i]);
        if (!number) {
            return std::unexpected(number.error());
        }
        *fields[i] = *number;
        text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    return version;
}

std::optional<Version> Version::parse(std::string_view text) {
    auto version = parse_or_error(text);
    if (!version) {
        return std::nullopt;
    }
    return std::move(*version);
}

std::string Version::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // The lead character goes before the first identifier and a dot before each later one; an
    // empty list adds nothing, not even the lead.
    auto append = [&text](char lead, const std::vector<std::string>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            text += i == 0 ? lead : '.';
            text += ids[i];
        }
    };
    append('-', pre);
    append('+', build);
    return text;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    // Section 11.2: major, minor and patch numerically.
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        order != 0) {
        return order;
    }
    // Section 11.3: a pre-release ranks below the release itself.
    if (a.pre.empty() || b.pre.empty()) {
        // false orders before true, so the side with a pre-release is the lower one; two plain
        // releases come out equal.
        return a.pre.empty() <=> b.pre.empty();
    }
    // Section 11.4: identifier by identifier; a shorter list ranks lower.
    return compare_identifier_lists(a.pre, b.pre);
}

std::strong_ordering compare_with_build(const Version& a, const Version& b) {
    if (auto order = compare_precedence(a, b); order != 0) {
        return order;
    }
    if (auto order = compare_identifier_lists(a.build, b.build); order != 0) {
        return order;
    }
    // Identifiers that differ only in leading zeros ("01" and "1") still differ as text.
    for (std::size_t i = 0; i < a.build.size(); ++i) {
        // The lists are known to have the same length by now, so the index fits both. "01" ranks
        // below "1", and the result agrees with operator==.
        if (auto order = a.build[i].compare(b.build[i]) <=> 0; order != 0) {
            return order;
        }
    }
    return std::strong_ordering::equal;
}

std::string_view without_leading_v(std::string_view text) {
    // Text made only of "v"s, or empty, gives npos; the limit keeps remove_prefix within the text
    // and the result is empty.
    text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
    return text;
}

}  // namespace qel::semver
