#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace qel {

// The basic URL parser: the URL Standard's state machine over the input's code points. One
// parser parses one input; use Url::parse.
class UrlParser {
public:
    UrlParser(std::string_view input, const Url* base);

    // The URL, or none when the input is not one.
    std::optional<Url> run();
    // Why the input is not a URL, in a few words, after run gave none.
    std::string_view failure() const { return m_failure; }

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // What a state tells the loop: go on, or stop with failure.
    enum class Step { Continue, Failure };

    Step scheme_start_state(char32_t c);
    Step scheme_state(char32_t c);
    Step no_scheme_state(char32_t c);
    Step special_relative_or_authority_state(char32_t c);
    Step path_or_authority_state(char32_t c);
    Step relative_state(char32_t c);
    Step relative_slash_state(char32_t c);
    Step special_authority_slashes_state(char32_t c);
    Step special_authority_ignore_slashes_state(char32_t c);
    Step authority_state(char32_t c);
    Step host_state(char32_t c);
    Step port_state(char32_t c);
    Step file_state(char32_t c);
    Step file_slash_state(char32_t c);
    Step file_host_state(char32_t c);
    Step path_start_state(char32_t c);
    Step path_state(char32_t c);
    Step opaque_path_state(char32_t c);
    Step query_state(char32_t c);
    Step fragment_state(char32_t c);

    // The code point at pointer + offset, or END_OF_INPUT past the end.
    char32_t at(std::ptrdiff_t offset) const;
    // Whether the code points after the pointer start with text (ASCII).
    bool remaining_starts_with(std::string_view text) const;
    // Whether the code points from the pointer on start with a Windows drive letter.
    bool starts_with_windows_drive_letter() const;
    // Whether c ends the authority, host or port: EOF, '/', '?', '#', or '\' in a special URL.
    bool ends_authority(char32_t c) const;
    void shorten_path();
    // Sets the URL's scheme and whether it is special.
    void set_scheme(std::string scheme);
    // Records why parsing failed and stops it.
    Step fail(std::string_view reason) {
        m_failure = reason;
        return Step::Failure;
    }

    std::u32string m_input;
    const Url* m_base;
    Url m_url;
    // Whether the URL's scheme, as far as it is known, is special.
    bool m_special = false;
    State m_state = State::SchemeStart;
    std::ptrdiff_t m_pointer = 0;
    // The buffer holds UTF-8.
    std::string m_buffer;
    bool m_at_sign_seen = false;
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
    std::string_view m_failure;
};

}  // namespace qel
