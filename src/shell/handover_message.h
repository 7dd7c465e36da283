#pragma once
// What a later launch hands to the first instance, and the bytes that carry it over the
// rendezvous socket. Plain C++, so that its reader can be fuzzed without a display.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::shell {

// What a later launch hands to the first instance.
struct Handover {
    std::vector<std::string> arguments;
    std::string working_dir;
    // The activation token that the desktop gave the later launch (XDG_ACTIVATION_TOKEN, or the
    // X11 startup id DESKTOP_STARTUP_ID); with it the first instance may raise its window.
    // Empty when there was none, when it was not an acceptable token, and from launches of
    // older versions.
    std::string activation_token;

    bool operator==(const Handover&) const = default;
};

// Longest activation token passed on. Real tokens are a few dozen bytes; raising the window sends
// the token to the display server in one message, and a Wayland message over 4 KiB breaks the
// connection to the display, which ends the program.
inline constexpr std::size_t MAX_ACTIVATION_TOKEN_BYTES = 256;

// Any thread. Whether `token` may be passed on as an activation token: at most
// MAX_ACTIVATION_TOKEN_BYTES of printable ASCII (space to tilde). The empty token (none) is.
bool is_acceptable_activation_token(std::string_view token);

// Any thread. The message of `handover`: a mark byte and the activation token, then the working
// folder, then each argument, each ended by a NUL byte.
std::string encode_handover(const Handover& handover);

// Any thread. The handover in `message`, or none when it is not a handover message. A message
// without the mark (from a launch of an older version) has the working folder first and no
// token. A token that is not acceptable is dropped whole; the rest of the handover stands.
std::optional<Handover> decode_handover(std::string_view message);

}  // namespace qel::shell
