#pragma once
// Running a program and waiting for it, for the few programs that the bundle replacement
// starts ("touch", the privileged runner).
//
// This sits beside the update code rather than in src/shell so that the replacement and its
// tests build without GTK: it uses only posix_spawn and waitpid.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "swap/replace_options.h"

namespace qel::update {

// Any thread. The first executable file called `name` in the folders of PATH, searched at the
// time of the call, as a shell would find it. A `name` with a slash is returned unchanged.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// What becomes of the program's standard output: shared with ours, captured, captured with
// its standard error apart, or (with its standard error) discarded.
enum class Output { Inherit, Capture, CaptureWithErrors, Discard };

// Any thread; blocks until the program ends. Starts argv[0] (found on PATH when it has no
// slash) with the process's environment and standard input from /dev/null, or, given `input`
// (a descriptor of the caller's, which it keeps), from that descriptor as it stands: a file
// from its current offset, or a socket that another thread writes. Fails when the program
// cannot be started.
std::expected<ProgramEnd, Error> run_program(const std::vector<std::string>& argv,
                                             Output output = Output::Inherit, int input = -1);

// Any thread; returns once the program has started or failed to. Starts `program` with
// `argv` (argv[0] first) and the process's environment, standard input from /dev/null, as a
// process of its own session that is no child of the caller (it is started through a child
// that ends at once), so that it outlives the caller and is never the caller's to reap.
// `pass_fd`, when not -1, reaches the program as descriptor 3.
std::expected<void, Error> start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& argv, int pass_fd = -1);

}  // namespace qel::update
