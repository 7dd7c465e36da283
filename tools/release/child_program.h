#pragma once
// The programs the release tool leaves work to: minisign and zstd.

#include <expected>
#include <string>
#include <vector>

#include "common/error.h"

namespace qel::release {

// Main thread (it waits for the child). Runs `argv` (argv[0] looked up in PATH) with this
// process's standard streams and waits for it; its exit status, or 128 + the signal that ended
// it. Given `error_output` (an open file), its standard error goes there instead. Fails when it
// cannot be started.
std::expected<int, Error> run_program(const std::vector<std::string>& argv, int error_output = -1);

}  // namespace qel::release
