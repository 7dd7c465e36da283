#pragma once
// The swap helper's watch over a new version on probation. The shell that installed the update
// starts the previous version's swap helper, from the kept previous bundle, before it restarts
// into the new version; the helper watches that process, which keeps its process id across the
// restart, through a pidfd. When the process ends while its version is still on probation and
// watched, the helper puts the previous bundle back, records the version as rolled back and
// starts the previous version in its place. It ends as soon as the probation ends otherwise
// (committed, rolled back by the shell itself, or released by an ordinary quit).
//
// It judges with code that is not the new version's: a new shell that cannot start at all,
// before any of its own code runs, is rolled back all the same.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "update/bundle/bundle_replace.h"

namespace qel::update {

// "watch <bundle> <data folder> <version> <pidfd> <shell argument>...": the bundle, the data
// folder that holds the probation record, the version on probation, the descriptor of the
// shell's pidfd, and the shell's command line (its program name first), which the previous
// version is started with.
struct WatchRequest {
    std::filesystem::path bundle;
    std::filesystem::path data_dir;
    std::string version;
    int pidfd = -1;
    std::vector<std::string> shell_arguments;
};

// Any thread. Pure. The request in `arguments` (after the program's name), or why it is not one.
std::expected<WatchRequest, Error> read_watch_request(std::span<const char* const> arguments);

// Caller's thread; blocks until the shell ends or its probation ends. Looks at the record every
// 200 ms and at once when the shell ends. Returns 0 when it had nothing to do, 0 after a
// rollback that started the previous version, 1 when the rollback or that start failed (said
// on standard error as a "[qel]" line).
int watch_probation(const WatchRequest& request, const ReplaceOptions& options = {});

}  // namespace qel::update
