#pragma once
// Running the bundle replacement script with administrator rights.
//
// This sits beside the update code rather than in src/shell so that the replacement and its
// tests build without GTK: starting pkexec needs only posix_spawn (bundle_process.h).

#include <expected>
#include <string>

#include "common/error.h"

namespace qel::update {

// Any thread; blocks until the script has ended, the password dialog included. Runs `script`
// as `/bin/sh -c script` through pkexec, which polkit answers with its own dialog asking for
// an administrator's password. pkexec is looked up on PATH at each call. Fails when pkexec
// cannot be found or started, when the dialog was dismissed (status 126) or authorisation was
// refused (127), and when the script ends with a failure status.
std::expected<void, Error> run_as_administrator(const std::string& script);

}  // namespace qel::update
