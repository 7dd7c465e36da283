#pragma once
// Running the swap helper with administrator rights.
//
// This sits beside the update code rather than in src/shell so that the replacement and its
// tests build without GTK: starting pkexec needs only posix_spawn (bundle_process.h).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "update/bundle/bundle_process.h"

namespace qel::update {

// Any thread; blocks until the command has ended, the password dialog included. Runs
// `command` (an absolute program path and its arguments) through pkexec, which polkit answers
// with its own dialog asking for an administrator's password, with the descriptor `input` (or
// /dev/null for -1) as its standard input (pkexec passes it on) and its standard output and
// standard error captured. pkexec is looked up on PATH at each call. Fails when pkexec cannot be
// found or started, when the dialog was dismissed (status 126) or authorisation was refused or
// could not be asked for (127), with pkexec's own last line as the error's detail ("No
// authentication agent found", "Not authorized", "Error getting authority: ..."); otherwise returns
// the command's end.
std::expected<ProgramEnd, Error> run_as_administrator(const std::vector<std::string>& command,
                                                      int input);

// Any thread. Pure. The first line of a program's standard error that says something, with
// control characters as spaces and at most 300 bytes: a cause for a diagnostic line.
std::string first_error_line(std::string_view errors);

}  // namespace qel::update
