#include "url/url_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "url/percent_encoding.h"

namespace qel {

using url::END_OF_INPUT;
using url::PercentEncodeSet;

namespace {

bool is_c0_control_or_space(char32_t c) {
    return c <= 0x20;
}

bool is_ascii_tab_or_newline(char32_t c) {
    return c == '\t' || c == '\n' || c == '\r';
}

// A Windows drive letter: an ASCII alpha followed by ':' or '|'.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && url::is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
           (text[1] == ':' || text[1] == '|');
}

// A normalized Windows drive letter: an ASCII alpha followed by ':'.
bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (url::ascii_lower(static_cast<unsigned char>(a[i])) !=
            url::ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Every dot segment starts with '.' or '%', which rules out nearly every segment at once.
bool may_be_dot_segment(std::string_view segment) {
    return !segment.empty() && segment.size() <= 6 && (segment[0] == '.' || segment[0] == '%');
}

bool is_single_dot_segment(std::string_view segment) {
    return may_be_dot_segment(segment) &&
           (segment == "." || equals_ignoring_ascii_case(segment, "%2e"));
}

bool is_double_dot_segment(std::string_view segment) {
    if (!may_be_dot_segment(segment)) {
        return false;
    }
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
           equals_ignoring_ascii_case(segment, "%2e.") ||
           equals_ignoring_ascii_case(segment, "%2e%2e");
}

bool is_file_scheme(std::string_view scheme) {
    return scheme.size() == 4 && scheme[0] == 'f' && scheme[1] == 'i' && scheme[2] == 'l' &&
           scheme[3] == 'e';
}

// Whether any byte is a C0 control (tabs and newlines among them) or above 0x7F, eight bytes at
// a time: the bytes at or above 0x80 show in the high bits, and subtracting 0x20 from each
// byte borrows into its high bit exactly when some byte is below 0x20.
bool has_control_or_non_ascii(std::string_view input) {
    constexpr uint64_t HIGH_BITS = 0x8080808080808080;
    constexpr uint64_t SPACES = 0x2020202020202020;
    auto word_has = [&](size_t at) {
        uint64_t word;
        std::memcpy(&word, input.data() + at, 8);
        return ((word | ((word - SPACES) & ~word)) & HIGH_BITS) != 0;
    };
    if (input.size() >= 8) {
        // The last word may overlap the one before it.
        for (size_t i = 0; i + 8 < input.size(); i += 8) {
            if (word_has(i)) {
                return true;
            }
        }
        return word_has(input.size() - 8);
    }
    for (size_t i = 0; i < input.size(); ++i) {
        const auto byte = static_cast<unsigned char>(input[i]);
        if (byte < 0x20 || byte >= 0x80) {
            return true;
        }
    }
    return false;
}

bool is_scheme_code_point(char32_t c) {
    return url::is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.';
}

}  // namespace

namespace url {

std::optional<Url> parse_url(std::string_view input, const Url* base, ParserUnits units,
                             std::string_view* failure) {
    // Nearly every input is ASCII without tabs or newlines, which a quick look tells; the
    // rest get a closer one.
    bool ascii = true;
    bool tab_or_newline = false;
    if (has_control_or_non_ascii(input)) {
        for (char byte : input) {
            ascii = ascii && static_cast<unsigned char>(byte) < 0x80;
            tab_or_newline =
                tab_or_newline || is_ascii_tab_or_newline(static_cast<unsigned char>(byte));
        }
    }
    if (units == ParserUnits::Fastest && (ascii || is_valid_utf8(input))) {
        // Bytes, where they lie. In UTF-8 every byte of a code point above U+007F is 0x80 or
        // more, so no such byte is taken for ASCII. 1. Remove any leading and trailing C0
        // control or space.
        while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input[0]))) {
            input.remove_prefix(1);
        }
        while (!input.empty() && is_c0_control_or_space(static_cast<unsigned char>(input.back()))) {
            input.remove_suffix(1);
        }
        // 2. Remove all ASCII tab or newline; only then is the input copied.
        std::string without_tabs;
        if (tab_or_newline) {
            without_tabs.assign(input);
            std::erase_if(without_tabs, [](char c) { return is_ascii_tab_or_newline(c); });
            input = without_tabs;
        }
        return BasicUrlParser<char>::parse(input, base, failure);
    }
    // Code points: invalid UTF-8 becomes U+FFFD before anything else, so that a tab inside a
    // broken sequence still breaks it (where bytes would heal it).
    std::u32string code_points = decode_utf8(input);
    // 1. Remove any leading and trailing C0 control or space.
    size_t begin = 0;
    size_t end = code_points.size();
    while (begin < end && is_c0_control_or_space(code_points[begin])) {
        ++begin;
    }
    while (end > begin && is_c0_control_or_space(code_points[end - 1])) {
        --end;
    }
    code_points.erase(end);
    code_points.erase(0, begin);
    // 2. Remove all ASCII tab or newline.
    std::erase_if(code_points, is_ascii_tab_or_newline);
    return BasicUrlParser<char32_t>::parse(code_points, base, failure);
}

}  // namespace url

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
    return url::parse_url(input, base, url::ParserUnits::Fastest);
}

std::string_view Url::failure_reason(std::string_view input, const Url* base) {
    std::string_view failure;
    return url::parse_url(input, base, url::ParserUnits::Fastest, &failure) ? std::string_view()
                                                                            : failure;
}

template <typename Unit>
std::optional<Url> BasicUrlParser<Unit>::parse(std::basic_string_view<Unit> input, const Url* base,
                                               std::string_view* failure) {
    std::optional<Url> url(std::in_place, Url::ParserKey());
    BasicUrlParser parser(input, base, *url);
    if (!parser.run()) {
        if (failure != nullptr) {
            *failure = parser.m_failure;
        }
        url.reset();
    }
    return url;
}

template <typename Unit>
BasicUrlParser<Unit>::BasicUrlParser(std::basic_string_view<Unit> input, const Url* base, Url& url)
    : m_input(input), m_size(static_cast<std::ptrdiff_t>(input.size())), m_base(base), m_url(url) {}

template <typename Unit>
void BasicUrlParser<Unit>::set_scheme(std::string_view scheme) {
    m_url.m_scheme.assign(scheme);
    scheme_changed();
}

template <typename Unit>
void BasicUrlParser<Unit>::scheme_changed() {
    m_special = is_special_scheme(m_url.m_scheme);
    m_file = is_file_scheme(m_url.m_scheme);
}

template <typename Unit>
char32_t BasicUrlParser<Unit>::unit(std::ptrdiff_t index) const {
    if constexpr (std::is_same_v<Unit, char>) {
        return static_cast<unsigned char>(m_input[static_cast<size_t>(index)]);
    } else {
        return m_input[static_cast<size_t>(index)];
    }
}

template <typename Unit>
char32_t BasicUrlParser<Unit>::at(std::ptrdiff_t offset) const {
    const std::ptrdiff_t index = m_pointer + offset;
    if (index < 0 || index >= m_size) {
        return END_OF_INPUT;
    }
    return unit(index);
}

template <typename Unit>
template <typename Predicate>
std::ptrdiff_t BasicUrlParser<Unit>::run_end(std::ptrdiff_t index, Predicate continues_run) const {
    while (index < m_size && continues_run(unit(index))) {
        ++index;
    }
    return index;
}

template <typename Unit>
bool BasicUrlParser<Unit>::remaining_starts_with(std::string_view text) const {
    for (size_t i = 0; i < text.size(); ++i) {
        if (at(static_cast<std::ptrdiff_t>(i) + 1) != static_cast<unsigned char>(text[i])) {
            return false;
        }
    }
    return true;
}

template <typename Unit>
bool BasicUrlParser<Unit>::starts_with_windows_drive_letter() const {
    // Its length is 2 or more, its first two code points are a Windows drive letter, and it is
    // 2 long or its third code point is '/', '\', '?' or '#'.
    const char32_t first = at(0);
    const char32_t second = at(1);
    if (first == END_OF_INPUT || !url::is_ascii_alpha(first) || (second != ':' && second != '|')) {
        return false;
    }
    const char32_t third = at(2);
    return third == END_OF_INPUT || third == '/' || third == '\\' || third == '?' || third == '#';
}

template <typename Unit>
bool BasicUrlParser<Unit>::ends_authority(char32_t c) const {
    return c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (m_special && c == '\\');
}

template <typename Unit>
std::string_view BasicUrlParser<Unit>::text(std::ptrdiff_t first, std::ptrdiff_t last) {
    if constexpr (std::is_same_v<Unit, char>) {
        return m_input.substr(static_cast<size_t>(first), static_cast<size_t>(last - first));
    } else {
        m_text.clear();
        for (std::ptrdiff_t i = first; i < last; ++i) {
            url::append_utf8(m_text, unit(i));
        }
        return m_text;
    }
}

template <typename Unit>
void BasicUrlParser<Unit>::append_encoded(std::string& out, std::ptrdiff_t first,
                                          std::ptrdiff_t last, PercentEncodeSet set) const {
    if constexpr (std::is_same_v<Unit, char>) {
        url::append_percent_encoded(
            out, m_input.substr(static_cast<size_t>(first), static_cast<size_t>(last - first)),
            set);
    } else {
        for (std::ptrdiff_t i = first; i < last; ++i) {
            url::append_percent_encoded(out, unit(i), set);
        }
    }
}

template <typename Unit>
void BasicUrlParser<Unit>::shorten_path() {
    // A file URL's path that is only a normalized drive letter keeps it.
    auto& path = m_url.m_path;
    if (m_file && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
        return;
    }
    if (!path.empty()) {
        path.pop_back();
    }
}

// Where the Standard says "set state to S and decrease pointer by 1", so that the next turn of
// the loop hands the same code point to S, a state calls S with it at once instead.
template <typename Unit>
bool BasicUrlParser<Unit>::run() {
    while (true) {
        // States move the pointer back to -1 at the most, and it moves on before it is read
        // again, so here it is never below 0.
        const char32_t c = m_pointer < m_size ? unit(m_pointer) : END_OF_INPUT;
        Step step = Step::Continue;
        switch (m_state) {
            case State::SchemeStart:
                step = scheme_start_state(c);
                break;
            case State::Scheme:
                step = scheme_state(c);
                break;
            case State::NoScheme:
                step = no_scheme_state(c);
                break;
            case State::SpecialRelativeOrAuthority:
                step = special_relative_or_authority_state(c);
                break;
            case State::PathOrAuthority:
                step = path_or_authority_state(c);
                break;
            case State::Relative:
                step = relative_state(c);
                break;
            case State::RelativeSlash:
                step = relative_slash_state(c);
                break;
            case State::SpecialAuthoritySlashes:
                step = special_authority_slashes_state(c);
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                step = special_authority_ignore_slashes_state(c);
                break;
            case State::Authority:
                step = authority_state(c);
                break;
            case State::Host:
                step = host_state(c);
                break;
            case State::Port:
                step = port_state(c);
                break;
            case State::File:
                step = file_state(c);
                break;
            case State::FileSlash:
                step = file_slash_state(c);
                break;
            case State::FileHost:
                step = file_host_state(c);
                break;
            case State::PathStart:
                step = path_start_state(c);
                break;
            case State::Path:
                step = path_state(c);
                break;
            case State::OpaquePath:
                step = opaque_path_state(c);
                break;
            case State::Query:
                step = query_state(c);
                break;
            case State::Fragment:
                step = fragment_state(c);
                break;
        }
        if (step == Step::Failure) {
            return false;
        }
        // Stop once a state has run with the pointer on the end of the input.
        if (m_pointer >= m_size) {
            return true;
        }
        ++m_pointer;
    }
}

// Scheme start state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::scheme_start_state(char32_t c) {
    // 1. An ASCII alpha starts the scheme. This is the input's first code point, so the buffer
    // of this state and the next is the input from its start to the pointer.
    if (url::is_ascii_alpha(c)) {
        m_state = State::Scheme;
        return Step::Continue;
    }
    // 2. Otherwise the input has no scheme.
    m_state = State::NoScheme;
    return no_scheme_state(c);
}

// Scheme state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::scheme_state(char32_t c) {
    // 1. ASCII alphanumeric, '+', '-' and '.' continue the scheme (the buffer being the input up
    // to the pointer, there is nothing to append): the whole run of them is taken in one step.
    if (is_scheme_code_point(c)) {
        m_pointer = run_end(m_pointer, is_scheme_code_point) - 1;
        return Step::Continue;
    }
    // 2. A ':' ends it: the scheme is the buffer, ASCII lowercased.
    if (c == ':') {
        std::string& scheme = m_url.m_scheme;
        if constexpr (std::is_same_v<Unit, char>) {
            scheme.assign(m_input.data(), static_cast<size_t>(m_pointer));
        } else {
            scheme.resize(static_cast<size_t>(m_pointer));
            std::ranges::transform(m_input.substr(0, scheme.size()), scheme.begin(),
                                   [](char32_t u) { return static_cast<char>(u); });
        }
        for (char& letter : scheme) {
            letter = static_cast<char>(url::ascii_lower(static_cast<unsigned char>(letter)));
        }
        scheme_changed();
        if (m_file) {
            m_state = State::File;
        } else if (m_special && m_base != nullptr && m_base->m_scheme == m_url.m_scheme) {
            // The base is special too, so it has no opaque path.
            m_state = State::SpecialRelativeOrAuthority;
        } else if (m_special) {
            m_state = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with("/")) {
            m_state = State::PathOrAuthority;
            ++m_pointer;
        } else {
            m_url.m_has_opaque_path = true;
            m_state = State::OpaquePath;
        }
        return Step::Continue;
    }
    // 3. Anything else: there was no scheme after all; start over from the first code point.
    m_state = State::NoScheme;
    m_pointer = -1;
    return Step::Continue;
}

// No scheme state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::no_scheme_state(char32_t c) {
    // 1. Without a base, or against an opaque path other than for a fragment, fail.
    if (m_base == nullptr) {
        return fail("relative URL without a base");
    }
    if (m_base->m_has_opaque_path && c != '#') {
        return fail("relative URL with a base that cannot have one");
    }
    // 2. A fragment alone against an opaque-path base.
    if (m_base->m_has_opaque_path && c == '#') {
        set_scheme(m_base->m_scheme);
        m_url.m_has_opaque_path = true;
        m_url.m_opaque_path = m_base->m_opaque_path;
        m_url.m_query = m_base->m_query;
        m_url.m_fragment = "";
        m_state = State::Fragment;
        return Step::Continue;
    }
    // 3-4.
    if (!is_file_scheme(m_base->m_scheme)) {
        m_state = State::Relative;
        return relative_state(c);
    }
    m_state = State::File;
    return file_state(c);
}

// Special relative or authority state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::special_relative_or_authority_state(
    char32_t c) {
    if (c == '/' && remaining_starts_with("/")) {
        m_state = State::SpecialAuthorityIgnoreSlashes;
        ++m_pointer;
        return Step::Continue;
    }
    m_state = State::Relative;
    return relative_state(c);
}

// Path or authority state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::path_or_authority_state(char32_t c) {
    if (c == '/') {
        m_state = State::Authority;
        m_buffer_start = m_pointer + 1;
        return Step::Continue;
    }
    m_state = State::Path;
    return path_state(c);
}

// Relative state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::relative_state(char32_t c) {
    // 2. Set url's scheme to base's scheme.
    set_scheme(m_base->m_scheme);
    // 3-4. A slash (or a backslash in a special URL) starts a new authority or path.
    if (c == '/' || (m_special && c == '\\')) {
        m_state = State::RelativeSlash;
        return Step::Continue;
    }
    // 5. Otherwise everything up to the path comes from the base.
    m_url.m_username = m_base->m_username;
    m_url.m_password = m_base->m_password;
    m_url.m_host = m_base->m_host;
    m_url.m_port = m_base->m_port;
    m_url.m_path = m_base->m_path;
    m_url.m_query = m_base->m_query;
    if (c == '?') {
        m_url.m_query = "";
        m_state = State::Query;
    } else if (c == '#') {
        m_url.m_fragment = "";
        m_state = State::Fragment;
    } else if (c != END_OF_INPUT) {
        m_url.m_query.reset();
        shorten_path();
        m_state = State::Path;
        return path_state(c);
    }
    return Step::Continue;
}

// Relative slash state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::relative_slash_state(char32_t c) {
    if (m_special && (c == '/' || c == '\\')) {
        m_state = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
        m_state = State::Authority;
        m_buffer_start = m_pointer + 1;
    } else {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
        m_state = State::Path;
        return path_state(c);
    }
    return Step::Continue;
}

// Special authority slashes state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::special_authority_slashes_state(
    char32_t c) {
    m_state = State::SpecialAuthorityIgnoreSlashes;
    if (c == '/' && remaining_starts_with("/")) {
        ++m_pointer;
        return Step::Continue;
    }
    return special_authority_ignore_slashes_state(c);
}

// Special authority ignore slashes state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::special_authority_ignore_slashes_state(
    char32_t c) {
    if (c != '/' && c != '\\') {
        m_state = State::Authority;
        m_buffer_start = m_pointer;
        return authority_state(c);
    }
    return Step::Continue;
}

// Authority state. Its buffer is the input from m_buffer_start to the pointer.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::authority_state(char32_t c) {
    // 1. An '@' ends the credentials gathered so far in the buffer.
    if (c == '@') {
        // 1.2. A second '@' belongs to the credentials: "%40" before the buffer.
        if (m_at_sign_seen) {
            (m_password_token_seen ? m_url.m_password : m_url.m_username) += "%40";
        }
        m_at_sign_seen = true;
        // 1.4. The first ':' separates the username from the password; every code point is
        // userinfo percent-encoded onto the one it belongs to.
        std::ptrdiff_t username_end = m_buffer_start;
        if (!m_password_token_seen) {
            while (username_end < m_pointer && unit(username_end) != ':') {
                ++username_end;
            }
            append_encoded(m_url.m_username, m_buffer_start, username_end,
                           PercentEncodeSet::Userinfo);
            if (username_end < m_pointer) {
                m_password_token_seen = true;
                ++username_end;
            }
        }
        append_encoded(m_url.m_password, username_end, m_pointer, PercentEncodeSet::Userinfo);
        // 1.5. Set buffer to the empty string.
        m_buffer_start = m_pointer + 1;
        return Step::Continue;
    }
    // 2. The end of the authority: back to where the buffer starts, to parse it as the host.
    if (ends_authority(c)) {
        if (m_at_sign_seen && m_buffer_start == m_pointer) {
            return fail("credentials without a host");
        }
        m_pointer = m_buffer_start - 1;
        m_state = State::Host;
        return Step::Continue;
    }
    // 3. Otherwise append c to buffer: the pointer moves over the whole run up to the next '@'
    // or the end of the authority.
    m_pointer = run_end(m_pointer, [this](char32_t u) { return u != '@' && !ends_authority(u); });
    --m_pointer;
    return Step::Continue;
}

// Host state (and hostname state, which differs only for setters). Its buffer is the input from
// m_buffer_start to the pointer.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::host_state(char32_t c) {
    const Host::Syntax syntax = m_special ? Host::Syntax::Special : Host::Syntax::Opaque;
    // 2. A ':' outside brackets ends the host and starts the port.
    if (c == ':' && !m_inside_brackets) {
        if (m_buffer_start == m_pointer) {
            return fail("empty host");
        }
        std::string_view why;
        auto host = Host::parse(text(m_buffer_start, m_pointer), syntax, &why);
        if (!host) {
            return fail(why);
        }
        m_url.m_host = std::move(*host);
        m_state = State::Port;
        m_buffer_start = m_pointer + 1;
        return Step::Continue;
    }
    // 3. The end of the authority ends the host.
    if (ends_authority(c)) {
        if (m_special && m_buffer_start == m_pointer) {
            return fail("empty host");
        }
        std::string_view why;
        auto host = Host::parse(text(m_buffer_start, m_pointer), syntax, &why);
        if (!host) {
            return fail(why);
        }
        m_url.m_host = std::move(*host);
        m_state = State::PathStart;
        return path_start_state(c);
    }
    // 4. Brackets hide the ':' of an IPv6 address. c goes into the buffer, and so does every
    // code point after it up to the next ':' outside brackets or the end of the authority.
    while (true) {
        if (c == '[') {
            m_inside_brackets = true;
        } else if (c == ']') {
            m_inside_brackets = false;
        }
        c = at(1);
        if ((c == ':' && !m_inside_brackets) || ends_authority(c)) {
            return Step::Continue;
        }
        ++m_pointer;
    }
}

// Port state. Its buffer is the input from m_buffer_start to the pointer.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::port_state(char32_t c) {
    // 1. Digits make the port; the whole run of them is taken in one step.
    if (url::is_ascii_digit(c)) {
        m_pointer = run_end(m_pointer, [](char32_t u) { return url::is_ascii_digit(u); }) - 1;
        return Step::Continue;
    }
    // 2. The end of the authority ends the port.
    if (ends_authority(c)) {
        if (m_buffer_start != m_pointer) {
            uint32_t port = 0;
            for (std::ptrdiff_t i = m_buffer_start; i < m_pointer; ++i) {
                port = port * 10 + (unit(i) - '0');
                if (port > 65535) {
                    return fail("port number out of range");
                }
            }
            // The scheme's default port is not kept.
            if (default_port_for_scheme(m_url.m_scheme) == port) {
                m_url.m_port.reset();
            } else {
                m_url.m_port = static_cast<uint16_t>(port);
            }
        }
        m_state = State::PathStart;
        return path_start_state(c);
    }
    // 3. Anything else is failure.
    return fail("invalid port number");
}

// File state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::file_state(char32_t c) {
    // 1-2.
    set_scheme("file");
    m_url.m_host = Host::empty();
    // 3. A slash or backslash leads to the host.
    if (c == '/' || c == '\\') {
        m_state = State::FileSlash;
        return Step::Continue;
    }
    // 4. Against a file base, the host, path and query come from the base.
    if (m_base != nullptr && is_file_scheme(m_base->m_scheme)) {
        m_url.m_host = m_base->m_host;
        m_url.m_path = m_base->m_path;
        m_url.m_query = m_base->m_query;
        if (c == '?') {
            m_url.m_query = "";
            m_state = State::Query;
        } else if (c == '#') {
            m_url.m_fragment = "";
            m_state = State::Fragment;
        } else if (c != END_OF_INPUT) {
            m_url.m_query.reset();
            // A drive letter starts a new path; anything else is relative to the base's.
            if (!starts_with_windows_drive_letter()) {
                shorten_path();
            } else {
                m_url.m_path.clear();
            }
            m_state = State::Path;
            return path_state(c);
        }
        return Step::Continue;
    }
    // 5.
    m_state = State::Path;
    return path_state(c);
}

// File slash state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::file_slash_state(char32_t c) {
    if (c == '/' || c == '\\') {
        m_state = State::FileHost;
        m_buffer_start = m_pointer + 1;
        return Step::Continue;
    }
    if (m_base != nullptr && is_file_scheme(m_base->m_scheme)) {
        m_url.m_host = m_base->m_host;
        // The base's drive letter carries over to a path that has none of its own.
        if (!starts_with_windows_drive_letter() && !m_base->m_path.empty() &&
            is_normalized_windows_drive_letter(m_base->m_path[0])) {
            m_url.m_path.push_back(m_base->m_path[0]);
        }
    }
    m_state = State::Path;
    return path_state(c);
}

// File host state. Its buffer is the input from m_buffer_start to the pointer.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::file_host_state(char32_t c) {
    auto ends_file_host = [](char32_t u) {
        return u == END_OF_INPUT || u == '/' || u == '\\' || u == '?' || u == '#';
    };
    if (ends_file_host(c)) {
        const std::string_view buffer = text(m_buffer_start, m_pointer);
        --m_pointer;
        // 1.1. "file://C:/" is a drive letter, not a host: the buffer goes on into the path.
        if (is_windows_drive_letter(buffer)) {
            m_buffer.assign(buffer);
            m_state = State::Path;
            return Step::Continue;
        }
        // 1.2. No host.
        if (buffer.empty()) {
            m_url.m_host = Host::empty();
            m_state = State::PathStart;
            return Step::Continue;
        }
        // 1.3. A host; "localhost" means none.
        std::string_view why;
        auto host = Host::parse(buffer, Host::Syntax::Special, &why);
        if (!host) {
            return fail(why);
        }
        if (host->kind() == HostKind::Domain && host->text() == "localhost") {
            host = Host::empty();
        }
        m_url.m_host = std::move(*host);
        m_state = State::PathStart;
        return Step::Continue;
    }
    // 2. Otherwise append c to buffer: the pointer moves over the whole run up to the end of
    // the host.
    m_pointer = run_end(m_pointer, [&](char32_t u) { return !ends_file_host(u); }) - 1;
    return Step::Continue;
}

// Path start state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::path_start_state(char32_t c) {
    if (m_special) {
        m_state = State::Path;
        return c != '/' && c != '\\' ? path_state(c) : Step::Continue;
    }
    if (c == '?') {
        m_url.m_query = "";
        m_state = State::Query;
    } else if (c == '#') {
        m_url.m_fragment = "";
        m_state = State::Fragment;
    } else if (c != END_OF_INPUT) {
        m_state = State::Path;
        return c != '/' ? path_state(c) : Step::Continue;
    }
    return Step::Continue;
}

// Path state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::path_state(char32_t c) {
    const bool slash = c == '/' || (m_special && c == '\\');
    // 1. The end of a segment.
    if (c == END_OF_INPUT || slash || c == '?' || c == '#') {
        // The list of segments is allocated once, for as many as the path has left.
        if (m_url.m_path.capacity() == 0) {
            std::ptrdiff_t segments = 1;
            for (std::ptrdiff_t i = m_pointer; i < m_size; ++i) {
                const char32_t u = unit(i);
                if (u == '?' || u == '#') {
                    break;
                }
                segments += u == '/' || (m_special && u == '\\');
            }
            m_url.m_path.reserve(static_cast<size_t>(segments));
        }
        if (is_double_dot_segment(m_buffer)) {
            // 1.2. ".." removes the last segment; at the end it leaves an empty one.
            shorten_path();
            if (!slash) {
                m_url.m_path.emplace_back();
            }
        } else if (is_single_dot_segment(m_buffer) && !slash) {
            // 1.3. "." at the end leaves an empty segment.
            m_url.m_path.emplace_back();
        } else if (!is_single_dot_segment(m_buffer)) {
            // 1.4. A drive letter at the start of a file path is normalized to "X:".
            if (m_file && m_url.m_path.empty() && is_windows_drive_letter(m_buffer)) {
                m_buffer[1] = ':';
            }
            m_url.m_path.push_back(std::move(m_buffer));
        }
        m_buffer.clear();
        if (c == '?') {
            m_url.m_query = "";
            m_state = State::Query;
        } else if (c == '#') {
            m_url.m_fragment = "";
            m_state = State::Fragment;
        }
        return Step::Continue;
    }
    // 2. Otherwise UTF-8 percent-encode c using the path percent-encode set, and with it the
    // whole run up to the segment's end.
    const std::ptrdiff_t end = run_end(m_pointer, [this](char32_t u) {
        return u != '/' && !(m_special && u == '\\') && u != '?' && u != '#';
    });
    append_encoded(m_buffer, m_pointer, end, PercentEncodeSet::Path);
    m_pointer = end - 1;
    return Step::Continue;
}

// Opaque path state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::opaque_path_state(char32_t c) {
    if (c == '?') {
        m_url.m_query = "";
        m_state = State::Query;
    } else if (c == '#') {
        m_url.m_fragment = "";
        m_state = State::Fragment;
    } else if (c == ' ') {
        // A space just before the query or fragment is encoded, so that the path does not end
        // in a space that would be lost when the query or fragment is removed.
        if (remaining_starts_with("?") || remaining_starts_with("#")) {
            m_url.m_opaque_path += "%20";
        } else {
            m_url.m_opaque_path += ' ';
        }
    } else if (c != END_OF_INPUT) {
        // c and the run after it up to the next '?', '#' or space.
        const std::ptrdiff_t end =
            run_end(m_pointer, [](char32_t u) { return u != '?' && u != '#' && u != ' '; });
        append_encoded(m_url.m_opaque_path, m_pointer, end, PercentEncodeSet::C0Control);
        m_pointer = end - 1;
    }
    return Step::Continue;
}

// Query state. Each run of code points is percent-encoded onto the query as it is read, rather
// than gathered in the buffer first: the bytes are the same, as nothing else touches the query
// in between.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::query_state(char32_t c) {
    // 1. '#' or the end ends the query.
    if (c == '#' || c == END_OF_INPUT) {
        if (c == '#') {
            m_url.m_fragment = "";
            m_state = State::Fragment;
        }
        return Step::Continue;
    }
    // 2. c and everything up to the next '#'.
    const std::ptrdiff_t end = run_end(m_pointer, [](char32_t u) { return u != '#'; });
    const PercentEncodeSet set =
        m_special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query;
    append_encoded(*m_url.m_query, m_pointer, end, set);
    m_pointer = end - 1;
    return Step::Continue;
}

// Fragment state.
template <typename Unit>
typename BasicUrlParser<Unit>::Step BasicUrlParser<Unit>::fragment_state(char32_t c) {
    // c and everything after it.
    if (c != END_OF_INPUT) {
        append_encoded(*m_url.m_fragment, m_pointer, m_size, PercentEncodeSet::Fragment);
        m_pointer = m_size - 1;
    }
    return Step::Continue;
}

template class BasicUrlParser<char>;
template class BasicUrlParser<char32_t>;

}  // namespace qel
