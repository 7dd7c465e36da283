#pragma once
// The record of a backend stop: the stop line on the shell's standard error and, with the tail
// of the backend's standard error, in backend.log.

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/child_process.h"

namespace qel::backend {

using BackendExit = shell::ChildExit;

// "BackendExit { code: Some(2), signal: None }"
std::string debug_form(const BackendExit& exit);

// "[qel] the backend stopped: " and the debug form, ended by LF.
std::string stop_line(const BackendExit& exit);

// Any thread. Creates the logs folder (and its parents, 0700) and appends the tail then the stop
// line to backend.log there (0600, never through a link), with direct writes; the file is closed
// at once. Errors are dropped.
void append_log_record(const std::filesystem::path& logs_dir, std::string_view tail,
                       std::string_view line);

}  // namespace qel::backend
