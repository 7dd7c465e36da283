#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "url/percent_encoding.h"
#include "url/url.h"

namespace qel {

// The basic URL parser: the URL Standard's state machine over the input's units. Unit is char
// (bytes) for well-formed UTF-8 input, and char32_t (code points) otherwise. Bytes give what
// code points give: an ASCII code point is one byte, and the states only ever compare code
// points with ASCII, while everything else they copy or percent-encode, which, byte by byte,
// gives the same UTF-8. One parser parses one input, already trimmed of leading and trailing
// C0 controls and spaces and rid of tabs and newlines; use Url::parse.
template <typename Unit>
class BasicUrlParser {
public:
    // The URL, or none when the input is not one; failure, when given, then says why in a few
    // words. Any thread may call it.
    static std::optional<Url> parse(std::basic_string_view<Unit> input, const Url* base,
                                    std::string_view* failure);

private:
    // The parser fills url, which its caller owns, so that the URL is never moved.
    BasicUrlParser(std::basic_string_view<Unit> input, const Url* base, Url& url);

    // Whether the input is a URL; when not, m_failure says why.
    bool run();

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

    // The code point at index, which must be inside the input.
    char32_t unit(std::ptrdiff_t index) const;
    // The code point at pointer + offset, or END_OF_INPUT outside the input.
    char32_t at(std::ptrdiff_t offset) const;
    // The index of the first code point from index on that does not continue a run, or the
    // input's end: states that only append code points take a whole run in one step.
    template <typename Predicate>
    std::ptrdiff_t run_end(std::ptrdiff_t index, Predicate continues_run) const;
    // Whether the code points after the pointer start with text (ASCII).
    bool remaining_starts_with(std::string_view text) const;
    // Whether the code points from the pointer on start with a Windows drive letter.
    bool starts_with_windows_drive_letter() const;
    // Whether c ends the authority, host or port: EOF, '/', '?', '#', or '\' in a special URL.
    bool ends_authority(char32_t c) const;
    // The code points from first to last as UTF-8: a view of the input itself when it is bytes.
    std::string_view text(std::ptrdiff_t first, std::ptrdiff_t last);
    // UTF-8 percent-encodes the code points from first to last with set onto out.
    void append_encoded(std::string& out, std::ptrdiff_t first, std::ptrdiff_t last,
                        url::PercentEncodeSet set) const;
    void shorten_path();
    // Sets the URL's scheme, and whether it is special or "file".
    void set_scheme(std::string_view scheme);
    // Sets whether the URL's scheme is special or "file" after it changed.
    void scheme_changed();
    // Records why parsing failed and stops it.
    Step fail(std::string_view reason) {
        m_failure = reason;
        return Step::Failure;
    }

    std::basic_string_view<Unit> m_input;
    std::ptrdiff_t m_size;
    const Url* m_base;
    Url& m_url;
    // Whether the URL's scheme, as far as it is known, is special, and whether it is "file".
    bool m_special = false;
    bool m_file = false;
    State m_state = State::SchemeStart;
    std::ptrdiff_t m_pointer = 0;
    // The buffer of the path states (and of the file host state when it holds a drive
    // letter), UTF-8.
    std::string m_buffer;
    // The authority, host, port and file host states only ever append the code point under
    // the pointer to their buffer, so their buffer is the input from here to the pointer and is
    // read where it lies.
    std::ptrdiff_t m_buffer_start = 0;
    // Where text() puts UTF-8 made from code points.
    std::string m_text;
    bool m_at_sign_seen = false;
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
    std::string_view m_failure;
};

namespace url {

// Which units the parser walks. Fastest takes bytes where the input is well-formed UTF-8
// (nearly always, and always for ASCII) and code points otherwise; CodePoints takes code points
// whatever the input, so that tests can check that both give the same result.
enum class ParserUnits { Fastest, CodePoints };

// Parses UTF-8 input as Url::parse does, walking the given units; failure, when given, gets
// why the input is not a URL. Any thread may call it.
std::optional<Url> parse_url(std::string_view input, const Url* base, ParserUnits units,
                             std::string_view* failure = nullptr);

}  // namespace url
}  // namespace qel
