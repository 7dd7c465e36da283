/*
 * Turns the body of a release manifest into a Manifest, with most errors about a field naming the
 * line and column where it went wrong. The JSON library first parses the whole body to prove it
 * well formed; a small scanner then walks the same text for the byte offsets of members, and
 * single values are parsed again from their slices. That order matters, because the scanner
 * validates nothing itself. Two layouts are read, a map of platform entries or one url and
 * signature at the top level, and reading stops at the first error. The URL and date checks also
 * work on their own.
 */
#include "update/manifest.h"

#include <algorithm>
#include <vector>

#include "url/url.h"

namespace qel::update {
namespace {

using Json = nlohmann::json;

// One "key": value pair of an object, by byte offsets into the answer.
struct Member {
    // Decoded, so a key written with escapes still matches the plain field name.
    std::string key;
    // Just past the key's closing quote; the message about a duplicate field points here.
    std::size_t key_end = 0;
    std::size_t value_begin = 0;
    // Just past the value's last byte, so value_end - value_begin is the length of the slice that
    // is parsed again.
    std::size_t value_end = 0;
};

struct ObjectLayout {
    // In the order of the text and with repeated keys kept. A parsed JSON object holds one value
    // per key, so duplicates could not be found there.
    std::vector<Member> members;
    std::size_t end = 0;  // just past the closing brace
};

// The scanner below runs only on text that the JSON parser has accepted, so it can skip
// values without validating them; it only finds where things are, for the messages.
std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
        ++pos;
    }
    return pos;
}

// Expects `pos` at the opening quote and returns the offset just past the closing one. A backslash
// takes the next byte with it, so an escaped quote does not end the string: for "a\"b" starting at
// 0, the quote at 3 is passed over and the result is 6.
std::size_t skip_string(std::string_view text, std::size_t pos) {
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\') {
            ++pos;
        }
    }
    return pos + 1;
}

std::size_t skip_value(std::string_view text, std::size_t pos) {
    if (text[pos] == '"') {
        return skip_string(text, pos);
    }
    // Braces and brackets share one depth counter, which is enough because accepted text is
    // balanced. The first pass raises the depth to 1, and the loop ends just past the bracket that
    // brings it back to 0.
    if (text[pos] == '{' || text[pos] == '[') {
        std::size_t depth = 0;
        do {
            // Strings are skipped whole, so a brace or bracket inside one does not change the
            // depth.
            if (text[pos] == '"') {
                pos = skip_string(text, pos);
                continue;
            }
            if (text[pos] == '{' || text[pos] == '[') {
                ++depth;
            } else if (text[pos] == '}' || text[pos] == ']') {
                --depth;
            }
            ++pos;
        } while (depth > 0 && pos < text.size());
        return pos;
    }
    // A number, true, false or null has no closing mark, so it runs up to the next comma, closing
    // bracket or white space.
    while (pos < text.size() &&
           std::string_view(",}] \t\r\n").find(text[pos]) == std::string_view::npos) {
        ++pos;
    }
    return pos;
}

// Expects `pos` at the opening brace. For {"a": 1} at offset 0 the one member has key_end 4,
// value_begin 6 and value_end 7, and the layout's end is 8. Nested objects are passed over as
// values; a caller that needs their members scans again from value_begin.
ObjectLayout scan_object(std::string_view text, std::size_t pos) {
    ObjectLayout layout;
    pos = skip_space(text, pos + 1);
    while (pos < text.size() && text[pos] != '}') {
        Member member;
        std::size_t key_begin = pos;
        member.key_end = skip_string(text, pos);
        member.key =
            Json::parse(text.substr(key_begin, member.key_end - key_begin)).get<std::string>();
        pos = skip_space(text, member.key_end);  // at ':'
        member.value_begin = skip_space(text, pos + 1);
        member.value_end = skip_value(text, member.value_begin);
        layout.members.push_back(std::move(member));
        pos = skip_space(text, layout.members.back().value_end);
        if (pos < text.size() && text[pos] == ',') {
            pos = skip_space(text, pos + 1);
        }
    }
    layout.end = pos + 1;
    return layout;
}

// Reads the manifest text with positions for the messages.
class ManifestReader {
public:
    // Keeps only a view, so the text must outlive the reader.
    explicit ManifestReader(std::string_view text) : m_text(text) {}

    std::unexpected<Error> fail_at(std::string message, std::size_t end) const {
        // Line and column of the last byte before `end`, both counted from 1.
        std::size_t last = std::min(std::max<std::size_t>(end, 1), m_text.size()) - 1;
        std::string_view before = m_text.substr(0, last);
        std::size_t line =
            1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        std::size_t newline = before.rfind('\n');
        std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
        std::size_t column = last - line_start + 1;
        return std::unexpected(Error(std::move(message) + " at line " + std::to_string(line) +
                                     " column " + std::to_string(column)));
    }

    // Parses the member's own slice instead of looking its key up in a parsed object, so the value
    // is the one at this position even when the key is repeated.
    Json value_of(const Member& member) const {
        return Json::parse(
            m_text.substr(member.value_begin, member.value_end - member.value_begin));
    }

    std::unexpected<Error> wrong_type(const Member& member, std::string_view expected) const {
        return fail_at("invalid type: " + std::string(value_of(member).type_name()) +
                           ", expected " + std::string(expected),
                       member.value_end);
    }

    // The members named in `names`, each at most once (a field given twice is an error). A
    // member called `alias` counts as the field `alias_of`.
    std::expected<std::vector<const Member*>, Error> unique_fields(
        const ObjectLayout& layout, std::span<const std::string_view> names,
        std::string_view alias = {}, std::string_view alias_of = {}) const {
        // The result runs parallel to `names`, with null for a field that is absent. The pointers
        // refer into layout.members, so the layout must outlive them and must not be changed
        // meanwhile.
        std::vector<const Member*> found(names.size(), nullptr);
        for (const auto& member : layout.members) {
            // With the alias `name` for `version`, a manifest that gives both fails with a
            // duplicate field `version`, whichever comes first.
            std::string_view key = member.key == alias && !alias.empty() ? alias_of : member.key;
            auto it = std::find(names.begin(), names.end(), key);
            if (it == names.end()) {
                continue;  // fields that are not read are ignored
            }
            auto& slot = found[static_cast<std::size_t>(it - names.begin())];
            if (slot) {
                return fail_at("duplicate field `" + std::string(key) + "`", member.key_end);
            }
            slot = &member;
        }
        return found;
    }

    // An optional string field: absent and null read as none.
    std::expected<std::optional<std::string>, Error> optional_string(const Member* member) const {
        // Null and absent give the same result here, but the required fields do not use this
        // method: for them null is a wrong type.
        if (!member) {
            return std::nullopt;
        }
        Json value = value_of(*member);
        if (value.is_null()) {
            return std::nullopt;
        }
        if (!value.is_string()) {
            return wrong_type(*member, "a string");
        }
        return value.get<std::string>();
    }

    std::expected<std::string, Error> absolute_url(const Member& member) const {
        Json value = value_of(member);
        if (!value.is_string()) {
            return wrong_type(member, "a string");
        }
        auto url = parse_absolute_url(value.get_ref<const std::string&>());
        if (!url) {
            return fail_at("invalid value for `url`: " + url.error().message, member.value_end);
        }
        // Returns the parsed URL's own text, not the manifest's spelling.
        return url->href();
    }

    std::expected<PlatformEntry, Error> platform_entry(const Member& member) const {
        if (m_text[member.value_begin] != '{') {
            return wrong_type(member, "a platform entry object");
        }
        ObjectLayout layout = scan_object(m_text, member.value_begin);
        constexpr std::string_view NAMES[] = {"url", "signature"};
        auto fields = unique_fields(layout, NAMES);
        if (!fields) {
            return std::unexpected(fields.error());
        }
        // Fields are checked in the order of NAMES, so an entry lacking both reports `url`. There
        // is no member to point at, so the position is the end of the entry.
        for (std::size_t i = 0; i < 2; ++i) {
            if (!(*fields)[i]) {
                return fail_at("missing field `" + std::string(NAMES[i]) + "`", layout.end);
            }
        }
        return entry_from((*fields)[0], (*fields)[1]);
    }

    // Shared by both layouts: platform_entry passes the members of a nested object, read those of
    // the root. Neither pointer may be null.
    std::expected<PlatformEntry, Error> entry_from(const Member* url,
                                                   const Member* signature) const {
        PlatformEntry entry;
        auto href = absolute_url(*url);
        if (!href) {
            return std::unexpected(href.error());
        }
        entry.url = std::move(*href);
        Json text = value_of(*signature);
        if (!text.is_string()) {
            return wrong_type(*signature, "a string");
        }
        entry.signature = text.get<std::string>();
        return entry;
    }

    // Works through version, notes, pub_date and then the package, so with several faults the
    // earliest in this order is reported, not the earliest in the text. Duplicates among the known
    // fields come before all of these.
    std::expected<Manifest, Error> read(std::span<const std::string> platform_keys) const {
        // The JSON parser skips a UTF-8 byte order mark; so does this scan.
        std::size_t start = skip_space(m_text, m_text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
        if (m_text[start] != '{') {
            return fail_at("invalid type: " + std::string(Json::parse(m_text).type_name()) +
                               ", expected a release manifest object",
                           skip_value(m_text, start));
        }
        ObjectLayout root = scan_object(m_text, start);
        constexpr std::string_view NAMES[] = {"version",   "notes", "pub_date",
                                              "platforms", "url",   "signature"};
        auto fields = unique_fields(root, NAMES, "name", "version");
        if (!fields) {
            return std::unexpected(fields.error());
        }
        auto [version, notes, pub_date, platforms, url, signature] = std::tuple(
            (*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3], (*fields)[4], (*fields)[5]);

        Manifest manifest;
        if (!version) {
            return fail_at("missing field `version`", root.end);
        }
        Json version_text = value_of(*version);
        if (!version_text.is_string()) {
            return wrong_type(*version, "a string");
        }
        std::string_view text = version_text.get_ref<const std::string&>();
        // Drops every leading v, so "v1.2.3" is parsed as "1.2.3". For text of nothing but v's,
        // find_first_not_of gives npos and the minimum turns that into an empty remainder. `text`
        // views into version_text, which has to stay alive until it is parsed.
        text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
        auto parsed = semver::Version::parse_or_error(text);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        manifest.version = std::move(*parsed);

        auto notes_text = optional_string(notes);
        if (!notes_text) {
            return std::unexpected(notes_text.error());
        }
        manifest.notes = std::move(*notes_text);

        auto date = optional_string(pub_date);
        if (!date) {
            return std::unexpected(date.error());
        }
        // The date is only checked; the manifest keeps its text as it was written.
        if (*date) {
            if (auto valid = check_rfc3339(**date); !valid) {
                return std::unexpected(
                    Error("invalid value for `pub_date`: " + valid.error().message));
            }
        }
        manifest.pub_date = std::move(*date);

        // A null `platforms` counts as absent, so the manifest is then read in the single-package
        // form.
        if (platforms && value_of(*platforms).is_null()) {
            platforms = nullptr;
        }
        if (platforms) {
            // Multi-platform form: only the entries for this build's keys are read.
            if (m_text[platforms->value_begin] != '{') {
                return wrong_type(*platforms, "a map of platform entries");
            }
            manifest.multi_platform = true;
            ObjectLayout entries = scan_object(m_text, platforms->value_begin);
            // The keys are in the caller's order of preference, and `chosen` keeps that order
            // whatever the order in the text.
            std::vector<std::string_view> keys(platform_keys.begin(), platform_keys.end());
            auto chosen = unique_fields(entries, keys);
            if (!chosen) {
                return std::unexpected(chosen.error());
            }
            // The first key that has an entry supplies the package, but entries for later keys are
            // still read, so a malformed one fails the whole manifest. If none of the keys has an
            // entry, the package stays unset and that is no error here; multi_platform tells the
            // caller which form was read.
            for (const Member* entry : *chosen) {
                if (!entry) {
                    continue;
                }
                auto read_entry = platform_entry(*entry);
                if (!read_entry) {
                    return std::unexpected(read_entry.error());
                }
                if (!manifest.package) {
                    manifest.package = std::move(*read_entry);
                }
            }
        } else {
            // These two errors carry no position. They are for absent fields; a field that is
            // present but null reaches entry_from and fails there as a wrong type.
            if (!url) {
                return std::unexpected(
                    Error("the `url` field was not set on the updater response"));
            }
            if (!signature) {
                return std::unexpected(
                    Error("the `signature` field was not set on the updater response"));
            }
            auto entry = entry_from(url, signature);
            if (!entry) {
                return std::unexpected(entry.error());
            }
            manifest.package = std::move(*entry);
        }
        // The whole document, including the fields that were ignored above.
        manifest.raw = Json::parse(m_text);
        return manifest;
    }

private:
    std::string_view m_text;
};

// Reads exactly `count` decimal digits. `value` is overwritten even on failure, so it means
// something only when the result is true.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

// The error quotes the rejected text together with the reason, so callers need only put the
// field's name in front.
std::expected<Url, Error> parse_absolute_url(std::string_view text) {
    if (auto url = Url::parse(text)) {
        return std::move(*url);
    }
    return std::unexpected(Error("invalid URL `" + std::string(text) +
                                 "`: " + std::string(Url::failure_reason(text))));
}

std::expected<nlohmann::json, Error> parse_manifest_json(std::string_view body) {
    // Only parse errors are turned into a result here.
    try {
        return Json::parse(body);
    } catch (const Json::parse_error& error) {
        std::string message = error.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto close = message.find("] ");
            message.starts_with("[") && close != std::string::npos) {
            message.erase(0, close + 2);
        }
        return std::unexpected(Error("error decoding response body: " + message));
    }
}

std::expected<Manifest, Error> read_manifest(std::string_view body,
                                             std::span<const std::string> platform_keys) {
    // The parsed value is thrown away: this call is the gate that lets the scanner assume
    // well-formed text.
    if (auto json = parse_manifest_json(body); !json) {
        return std::unexpected(json.error());
    }
    // The reader parses slices and converts values with calls that can throw, so the library's
    // exceptions stop here and callers see only the expected result.
    try {
        return ManifestReader(body).read(platform_keys);
    } catch (const Json::exception& error) {
        return std::unexpected(Error(std::string("error reading the manifest: ") + error.what()));
    }
}

std::expected<void, Error> check_rfc3339(std::string_view text) {
    // date-time = full-date "T" full-time, e.g. 1985-04-12T23:20:50.52Z or ...-08:00.
    auto invalid = [] { return std::unexpected(Error("input contains invalid characters")); };
    auto too_short = [] { return std::unexpected(Error("premature end of input")); };
    auto out_of_range = [] { return std::unexpected(Error("input is out of range")); };
    int year, month, day, hour, minute, second;
    // Length is tested before digits so that text cut short is told apart from text with a wrong
    // character.
    auto field = [&](std::size_t pos, std::size_t count, int& value) -> std::optional<Error> {
        if (pos + count > text.size()) {
            return Error("premature end of input");
        }
        if (!digits(text, pos, count, value)) {
            return Error("input contains invalid characters");
        }
        return std::nullopt;
    };
    auto separator = [&](std::size_t pos, std::string_view allowed) -> std::optional<Error> {
        if (pos >= text.size()) {
            return Error("premature end of input");
        }
        if (allowed.find(text[pos]) == std::string_view::npos) {
            return Error("input contains invalid characters");
        }
        return std::nullopt;
    };
    struct Step {
        std::size_t pos;
        int* value;
        std::size_t count;
        std::string_view sep;
    };
    // A row with a `value` pointer reads digits, and one without it demands one byte out of `sep`.
    // The positions are fixed and cover bytes 0 to 18. When the loop finishes, all six numbers are
    // set, which the range check at the end depends on.
    const Step steps[] = {{0, &year, 4, ""},     {4, nullptr, 1, "-"},  {5, &month, 2, ""},
                          {7, nullptr, 1, "-"},  {8, &day, 2, ""},      {10, nullptr, 1, "Tt "},
                          {11, &hour, 2, ""},    {13, nullptr, 1, ":"}, {14, &minute, 2, ""},
                          {16, nullptr, 1, ":"}, {17, &second, 2, ""}};
    for (const auto& step : steps) {
        auto problem =
            step.value ? field(step.pos, step.count, *step.value) : separator(step.pos, step.sep);
        if (problem) {
            return std::unexpected(std::move(*problem));
        }
    }
    // Byte 19 is the first after the seconds. In 1985-04-12T23:20:50.52Z it is the dot, the digits
    // run from 20 to 21, and the Z at 22 ends the text.
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        std::size_t first = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
        }
        // A dot needs at least one digit after it.
        if (pos == first) {
            return pos == text.size() ? too_short() : invalid();
        }
    }
    // A time without a zone is refused as incomplete.
    if (pos >= text.size()) {
        return too_short();
    }
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        // The offset is only checked for form and range, not applied to the time. For -08:00 at
        // byte 19 the hour is at 20, the colon at 22 and the minute at 23, and six bytes are
        // consumed.
        int offset_hour, offset_minute;
        if (auto problem = field(pos + 1, 2, offset_hour)) {
            return std::unexpected(std::move(*problem));
        }
        if (auto problem = separator(pos + 3, ":")) {
            return std::unexpected(std::move(*problem));
        }
        if (auto problem = field(pos + 4, 2, offset_minute)) {
            return std::unexpected(std::move(*problem));
        }
        if (offset_hour > 23 || offset_minute > 59) {
            return out_of_range();
        }
        pos += 6;
    } else {
        return invalid();
    }
    if (pos != text.size()) {
        return std::unexpected(Error("trailing input"));
    }
    // 2000 and 2024 are leap years, 1900 and 2023 are not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it indexes DAYS; the short circuit keeps 0 or 13 from
    // reading outside the array. February 29 passes for 2024, where the limit is 28 + 1, and fails
    // for 2023. Second 60 is allowed for leap seconds, at any hour and minute.
    if (month < 1 || month > 12 || day < 1 ||
        day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 60) {
        return out_of_range();
    }
    return {};
}

}  // namespace qel::update
