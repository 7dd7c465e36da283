#include "url/url_parser.h"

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

bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
           equals_ignoring_ascii_case(segment, "%2e.") ||
           equals_ignoring_ascii_case(segment, "%2e%2e");
}

size_t code_point_length(std::string_view utf8) {
    size_t count = 0;
    for (char byte : utf8) {
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
    return UrlParser(input, base).run();
}

std::string_view Url::failure_reason(std::string_view input, const Url* base) {
    UrlParser parser(input, base);
    return parser.run() ? std::string_view() : parser.failure();
}

UrlParser::UrlParser(std::string_view input, const Url* base)
    : m_input(url::decode_utf8(input)), m_base(base) {
    // 1. Remove any leading and trailing C0 control or space.
    size_t begin = 0;
    size_t end = m_input.size();
    while (begin < end && is_c0_control_or_space(m_input[begin])) {
        ++begin;
    }
    while (end > begin && is_c0_control_or_space(m_input[end - 1])) {
        --end;
    }
    m_input.erase(end);
    m_input.erase(0, begin);
    // 2. Remove all ASCII tab or newline.
    std::erase_if(m_input, is_ascii_tab_or_newline);
}

void UrlParser::set_scheme(std::string scheme) {
    m_url.m_scheme = std::move(scheme);
    m_special = is_special_scheme(m_url.m_scheme);
}

char32_t UrlParser::at(std::ptrdiff_t offset) const {
    const std::ptrdiff_t index = m_pointer + offset;
    if (index < 0 || index >= static_cast<std::ptrdiff_t>(m_input.size())) {
        return END_OF_INPUT;
    }
    return m_input[static_cast<size_t>(index)];
}

bool UrlParser::remaining_starts_with(std::string_view text) const {
    for (size_t i = 0; i < text.size(); ++i) {
        if (at(static_cast<std::ptrdiff_t>(i) + 1) != static_cast<unsigned char>(text[i])) {
            return false;
        }
    }
    return true;
}

bool UrlParser::starts_with_windows_drive_letter() const {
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

bool UrlParser::ends_authority(char32_t c) const {
    return c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (m_special && c == '\\');
}

void UrlParser::shorten_path() {
    // A file URL's path that is only a normalized drive letter keeps it.
    auto& path = m_url.m_path;
    if (m_url.m_scheme == "file" && path.size() == 1 &&
        is_normalized_windows_drive_letter(path[0])) {
        return;
    }
    if (!path.empty()) {
        path.pop_back();
    }
}

std::optional<Url> UrlParser::run() {
    while (true) {
        const char32_t c = at(0);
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
            return std::nullopt;
        }
        // Stop once a state has run with the pointer on the end of the input.
        if (m_pointer >= static_cast<std::ptrdiff_t>(m_input.size())) {
            break;
        }
        ++m_pointer;
    }
    return std::move(m_url);
}

// Scheme start state.
UrlParser::Step UrlParser::scheme_start_state(char32_t c) {
    // 1. An ASCII alpha starts the scheme.
    if (url::is_ascii_alpha(c)) {
        m_buffer += static_cast<char>(url::ascii_lower(c));
        m_state = State::Scheme;
        return Step::Continue;
    }
    // 2. Otherwise the input has no scheme.
    m_state = State::NoScheme;
    --m_pointer;
    return Step::Continue;
}

// Scheme state.
UrlParser::Step UrlParser::scheme_state(char32_t c) {
    // 1. ASCII alphanumeric, '+', '-' and '.' continue the scheme.
    if (url::is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
        m_buffer += static_cast<char>(url::ascii_lower(c));
        return Step::Continue;
    }
    // 2. A ':' ends it.
    if (c == ':') {
        set_scheme(std::move(m_buffer));
        m_buffer.clear();
        if (m_url.m_scheme == "file") {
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
    m_buffer.clear();
    m_state = State::NoScheme;
    m_pointer = -1;
    return Step::Continue;
}

// No scheme state.
UrlParser::Step UrlParser::no_scheme_state(char32_t c) {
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
    m_state = m_base->m_scheme != "file" ? State::Relative : State::File;
    --m_pointer;
    return Step::Continue;
}

// Special relative or authority state.
UrlParser::Step UrlParser::special_relative_or_authority_state(char32_t c) {
    if (c == '/' && remaining_starts_with("/")) {
        m_state = State::SpecialAuthorityIgnoreSlashes;
        ++m_pointer;
    } else {
        m_state = State::Relative;
        --m_pointer;
    }
    return Step::Continue;
}

// Path or authority state.
UrlParser::Step UrlParser::path_or_authority_state(char32_t c) {
    if (c == '/') {
        m_state = State::Authority;
    } else {
        m_state = State::Path;
        --m_pointer;
    }
    return Step::Continue;
}

// Relative state.
UrlParser::Step UrlParser::relative_state(char32_t c) {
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
        --m_pointer;
    }
    return Step::Continue;
}

// Relative slash state.
UrlParser::Step UrlParser::relative_slash_state(char32_t c) {
    if (m_special && (c == '/' || c == '\\')) {
        m_state = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
        m_state = State::Authority;
    } else {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
        m_state = State::Path;
        --m_pointer;
    }
    return Step::Continue;
}

// Special authority slashes state.
UrlParser::Step UrlParser::special_authority_slashes_state(char32_t c) {
    if (c == '/' && remaining_starts_with("/")) {
        ++m_pointer;
    } else {
        --m_pointer;
    }
    m_state = State::SpecialAuthorityIgnoreSlashes;
    return Step::Continue;
}

// Special authority ignore slashes state.
UrlParser::Step UrlParser::special_authority_ignore_slashes_state(char32_t c) {
    if (c != '/' && c != '\\') {
        m_state = State::Authority;
        --m_pointer;
    }
    return Step::Continue;
}

// Authority state.
UrlParser::Step UrlParser::authority_state(char32_t c) {
    // 1. An '@' ends the credentials gathered so far in the buffer.
    if (c == '@') {
        // 1.2. A second '@' belongs to the credentials.
        if (m_at_sign_seen) {
            m_buffer.insert(0, "%40");
        }
        m_at_sign_seen = true;
        // 1.4. The first ':' separates the username from the password.
        // The buffer is UTF-8, and every byte of a non-ASCII code point is encoded, so it can
        // be encoded byte by byte.
        for (char byte : m_buffer) {
            if (byte == ':' && !m_password_token_seen) {
                m_password_token_seen = true;
                continue;
            }
            std::string& target = m_password_token_seen ? m_url.m_password : m_url.m_username;
            url::append_percent_encoded_byte(target, byte, PercentEncodeSet::Userinfo);
        }
        m_buffer.clear();
        return Step::Continue;
    }
    // 2. The end of the authority: go back and parse the buffer as the host.
    if (ends_authority(c)) {
        if (m_at_sign_seen && m_buffer.empty()) {
            return fail("credentials without a host");
        }
        m_pointer -= static_cast<std::ptrdiff_t>(code_point_length(m_buffer)) + 1;
        m_buffer.clear();
        m_state = State::Host;
        return Step::Continue;
    }
    // 3. Otherwise append c to buffer.
    url::append_utf8(m_buffer, c);
    return Step::Continue;
}

// Host state (and hostname state, which differs only for setters).
UrlParser::Step UrlParser::host_state(char32_t c) {
    const Host::Syntax syntax = m_special ? Host::Syntax::Special : Host::Syntax::Opaque;
    // 2. A ':' outside brackets ends the host and starts the port.
    if (c == ':' && !m_inside_brackets) {
        if (m_buffer.empty()) {
            return fail("empty host");
        }
        std::string_view why;
        auto host = Host::parse(m_buffer, syntax, &why);
        if (!host) {
            return fail(why);
        }
        m_url.m_host = std::move(*host);
        m_buffer.clear();
        m_state = State::Port;
        return Step::Continue;
    }
    // 3. The end of the authority ends the host.
    if (ends_authority(c)) {
        --m_pointer;
        if (m_special && m_buffer.empty()) {
            return fail("empty host");
        }
        std::string_view why;
        auto host = Host::parse(m_buffer, syntax, &why);
        if (!host) {
            return fail(why);
        }
        m_url.m_host = std::move(*host);
        m_buffer.clear();
        m_state = State::PathStart;
        return Step::Continue;
    }
    // 4. Brackets hide the ':' of an IPv6 address.
    if (c == '[') {
        m_inside_brackets = true;
    } else if (c == ']') {
        m_inside_brackets = false;
    }
    url::append_utf8(m_buffer, c);
    return Step::Continue;
}

// Port state.
UrlParser::Step UrlParser::port_state(char32_t c) {
    // 1. Digits make the port.
    if (url::is_ascii_digit(c)) {
        m_buffer += static_cast<char>(c);
        return Step::Continue;
    }
    // 2. The end of the authority ends the port.
    if (ends_authority(c)) {
        if (!m_buffer.empty()) {
            uint32_t port = 0;
            for (char digit : m_buffer) {
                port = port * 10 + static_cast<uint32_t>(digit - '0');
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
            m_buffer.clear();
        }
        m_state = State::PathStart;
        --m_pointer;
        return Step::Continue;
    }
    // 3. Anything else is failure.
    return fail("invalid port number");
}

// File state.
UrlParser::Step UrlParser::file_state(char32_t c) {
    // 1-2.
    set_scheme("file");
    m_url.m_host = Host::empty();
    // 3. A slash or backslash leads to the host.
    if (c == '/' || c == '\\') {
        m_state = State::FileSlash;
        return Step::Continue;
    }
    // 4. Against a file base, the host, path and query come from the base.
    if (m_base != nullptr && m_base->m_scheme == "file") {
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
            --m_pointer;
        }
        return Step::Continue;
    }
    // 5.
    m_state = State::Path;
    --m_pointer;
    return Step::Continue;
}

// File slash state.
UrlParser::Step UrlParser::file_slash_state(char32_t c) {
    if (c == '/' || c == '\\') {
        m_state = State::FileHost;
        return Step::Continue;
    }
    if (m_base != nullptr && m_base->m_scheme == "file") {
        m_url.m_host = m_base->m_host;
        // The base's drive letter carries over to a path that has none of its own.
        if (!starts_with_windows_drive_letter() && !m_base->m_path.empty() &&
            is_normalized_windows_drive_letter(m_base->m_path[0])) {
            m_url.m_path.push_back(m_base->m_path[0]);
        }
    }
    m_state = State::Path;
    --m_pointer;
    return Step::Continue;
}

// File host state.
UrlParser::Step UrlParser::file_host_state(char32_t c) {
    if (c == END_OF_INPUT || c == '/' || c == '\\' || c == '?' || c == '#') {
        --m_pointer;
        // 1.1. "file://C:/" is a drive letter, not a host: the buffer goes on into the path.
        if (is_windows_drive_letter(m_buffer)) {
            m_state = State::Path;
            return Step::Continue;
        }
        // 1.2. No host.
        if (m_buffer.empty()) {
            m_url.m_host = Host::empty();
            m_state = State::PathStart;
            return Step::Continue;
        }
        // 1.3. A host; "localhost" means none.
        std::string_view why;
        auto host = Host::parse(m_buffer, Host::Syntax::Special, &why);
        if (!host) {
            return fail(why);
        }
        if (host->kind() == HostKind::Domain && host->text() == "localhost") {
            host = Host::empty();
        }
        m_url.m_host = std::move(*host);
        m_buffer.clear();
        m_state = State::PathStart;
        return Step::Continue;
    }
    url::append_utf8(m_buffer, c);
    return Step::Continue;
}

// Path start state.
UrlParser::Step UrlParser::path_start_state(char32_t c) {
    if (m_special) {
        m_state = State::Path;
        if (c != '/' && c != '\\') {
            --m_pointer;
        }
    } else if (c == '?') {
        m_url.m_query = "";
        m_state = State::Query;
    } else if (c == '#') {
        m_url.m_fragment = "";
        m_state = State::Fragment;
    } else if (c != END_OF_INPUT) {
        m_state = State::Path;
        if (c != '/') {
            --m_pointer;
        }
    }
    return Step::Continue;
}

// Path state.
UrlParser::Step UrlParser::path_state(char32_t c) {
    const bool slash = c == '/' || (m_special && c == '\\');
    // 1. The end of a segment.
    if (c == END_OF_INPUT || slash || c == '?' || c == '#') {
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
            if (m_url.m_scheme == "file" && m_url.m_path.empty() &&
                is_windows_drive_letter(m_buffer)) {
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
    // 2. Otherwise UTF-8 percent-encode c using the path percent-encode set.
    url::append_percent_encoded(m_buffer, c, PercentEncodeSet::Path);
    return Step::Continue;
}

// Opaque path state.
UrlParser::Step UrlParser::opaque_path_state(char32_t c) {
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
        url::append_percent_encoded(m_url.m_opaque_path, c, PercentEncodeSet::C0Control);
    }
    return Step::Continue;
}

// Query state.
UrlParser::Step UrlParser::query_state(char32_t c) {
    if (c == '#' || c == END_OF_INPUT) {
        const PercentEncodeSet set =
            m_special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query;
        std::string& query = *m_url.m_query;
        for (char byte : m_buffer) {
            url::append_percent_encoded_byte(query, byte, set);
        }
        m_buffer.clear();
        if (c == '#') {
            m_url.m_fragment = "";
            m_state = State::Fragment;
        }
        return Step::Continue;
    }
    url::append_utf8(m_buffer, c);
    return Step::Continue;
}

// Fragment state.
UrlParser::Step UrlParser::fragment_state(char32_t c) {
    if (c != END_OF_INPUT) {
        url::append_percent_encoded(*m_url.m_fragment, c, PercentEncodeSet::Fragment);
    }
    return Step::Continue;
}

}  // namespace qel
