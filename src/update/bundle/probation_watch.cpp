#include "update/bundle/probation_watch.h"

#include <limits.h>
#include <poll.h>
#include <stdio.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "semver/version.h"
#include "update/bundle/bundle_process.h"
#include "update/bundle/probation_record.h"

namespace qel::update {

namespace {

constexpr int LOOK_INTERVAL_MS = 200;
constexpr std::string_view DESKTOP_PROGRAM = "qel-ai-desktop";

void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The record, locked, while `version` is on probation there and watched; none otherwise.
std::optional<ProbationFile> watched_record(const WatchRequest& request) {
    auto file = ProbationFile::open(request.data_dir, OpenMode::Existing);
    if (!file || !*file) {
        return std::nullopt;
    }
    const ProbationRecord& record = (*file)->record();
    if (record.version != request.version || !record.watched) {
        return std::nullopt;
    }
    return std::move(**file);
}

}  // namespace

std::expected<WatchRequest, Error> read_watch_request(std::span<const char* const> arguments) {
    if (arguments.size() < 6 || std::string_view(arguments[0]) != "watch") {
        return std::unexpected(
            Error("expected: watch <bundle> <data folder> <version> <pidfd> <shell argument>..."));
    }
    WatchRequest request;
    for (int index : {1, 2}) {
        const std::string_view path = arguments[index];
        if (path.empty() || path.front() != '/' || path.size() >= PATH_MAX) {
            return std::unexpected(Error("the bundle and the data folder must be absolute paths"));
        }
    }
    request.bundle = arguments[1];
    request.data_dir = arguments[2];
    request.version = arguments[3];
    if (!semver::Version::parse(request.version)) {
        return std::unexpected(Error("the version is not a version"));
    }
    const std::string_view fd = arguments[4];
    if (auto [end, error] = std::from_chars(fd.data(), fd.data() + fd.size(), request.pidfd);
        error != std::errc() || end != fd.data() + fd.size() || request.pidfd < 0) {
        return std::unexpected(Error("the pidfd is not a descriptor number"));
    }
    for (std::size_t i = 5; i < arguments.size(); ++i) {
        request.shell_arguments.emplace_back(arguments[i]);
    }
    return request;
}

int watch_probation(const WatchRequest& request, const ReplaceOptions& options) {
    // 1. Until the shell ends, or the probation ends without it.
    for (;;) {
        pollfd shell{request.pidfd, POLLIN, 0};
        const int ready = ::poll(&shell, 1, LOOK_INTERVAL_MS);
        if (ready > 0) {
            break;
        }
        if (ready < 0 && errno != EINTR) {
            return 1;
        }
        if (!watched_record(request)) {
            return 0;
        }
    }
    // 2. The shell has ended. Still on probation, it ended before it was committed.
    std::optional<ProbationFile> file = watched_record(request);
    if (!file) {
        return 0;
    }
    ProbationRecord& record = file->record();
    const std::string prefix = "[qel] update " + request.version + ": ";
    const std::string cause = "the shell of " + request.version + " ended before it was committed";
    say(prefix + cause + "; going back to " + record.previous);
    // Recorded first, so that a watch cut short before the exchange leaves the version never
    // to be taken again, and no launch left for the next start, which then rolls it back.
    ProbationRecord before = record;
    record.begin_roll_back();
    if (auto saved = file->save(); !saved) {
        say(prefix + "the probation record: " + saved.error().message);
    }
    if (auto restored = restore_previous_bundle(request.bundle, record.previous, options);
        !restored) {
        // The bundle is as it was: the launch count of the next start judges it again.
        say(prefix + "cannot go back to " + record.previous + ": " +
            restored.error().with_detail());
        record = std::move(before);
        record.watched = false;
        (void)file->save();
        return 1;
    }
    record.roll_back(cause);
    if (auto saved = file->save(); !saved) {
        say(prefix + "the probation record: " + saved.error().message);
    }
    file.reset();
    // 3. The previous version in its place, with the shell's command line.
    const std::filesystem::path program = request.bundle / DESKTOP_PROGRAM;
    if (auto started = start_detached(program, request.shell_arguments); !started) {
        say(prefix + started.error().message);
        return 1;
    }
    return 0;
}

}  // namespace qel::update
