#pragma once
// The update task: a check 20 seconds after start, then one 3 hours after the end of each
// cycle. A newer version is downloaded, verified and kept in Pending, and every cycle that
// finds the announced version pending tells the backend "update-ready <version>".

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "update/task/pending.h"
#include "update/task/self_update.h"

namespace qel::shell {
class AppHandle;
}

namespace qel::update {

// 20 seconds. Test builds may shorten it with the QEL_FIRST_CHECK_DELAY_MS build setting.
extern const std::chrono::milliseconds FIRST_CHECK_DELAY;
inline constexpr std::chrono::milliseconds CHECK_INTERVAL = std::chrono::hours(3);

// The update task's waits. The application waits on the steady clock; tests replace it.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // The update task's thread. Waits `duration`; false ends the loop, which only a test's
    // sleeper ever asks for.
    virtual bool wait(std::chrono::milliseconds duration) = 0;
};

class SteadySleeper : public Sleeper {
public:
    bool wait(std::chrono::milliseconds duration) override;
};

// What a cycle and an install reach of the application.
struct UpdateParts {
    UpdateProvider& updates;
    Pending& pending;
    // Sends one line to the backend (the LF is added there); errors are dropped.
    std::function<void(std::string_view)> write_line;
    // Writes one diagnostic line to standard error (the LF is added there).
    std::function<void(std::string_view)> log_line;
};

// Any thread. Writes `text` and LF to `fd` in one write where it can, so that lines from
// several threads do not mix. CR and LF inside `text` become spaces: one line stays one line.
// Errors are dropped.
void write_diagnostic_line(int fd, std::string_view text);

// The update task's thread. One cycle: obtain an updater, check, download what is new and
// not yet pending, keep it in Pending, announce the pending version. The error's message is
// what the loop logs.
std::expected<void, Error> check_for_update(UpdateParts& parts);

// The update task's thread. Waits FIRST_CHECK_DELAY, then runs cycles CHECK_INTERVAL apart,
// measured from the end of each, logging "[qel] update check: <message>" for a failed one.
// Returns only when `sleeper` says so.
void run_update_loop(UpdateParts& parts, Sleeper& sleeper);

// The update task: the loop above with the application's self-update facility, Pending,
// backend and standard error, on the steady clock. Never returns.
[[noreturn]] void update_loop(const shell::AppHandle& app);

// Main thread (the setup step). Starts update_loop on a thread of its own, which ends with
// the process. Does not fail.
void start_update_loop(const shell::AppHandle& app);

}  // namespace qel::update
