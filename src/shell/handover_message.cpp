#include "shell/handover_message.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qel::shell {

namespace {

// Marks a message that carries an activation token: no working folder begins with this byte,
// so a message of an older launch (the working folder first) reads as one without a token.
constexpr char TOKEN_MARK = '\x01';

}  // namespace

bool is_acceptable_activation_token(std::string_view token) {
    return token.size() <= MAX_ACTIVATION_TOKEN_BYTES &&
           std::ranges::all_of(token, [](char c) { return c >= ' ' && c <= '~'; });
}

std::string encode_handover(const Handover& handover) {
    std::string message(1, TOKEN_MARK);
    message += handover.activation_token;
    message.push_back('\0');
    message += handover.working_dir;
    message.push_back('\0');
    for (const std::string& argument : handover.arguments) {
        message += argument;
        message.push_back('\0');
    }
    return message;
}

std::optional<Handover> decode_handover(std::string_view message) {
    if (message.empty() || message.back() != '\0') {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    while (!message.empty()) {
        std::size_t end = message.find('\0');
        parts.emplace_back(message.substr(0, end));
        message.remove_prefix(end + 1);
    }
    Handover handover;
    if (!parts.front().empty() && parts.front().front() == TOKEN_MARK) {
        if (parts.size() < 2) {
            return std::nullopt;
        }
        std::string_view token = std::string_view(parts.front()).substr(1);
        if (is_acceptable_activation_token(token)) {
            handover.activation_token = token;
        }
        parts.erase(parts.begin());
    }
    handover.working_dir = std::move(parts.front());
    handover.arguments.assign(std::make_move_iterator(parts.begin() + 1),
                              std::make_move_iterator(parts.end()));
    return handover;
}

}  // namespace qel::shell
