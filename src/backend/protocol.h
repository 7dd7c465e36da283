#pragma once
// The backend line protocol: what the shell reads on the backend's standard output. (The
// notices written to its input are the update task's.) Pure functions; any thread.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::backend {

// "QEL_READY " and a URL: the serialized absolute URL to show in the main window.
struct Ready {
    std::string url;
    friend bool operator==(const Ready&, const Ready&) = default;
};
// "QEL_FOCUS": bring the main window forward.
struct Focus {
    friend bool operator==(const Focus&, const Focus&) = default;
};
// "QEL_UPDATE_INSTALL": install the pending update.
struct UpdateInstall {
    friend bool operator==(const UpdateInstall&, const UpdateInstall&) = default;
};
// "QEL_UPDATE_CHECK": check for an update now.
struct UpdateCheck {
    friend bool operator==(const UpdateCheck&, const UpdateCheck&) = default;
};
// "QEL_UPDATE_CHANNEL <name>": follow the named update channel from now on. The name is the
// rest of the line without white space around it, not yet checked.
struct UpdateChannel {
    std::string name;
    friend bool operator==(const UpdateChannel&, const UpdateChannel&) = default;
};
// Any other line, including a ready line whose rest is no URL.
struct NoCommand {
    friend bool operator==(const NoCommand&, const NoCommand&) = default;
};

using Command = std::variant<NoCommand, Ready, Focus, UpdateInstall, UpdateCheck, UpdateChannel>;

// Removes Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// The command one decoded line carries.
Command parse_command(std::string_view line);

// All commands of one output event, in order: one per line (qel::split_lines) of the decoded
// bytes.
std::vector<Command> parse_output(std::string_view bytes);

}  // namespace qel::backend
