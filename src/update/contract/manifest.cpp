/*
 * Turns the body of an update answer into a Manifest in two stages. A single pass of the JSON
 * parser feeds ManifestEvents, which notes the wanted fields with their byte offsets and builds
 * the whole answer as a JSON value. ManifestReader then checks those notes in a fixed order and
 * returns the manifest or the first failure. Offsets come from one counter that the iterator
 * advances and the events read, so it has to outlive both. The reader runs once the parse has
 * succeeded, because a broken body leaves the notes half filled.
 */
#include "update/contract/manifest.h"

#include <algorithm>
#include <vector>

#include "url/url.h"

namespace qel::update {
namespace {

using Json = nlohmann::json;

// Walks the body for the JSON parser and counts the bytes it has taken, so that each parser
// event knows where in the body it stands.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The counter is held by pointer, so copies that the parser makes of the iterator still add to
    // the same total.
    CountingIterator(const char* at, std::size_t* taken) : m_at(at), m_taken(taken) {}
    reference operator*() const { return *m_at; }
    CountingIterator& operator++() {
        ++m_at;
        ++*m_taken;
        return *this;
    }
    // The copy shares the counter, which therefore goes up by one here, not by two.
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return m_at == other.m_at; }
    bool operator!=(const CountingIterator& other) const { return m_at != other.m_at; }

private:
    const char* m_at;
    std::size_t* m_taken;
};

// What a field of interest held: its JSON type, its text when it is a string, its value when it
// is a whole number from 0 up, and the offset just past its last byte (for the messages).
struct FieldValue {
    // For an object member this is set when its key is seen, before the value; the type stays
    // empty until the value has been read.
    bool present = false;
    // Views the string literals that the events pass in, so nothing has to own the text.
    std::string_view type;
    std::string text;
    std::size_t end = 0;
    // Set for numbers the parser reports as unsigned: 12 has a count, while -3, 1.5 and 1e3 have
    // none and are refused later as a size.
    std::optional<std::uint64_t> count = std::nullopt;

    bool is_string() const { return type == "string"; }
    bool is_null() const { return type == "null"; }
};

// The first field given twice in an object, with the offset just past its key.
struct Duplicate {
    std::string name;
    std::size_t end = 0;
};

// One object whose named fields are read: a release manifest, a map of platform entries or one
// entry. Only the named fields are recorded; every other member is ignored.
struct ObjectFields {
    // Indexed like the matching name list; the constructor of ManifestEvents gives it that length,
    // and it does not grow afterwards.
    std::vector<FieldValue> fields;
    std::optional<Duplicate> duplicate;
    std::size_t end = 0;  // just past the closing brace
};

// The fields of each object, by the position of the name in these lists.
constexpr std::string_view MANIFEST_FIELDS[] = {"version", "notes",     "pub_date", "platforms",
                                                "url",     "signature", "size"};
// These must follow the order of MANIFEST_FIELDS, since on_key() stores a value by its position in
// that list and read() fetches it by these constants.
constexpr std::size_t VERSION = 0, NOTES = 1, PUB_DATE = 2, PLATFORMS = 3, URL = 4, SIGNATURE = 5,
                      SIZE = 6;
constexpr std::string_view ENTRY_FIELDS[] = {"url", "signature", "size"};
constexpr std::size_t ENTRY_URL = 0, ENTRY_SIGNATURE = 1, ENTRY_SIZE = 2;

// Reads the parser's events in one pass: records the fields that a manifest may have with
// their positions, builds the whole answer as a JSON value, and notes the first field given
// twice and the first container nested too deep. The parser never throws through it.
class ManifestEvents {
public:
    // The slots are sized here once and for all, because the stack frames keep pointers into these
    // vectors during the parse. Entry i belongs to platform key i. The `false` given to m_dom
    // turns its exceptions off.
    ManifestEvents(std::span<const std::string> platform_keys, const std::size_t* taken,
                   std::string_view text)
        : m_platform_keys(platform_keys), m_taken(taken), m_text(text), m_dom(m_raw, false) {
        m_root.fields.resize(std::size(MANIFEST_FIELDS));
        m_platforms.fields.resize(platform_keys.size());
        m_entries.resize(platform_keys.size());
        for (auto& entry : m_entries) {
            entry.fields.resize(std::size(ENTRY_FIELDS));
        }
    }

    // Parser events.
    bool null() {
        scalar("null");
        return forward([&] { return m_dom.null(); });
    }
    bool boolean(bool value) {
        scalar("boolean");
        return forward([&] { return m_dom.boolean(value); });
    }
    bool number_integer(Json::number_integer_t value) {
        number();
        return forward([&] { return m_dom.number_integer(value); });
    }
    // The one number event that passes a count on; the signed and floating-point ones leave it
    // empty.
    bool number_unsigned(Json::number_unsigned_t value) {
        number(value);
        return forward([&] { return m_dom.number_unsigned(value); });
    }
    bool number_float(Json::number_float_t value, const std::string& text) {
        number();
        return forward([&] { return m_dom.number_float(value, text); });
    }
    bool string(std::string& value) {
        // The text is copied into its slot before the event goes on to m_dom, which receives the
        // string by non-const reference.
        if (FieldValue* field = take_target()) {
            *field = FieldValue{true, "string", value, *m_taken};
        }
        return forward([&] { return m_dom.string(value); });
    }
    bool binary(Json::binary_t& value) {
        scalar("binary");
        return forward([&] { return m_dom.binary(value); });
    }
    bool start_object(std::size_t size) {
        // Recording comes first so that a container that breaks the depth limit sets m_too_deep
        // before forward() looks at it, and is itself left out of the JSON value.
        open(Container::Object);
        return forward([&] { return m_dom.start_object(size); });
    }
    bool key(std::string& name) {
        on_key(name);
        return forward([&] { return m_dom.key(name); });
    }
    bool end_object() {
        close("object");
        return forward([&] { return m_dom.end_object(); });
    }
    bool start_array(std::size_t size) {
        open(Container::Array);
        return forward([&] { return m_dom.start_array(size); });
    }
    bool end_array() {
        close("array");
        return forward([&] { return m_dom.end_array(); });
    }
    // Keeps the message and returns false, which ends the parse without an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        m_parse_error = error.what();
        return false;
    }

    const std::optional<std::string>& parse_failure() const { return m_parse_error; }
    const FieldValue& root_value() const { return m_root_value; }
    const std::optional<std::size_t>& too_deep() const { return m_too_deep; }
    const ObjectFields& root() const { return m_root; }
    const ObjectFields& platforms() const { return m_platforms; }
    const ObjectFields& entry(std::size_t index) const { return m_entries[index]; }
    Json take_raw() { return std::move(m_raw); }

private:
    enum class Container { Object, Array };
    enum class Role { Root, Platforms, Entry, Other };

    // One open container. The pointers lead into the members of ManifestEvents, not into the
    // stack, so they stay valid when the stack grows or shrinks.
    struct Frame {
        Role role;
        ObjectFields* object;  // the fields this object records, for the roles that read any
        // Null for a container inside an array or under an ignored key. It is filled in close(),
        // as the end offset is not known before.
        FieldValue* value;     // where this container's own type and end go, if anywhere
        FieldValue* target = nullptr;       // where the value of the current member goes
        // Outlives `target`, which take_target() clears: open() still needs it to tell which
        // member the new container belongs to.
        std::optional<std::size_t> member;  // the current member's index in the field list
    };

    // Returning true keeps the parser going past the depth limit, so a syntax error further on is
    // still found and is reported in place of the depth.
    template <typename Event>
    bool forward(Event event) {
        // Past the depth limit the answer is refused anyway; it is not built.
        return m_too_deep ? true : event();
    }

    // Where the value that starts now is recorded, if anywhere; it is recorded once.
    FieldValue* take_target() {
        // No container is open, so this is the top-level value of the body.
        if (m_stack.empty()) {
            return &m_root_value;
        }
        // Array frames never get a target, so their elements yield null here and are not recorded.
        return std::exchange(m_stack.back().target, nullptr);
    }

    void scalar(std::string_view type) {
        if (FieldValue* field = take_target()) {
            *field = FieldValue{true, type, {}, *m_taken};
        }
    }

    // The lexer reads one byte past a number before it reports it, except at the end.
    void number(std::optional<std::uint64_t> count = std::nullopt) {
        // In {"size":12} the closing brace has been taken when 12 is reported: the counter is 11,
        // byte 10 is "}", and the end becomes 10. In valid JSON no byte that can follow a number
        // is in the set below, so the test tells the two cases apart.
        std::size_t end = *m_taken;
        if (end > 0 &&
            std::string_view("0123456789+-.eE").find(m_text[end - 1]) == std::string_view::npos) {
            --end;
        }
        if (FieldValue* field = take_target()) {
            *field = FieldValue{true, "number", {}, end, count};
        }
    }

    // Gives the new container its role from where it stands: the top object is the manifest, an
    // object under `platforms` is the map, and an object under a wanted key of that map is an
    // entry. Anything else is Other, whose keys are ignored. A `platforms` array is Other too; its
    // type is recorded on closing and refused by the reader.
    void open(Container container) {
        const bool at_root = m_stack.empty();
        // Points into m_stack, so it must not be used after the push_back below, which may move
        // the frames.
        const Frame* parent = at_root ? nullptr : &m_stack.back();
        FieldValue* value = take_target();
        Role role = Role::Other;
        ObjectFields* object = nullptr;
        if (container == Container::Object) {
            if (at_root) {
                role = Role::Root;
                object = &m_root;
            } else if (parent->role == Role::Root && parent->member == PLATFORMS &&
                       value != nullptr) {
                role = Role::Platforms;
                object = &m_platforms;
            } else if (parent->role == Role::Platforms && parent->member && value != nullptr) {
                role = Role::Entry;
                object = &m_entries[*parent->member];
            }
        }
        m_stack.push_back(Frame{role, object, value, nullptr, std::nullopt});
        // The new frame is already counted, so the top-level container is level 1 and exactly
        // MAX_MANIFEST_DEPTH levels are accepted. The first excess is kept, with the offset just
        // past its opening bracket.
        if (!m_too_deep && m_stack.size() > MAX_MANIFEST_DEPTH) {
            m_too_deep = *m_taken;
        }
    }

    // Chooses the slot for the value that follows this key, or none.
    void on_key(const std::string& name) {
        Frame& frame = m_stack.back();
        // Without this reset, the value of an ignored key could be taken for that of the member
        // before it.
        frame.target = nullptr;
        frame.member.reset();
        std::span<const std::string_view> names;
        // Backs the `names` span for the platform keys, which are std::string and not views; it
        // has to live until the search is done.
        std::vector<std::string_view> keys;
        std::string_view field = name;
        switch (frame.role) {
            case Role::Root:
                names = MANIFEST_FIELDS;
                // Both names share one slot, so an object with `name` and `version` counts as
                // giving `version` twice.
                if (field == "name") {
                    field = "version";  // the version's other name
                }
                break;
            case Role::Platforms:
                keys.assign(m_platform_keys.begin(), m_platform_keys.end());
                names = keys;
                break;
            case Role::Entry:
                names = ENTRY_FIELDS;
                break;
            case Role::Other:
                return;
        }
        // If a platform key were listed twice, the first position would be found and the later
        // slot would stay absent.
        auto it = std::find(names.begin(), names.end(), field);
        if (it == names.end()) {
            return;  // fields that are not read are ignored
        }
        const auto index = static_cast<std::size_t>(it - names.begin());
        FieldValue& slot = frame.object->fields[index];
        // The first value stays. Target and member remain empty, so a second `platforms` object
        // gets the role Other and its entries do not mix with those of the first.
        if (slot.present) {
            if (!frame.object->duplicate) {
                frame.object->duplicate = Duplicate{std::string(field), *m_taken};
            }
            return;  // the second value is not read
        }
        slot.present = true;
        frame.target = &slot;
        frame.member = index;
    }

    // Completes the notes on the innermost container: its own end, used for "missing field"
    // messages, and the type and end of the slot it fills in its parent.
    void close(std::string_view type) {
        // Copied, because pop_back() destroys the original.
        Frame frame = m_stack.back();
        m_stack.pop_back();
        if (frame.object) {
            frame.object->end = *m_taken;
        }
        if (frame.value) {
            frame.value->present = true;
            frame.value->type = type;
            frame.value->end = *m_taken;
        }
    }

    std::span<const std::string> m_platform_keys;
    const std::size_t* m_taken;
    std::string_view m_text;
    // Must be declared before m_dom, which is constructed with a reference to it and writes the
    // answer into it.
    Json m_raw;
    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    std::vector<Frame> m_stack;
    FieldValue m_root_value;
    ObjectFields m_root;
    ObjectFields m_platforms;
    std::vector<ObjectFields> m_entries;
    std::optional<std::size_t> m_too_deep;
    std::optional<std::string> m_parse_error;
};

// Turns what the events recorded into a manifest, checking the fields in a fixed order so that
// a body with several faults always gets the same message.
class ManifestReader {
public:
    ManifestReader(std::string_view text, const ManifestEvents& events)
        : m_text(text), m_events(events) {}

    std::unexpected<ManifestError> fail(std::string message) const {
        return std::unexpected(ManifestError(ManifestFailure::Unusable, std::move(message)));
    }

    std::unexpected<ManifestError> fail_at(std::string message, std::size_t end) const {
        // Line and column of the last byte before `end`, both counted from 1.
        std::size_t last = std::min(std::max<std::size_t>(end, 1), m_text.size()) - 1;
        std::string_view before = m_text.substr(0, last);
        std::size_t line =
            1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        std::size_t newline = before.rfind('\n');
        std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
        std::size_t column = last - line_start + 1;
        return fail(std::move(message) + " at line " + std::to_string(line) + " column " +
                    std::to_string(column));
    }

    std::unexpected<ManifestError> wrong_type(const FieldValue& value,
                                              std::string_view expected) const {
        return fail_at(
            "invalid type: " + std::string(value.type) + ", expected " + std::string(expected),
            value.end);
    }

    std::unexpected<ManifestError> duplicate(const Duplicate& field) const {
        return fail_at("duplicate field `" + field.name + "`", field.end);
    }

    // An optional string field: absent and null read as none.
    std::expected<std::optional<std::string>, ManifestError> optional_string(
        const FieldValue& value) const {
        if (!value.present || value.is_null()) {
            return std::nullopt;
        }
        if (!value.is_string()) {
            return wrong_type(value, "a string");
        }
        return value.text;
    }

    // An optional package size: absent and null read as none; a number must be a whole number
    // of bytes.
    std::expected<std::optional<std::uint64_t>, ManifestError> optional_size(
        const FieldValue& value) const {
        if (!value.present || value.is_null()) {
            return std::nullopt;
        }
        if (value.type != "number") {
            return wrong_type(value, "a number of bytes");
        }
        if (!value.count) {
            return fail_at("invalid value for `size`: not a whole number of bytes", value.end);
        }
        return value.count;
    }

    // Serves both manifest forms. Null counts as a wrong type for the URL and the signature,
    // unlike for the size.
    std::expected<PlatformEntry, ManifestError> entry_from(const FieldValue& url,
                                                           const FieldValue& signature,
                                                           const FieldValue& size) const {
        if (!url.is_string()) {
            return wrong_type(url, "a string");
        }
        auto parsed = parse_absolute_url(url.text);
        if (!parsed) {
            return fail_at("invalid value for `url`: " + parsed.error().message, url.end);
        }
        if (!signature.is_string()) {
            return wrong_type(signature, "a string");
        }
        auto bytes = optional_size(size);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        // The address is kept as the parsed URL writes it, not as the text that was sent.
        return PlatformEntry{parsed->href(), signature.text, *bytes};
    }

    std::expected<PlatformEntry, ManifestError> platform_entry(const FieldValue& value,
                                                               const ObjectFields& entry) const {
        // Tested first, since the fields of `entry` are filled only when the value was an object.
        if (value.type != "object") {
            return wrong_type(value, "a platform entry object");
        }
        if (entry.duplicate) {
            return duplicate(*entry.duplicate);
        }
        for (std::size_t i : {ENTRY_URL, ENTRY_SIGNATURE}) {
            if (!entry.fields[i].present) {
                return fail_at("missing field `" + std::string(ENTRY_FIELDS[i]) + "`", entry.end);
            }
        }
        return entry_from(entry.fields[ENTRY_URL], entry.fields[ENTRY_SIGNATURE],
                          entry.fields[ENTRY_SIZE]);
    }

    // The order of the checks decides which message a body with several faults gets, so moving one
    // changes what is reported. Faults in fields the chosen form does not use are not reported,
    // such as a bad top-level `url` beside a `platforms` map.
    std::expected<Manifest, ManifestError> read() const {
        const FieldValue& root_value = m_events.root_value();
        if (root_value.type != "object") {
            return wrong_type(root_value, "a release manifest object");
        }
        // Has to precede any success, because the JSON value is incomplete past the limit.
        if (const auto& deep = m_events.too_deep()) {
            return fail_at(
                "the answer nests deeper than " + std::to_string(MAX_MANIFEST_DEPTH) + " levels",
                *deep);
        }
        const ObjectFields& root = m_events.root();
        if (root.duplicate) {
            return duplicate(*root.duplicate);
        }

        Manifest manifest;
        const FieldValue& version = root.fields[VERSION];
        if (!version.present) {
            return fail_at("missing field `version`", root.end);
        }
        if (!version.is_string()) {
            return wrong_type(version, "a string");
        }
        auto parsed = semver::Version::parse_or_error(semver::without_leading_v(version.text));
        if (!parsed) {
            return fail(parsed.error().message);
        }
        manifest.version = std::move(*parsed);

        auto notes = optional_string(root.fields[NOTES]);
        if (!notes) {
            return std::unexpected(notes.error());
        }
        manifest.notes = std::move(*notes);

        auto date = optional_string(root.fields[PUB_DATE]);
        if (!date) {
            return std::unexpected(date.error());
        }
        if (*date) {
            if (auto valid = check_rfc3339(**date); !valid) {
                return fail("invalid value for `pub_date`: " + valid.error().message);
            }
        }
        // The date is checked but kept as the text that was sent.
        manifest.pub_date = std::move(*date);

        const FieldValue& platforms = root.fields[PLATFORMS];
        // A null `platforms` selects the single-package form, while an empty map {} selects this
        // one and yields a manifest with no package.
        if (platforms.present && !platforms.is_null()) {
            // Multi-platform form: only the entries for this build's keys are read.
            if (platforms.type != "object") {
                return wrong_type(platforms, "a map of platform entries");
            }
            manifest.multi_platform = true;
            const ObjectFields& entries = m_events.platforms();
            if (entries.duplicate) {
                return duplicate(*entries.duplicate);
            }
            // Slots follow the order of the platform keys, so the first key present supplies the
            // package. Entries for later keys are still checked, and a faulty one fails the whole
            // manifest.
            for (std::size_t i = 0; i < entries.fields.size(); ++i) {
                if (!entries.fields[i].present) {
                    continue;
                }
                auto entry = platform_entry(entries.fields[i], m_events.entry(i));
                if (!entry) {
                    return std::unexpected(entry.error());
                }
                if (!manifest.package) {
                    manifest.package = std::move(*entry);
                }
            }
            // Also reached when no key matched: that is a success with `package` left empty, not a
            // failure.
            return manifest;
        }
        if (!root.fields[URL].present) {
            return fail("the `url` field was not set on the updater response");
        }
        if (!root.fields[SIGNATURE].present) {
            return fail("the `signature` field was not set on the updater response");
        }
        auto entry = entry_from(root.fields[URL], root.fields[SIGNATURE], root.fields[SIZE]);
        if (!entry) {
            return std::unexpected(entry.error());
        }
        manifest.package = std::move(*entry);
        return manifest;
    }

private:
    std::string_view m_text;
    const ManifestEvents& m_events;
};

// Reads exactly `count` digits, with no sign or blank allowed: "20" gives 2, then 2 * 10 + 0 = 20.
// On failure `value` may hold a partial number. Callers ask for 2 or 4 digits, which fit an int.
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

std::expected<Url, Error> parse_absolute_url(std::string_view text) {
    if (auto url = Url::parse(text)) {
        return std::move(*url);
    }
    return std::unexpected(Error("invalid URL `" + std::string(text) +
                                 "`: " + std::string(Url::failure_reason(text))));
}

std::expected<Manifest, ManifestError> read_manifest(std::string_view body,
                                                     std::span<const std::string> platform_keys) {
    try {
        // Declared before `events` and the iterators, which all keep its address.
        std::size_t taken = 0;
        ManifestEvents events(platform_keys, &taken, body);
        // The result is not needed, because a failure is kept by parse_error(). Text after the
        // JSON value is a syntax error as well.
        Json::sax_parse(CountingIterator(body.data(), &taken),
                        CountingIterator(body.data() + body.size(), &taken), &events);
        if (const auto& failure = events.parse_failure()) {
            std::string message = *failure;
            // Drop the library's "[json.exception.parse_error.101] " tag.
            if (auto close = message.find("] ");
                message.starts_with("[") && close != std::string::npos) {
                message.erase(0, close + 2);
            }
            return std::unexpected(ManifestError(ManifestFailure::NotJson,
                                                 "error decoding response body: " + message));
        }
        auto manifest = ManifestReader(body, events).read();
        if (manifest) {
            // Moved out last, once the reader has finished with the events.
            manifest->raw = events.take_raw();
        }
        return manifest;
    } catch (const std::exception& error) {
        // Only running out of memory is left to throw here; it fails this answer alone.
        return std::unexpected(ManifestError(
            ManifestFailure::Unusable, std::string("error reading the manifest: ") + error.what()));
    }
}

// Checks the shape from left to right and the ranges of date and time at the end. A text with
// month 13 that also lacks its offset is therefore reported as ending too soon, not as out of
// range.
std::expected<void, Error> check_rfc3339(std::string_view text) {
    // date-time = full-date "T" full-time, e.g. 1985-04-12T23:20:50.52Z or ...-08:00.
    auto invalid = [] { return std::unexpected(Error("input contains invalid characters")); };
    auto too_short = [] { return std::unexpected(Error("premature end of input")); };
    auto out_of_range = [] { return std::unexpected(Error("input is out of range")); };
    // Left unset here; the range check reads them after every step of the table has succeeded.
    int year, month, day, hour, minute, second;
    auto field = [&](std::size_t pos, std::size_t count, int& value) -> std::optional<Error> {
        // digits() returns false both for a short text and for a wrong character, so the length is
        // tested here first to give each its own message.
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
    // A step with a null `value` expects one character out of `sep`; the others read `count`
    // digits into `value`.
    struct Step {
        std::size_t pos;
        int* value;
        std::size_t count;
        std::string_view sep;
    };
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
    // The table covers positions 0 to 18, the length of 1985-04-12T23:20:50.
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        std::size_t first = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
        }
        // A point needs at least one digit after it: "50." ends too soon and "50.Z" has a wrong
        // character. There is no upper limit on the digits.
        if (pos == first) {
            return pos == text.size() ? too_short() : invalid();
        }
    }
    // The offset is required; a time without one is refused.
    if (pos >= text.size()) {
        return too_short();
    }
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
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
        // The sign plays no part, so -00:00 passes just as +00:00 does.
        if (offset_hour > 23 || offset_minute > 59) {
            return out_of_range();
        }
        // Sign, two digits, colon and two digits, as in -08:00.
        pos += 6;
    } else {
        return invalid();
    }
    if (pos != text.size()) {
        return std::unexpected(Error("trailing input"));
    }
    // 2024 and 2000 are leap years, 1900 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes DAYS, so the order of these conditions matters. For
    // 2023-02-29 the limit is 28 + 0 and the date is refused; in 2024 it is 28 + 1. Second 60 is
    // let through as a leap second, at any minute.
    if (month < 1 || month > 12 || day < 1 ||
        day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 60) {
        return out_of_range();
    }
    return {};
}

}  // namespace qel::update
