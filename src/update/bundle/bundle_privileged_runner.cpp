#include "update/bundle/bundle_privileged_runner.h"

namespace qel::update {

std::expected<ProgramEnd, Error> run_as_administrator(const std::vector<std::string>& command,
                                                      std::span<const std::uint8_t> input) {
    std::vector<std::string> argv = {"pkexec"};
    argv.insert(argv.end(), command.begin(), command.end());
    std::expected<ProgramEnd, Error> end = run_program(argv, Output::Capture, input);
    if (!end) {
        return end;
    }
    switch (end->exit_status) {
        case 126:
            return std::unexpected(Error("the administrator password request was dismissed"));
        case 127:
            return std::unexpected(Error("administrator rights were not granted"));
        default:
            return end;
    }
}

}  // namespace qel::update
