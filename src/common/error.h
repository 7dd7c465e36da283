#pragma once

#include <string>
#include <utility>

namespace qel {

// A failure as a value: the message is the text that users and logs see.
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
};

}  // namespace qel
