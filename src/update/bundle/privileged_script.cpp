#include "update/bundle/privileged_script.h"

namespace qel::update {

std::string shell_quote(std::string_view word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string privileged_script(const std::filesystem::path& swap_helper,
                              const std::filesystem::path& new_bundle,
                              const std::filesystem::path& bundle,
                              const std::filesystem::path& held_bundle) {
    const std::string swap = shell_quote(swap_helper.native());
    const std::string n = shell_quote(new_bundle.native());
    const std::string b = shell_quote(bundle.native());
    const std::string h = shell_quote(held_bundle.native());
    // After a swap N holds the old bundle. Without one: B aside to H (a failure ends the
    // script with its status), N in, and H back when N cannot be put in place.
    return "case \"$(" + swap + " " + n + " " + b + " 2>/dev/null)\" in swapped) rm -rf " + n +
           ";; failed) mv -f " + b + " " + h + " || exit; mv -f " + n + " " + b + " || { mv -f " +
           h + " " + b + "; exit 1; }; rm -rf " + h + ";; *) exit 1;; esac";
}

std::string applescript_string_literal(std::string_view text) {
    std::string literal = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            literal += '\\';
        }
        literal += c;
    }
    literal += '"';
    return literal;
}

std::string applescript_command(std::string_view script) {
    return "do shell script " + applescript_string_literal(script) +
           " with administrator privileges";
}

}  // namespace qel::update
