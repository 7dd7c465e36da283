/*
 * Runs a script through pkexec and turns its exit status into a result, with messages of their own
 * for 126 and 127.
 */
#include "update/bundle_privileged_runner.h"

#include "update/bundle_process.h"

namespace qel::update {

std::expected<void, Error> run_as_administrator(const std::string& script) {
    std::expected<ProgramEnd, Error> end = run_program({"pkexec", "/bin/sh", "-c", script});
    if (!end) {
        return std::unexpected(end.error());
    }
    switch (end->exit_status) {
        case 0:
            return {};
        case 126:
            return std::unexpected(Error("the administrator password request was dismissed"));
        case 127:
            return std::unexpected(Error("administrator rights were not granted"));
        // pkexec passes on the script's own status, so a script that exits with 3 is reported with
        // that number.
        default:
            return std::unexpected(Error("the replacement script failed with status " +
                                         std::to_string(end->exit_status)));
    }
}

}  // namespace qel::update
