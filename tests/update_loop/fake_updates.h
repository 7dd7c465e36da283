#pragma once
// Stand-ins for the self-update facility and the clock, and a recorder of what the update
// task says, for tests that run cycles and installs in process.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/task/install_update.h"
#include "update/task/update_loop.h"

namespace qel::update::test {

// A clock that moves only when the loop waits or a fake operation takes time.
struct FakeClock {
    std::chrono::milliseconds now{0};
};

// Advances the clock by each wait, and ends the loop after `waits` waits.
class FakeSleeper : public Sleeper {
public:
    FakeSleeper(FakeClock& clock, int waits) : m_clock(clock), m_waits_left(waits) {}
    bool wait(std::chrono::milliseconds duration) override {
        if (m_waits_left-- <= 0) {
            return false;
        }
        m_clock.now += duration;
        return true;
    }

private:
    FakeClock& m_clock;
    int m_waits_left;
};

// Whether some thread holds Pending's lock at this moment.
bool pending_is_held(Pending& pending);

UpdateInfo announced(std::string version);
std::filesystem::path package_of(const std::string& version);

// What the fake service does in one cycle. Empty `check_error` and `announce` mean "no newer
// version"; `download_error` fails the download (the facility's verification included).
struct Cycle {
    std::string updater_error{};
    std::string check_error{};
    std::optional<std::string> announce{};
    std::optional<std::string> halted{};  // a newer release that the service says is halted
    std::string download_error{};
    std::chrono::milliseconds takes{0};       // how long the check takes on the fake clock
    std::function<void()> during_download{};  // runs while the download is under way
    // The bytes the download would fetch, asked of DownloadHooks::may_start first; none: not
    // asked.
    std::optional<std::uint64_t> size{};
    // Reported to DownloadHooks::progress in order, with `size` (or 0) as the bytes in all.
    std::vector<std::uint64_t> chunks_done{};
};

// A scripted self-update facility. Cycles are taken in order; installs answer from
// `install_errors` in order (an empty text succeeds).
class FakeUpdates : public UpdateProvider {
public:
    explicit FakeUpdates(FakeClock* clock = nullptr) : m_clock(clock) {}

    std::deque<Cycle> cycles;
    // The outcome of each install: "" for success, else the error's message, and its detail
    // after a TAB when it has one.
    std::deque<std::string> install_errors;
    std::function<void()> during_install;
    // When set, every check, download and install counts the times it finds this held.
    Pending* watched = nullptr;
    int held_during_work = 0;

    // What was asked, in order.
    std::vector<std::chrono::milliseconds> check_times;
    std::vector<CheckKind> check_kinds;
    std::vector<std::string> downloads;  // versions
    std::vector<PendingUpdate> installs;

    std::expected<std::unique_ptr<UpdateClient>, Error> updater(std::stop_token stop) override;
    std::expected<void, Error> install(const PendingUpdate& pending,
                                       const std::function<void(std::string_view)>& log) override;

private:
    friend class FakeClient;
    void note_held() {
        if (watched && pending_is_held(*watched)) {
            ++held_during_work;
        }
    }
    FakeClock* m_clock;
};

// Records the lines to the backend and the diagnostic lines; safe from any thread.
class Lines {
public:
    std::vector<std::string> backend() const;
    std::vector<std::string> log() const;
    void clear();
    UpdateParts parts(UpdateProvider& updates, Pending& pending);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_backend, m_log;
};

std::optional<std::string> pending_version(Pending& pending);

}  // namespace qel::update::test
