/*
 * Formats a backend's exit as one line of text and hands it, behind the error tail, to the shell's
 * log writer.
 */
#include "backend/backend_log.h"

#include <optional>

#include "shell/diagnostic_log.h"

namespace qel::backend {

namespace {

std::string some_or_none(const std::optional<std::int32_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace

std::string debug_form(const BackendExit& exit) {
    return "BackendExit { code: " + some_or_none(exit.code) +
           ", signal: " + some_or_none(exit.signal) + " }";
}

// The LF must stay last: run_watcher cuts off the final character before it writes the line as a
// diagnostic.
std::string stop_line(const BackendExit& exit) {
    return "[qel] the backend stopped: " + debug_form(exit) + "\n";
}

void append_log_record(const std::filesystem::path& logs_dir, std::string_view tail,
                       std::string_view line) {
    shell::append_private_log(logs_dir, "backend.log", {tail, line});
}

}  // namespace qel::backend
