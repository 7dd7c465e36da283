/*
 * Runs a command through pkexec by way of run_program with both output streams captured, and turns
 * two exit statuses into errors whose detail first_error_line cuts from the captured standard
 * error.
 */
#include "update/bundle/bundle_privileged_runner.h"

namespace qel::update {

namespace {

constexpr std::size_t MAX_CAUSE_BYTES = 300;

}  // namespace

std::string first_error_line(std::string_view errors) {
    // pkexec's refusal comes first, then "This incident has been reported."
    while (!errors.empty() && (errors.front() == '\n' || errors.front() == '\r' ||
                               errors.front() == ' ' || errors.front() == '\t')) {
        errors.remove_prefix(1);
    }
    errors = errors.substr(0, errors.find('\n'));
    std::string line(errors.substr(0, MAX_CAUSE_BYTES));
    // The cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative and so
    // below 0x20. "Denied\tby rule\r\n" comes out as "Denied by rule": the tab and the carriage
    // return become spaces, and the trailing one is dropped below.
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

std::expected<ProgramEnd, Error> run_as_administrator(const std::vector<std::string>& command,
                                                      int input) {
    std::vector<std::string> argv = {"pkexec"};
    argv.insert(argv.end(), command.begin(), command.end());
    std::expected<ProgramEnd, Error> end = run_program(argv, Output::CaptureWithErrors, input);
    if (!end) {
        return end;
    }
    switch (end->exit_status) {
        case 126:
            return std::unexpected(Error("the administrator password request was dismissed",
                                         first_error_line(end->errors)));
        case 127:
            return std::unexpected(
                Error("administrator rights were not granted", first_error_line(end->errors)));
        // Other statuses, nonzero ones included, are returned as a ProgramEnd, so the caller must
        // still look at exit_status.
        default:
            return end;
    }
}

}  // namespace qel::update
