#pragma once

#include <string>
#include <utility>

namespace qel {

// A failure as a value: the message is the text that users and logs see. The detail, when
// there is one, is the cause behind a message that is kept as it is for those who match it:
// diagnostic lines show it after the message, notices do not.
struct Error {
    std::string message;
    std::string detail;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(std::string text, std::string cause)
        : message(std::move(text)), detail(std::move(cause)) {}

    // Any thread. "<message>: <detail>", or the message alone: what a diagnostic line shows.
    std::string with_detail() const { return detail.empty() ? message : message + ": " + detail; }
};

}  // namespace qel
