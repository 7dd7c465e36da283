// A later launch's handover message as the first instance reads it: arbitrary bytes, as any
// launch of the same user (of this version, an older one or none at all) may send them.
//
// Properties: a message that does not end in a NUL byte is refused; a decoded handover's
// activation token is acceptable (short printable ASCII), and the token part of a message is
// passed on exactly when it is acceptable; a decoded handover encodes to a message that decodes
// to the same handover.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/handover_message.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view bytes) {
    std::fprintf(stderr, "%s for the %zu bytes <%.*s>\n", what, bytes.size(),
                 static_cast<int>(std::min<std::size_t>(bytes.size(), 512)), bytes.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qel::shell;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const auto handover = decode_handover(message);
    if (message.empty() || message.back() != '\0') {
        if (handover) {
            fail("a message without its final NUL was taken", message);
        }
        return 0;
    }
    if (!handover) {
        // Only a lone token part, without the working folder, is refused.
        if (message.front() != '\x01' || message.find('\0') != message.size() - 1) {
            fail("a NUL-ended message was refused", message);
        }
        return 0;
    }
    if (!is_acceptable_activation_token(handover->activation_token)) {
        fail("an unacceptable token was passed on", message);
    }
    if (message.front() == '\x01') {
        const std::string_view token = message.substr(1, message.find('\0') - 1);
        const bool kept = handover->activation_token == token;
        if (kept != is_acceptable_activation_token(token)) {
            fail(kept ? "an unacceptable token was kept" : "an acceptable token was dropped",
                 message);
        }
    } else if (!handover->activation_token.empty()) {
        fail("a message without a token part gave a token", message);
    }
    const auto again = decode_handover(encode_handover(*handover));
    if (!again || !(*again == *handover)) {
        fail("the handover does not encode to itself", message);
    }
    return 0;
}
