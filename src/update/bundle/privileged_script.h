#pragma once
// The one-line shell script that replaces the bundle with administrator rights, and the
// AppleScript command that runs such a script on macOS.

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::update {

// Any thread. `word` as one single-quoted shell word: 'it'\''s' for it's.
std::string shell_quote(std::string_view word);

// Any thread. The replacement script, run by `sh -c` as administrator:
//
//   case "$(SWAP N B 2>/dev/null)" in swapped) rm -rf N;; failed) ...;; *) exit 1;; esac
//
// SWAP is the bundle's swap helper, which exchanges N and B atomically and prints "swapped"
// or "failed". When the swap fails, B is moved to H and N to B; if the second move fails, H
// goes back to B and the script exits with status 1. N is the new-bundle folder, B the bundle
// path and H "current_app" in the holding folder. Every path is one quoted shell word.
std::string privileged_script(const std::filesystem::path& swap_helper,
                              const std::filesystem::path& new_bundle,
                              const std::filesystem::path& bundle,
                              const std::filesystem::path& held_bundle);

// Any thread. `text` as an AppleScript string literal: backslashes doubled, double quotes
// escaped, the whole in double quotes.
std::string applescript_string_literal(std::string_view text);

// Any thread. The macOS command that runs `script` with administrator rights:
// do shell script "<script>" with administrator privileges
std::string applescript_command(std::string_view script);

}  // namespace qel::update
