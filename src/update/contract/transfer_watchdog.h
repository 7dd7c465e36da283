#pragma once
// The guard of one HTTP transfer that blocks in its own thread: a thread of its own that
// abandons the transfer when it cannot connect in time or moves too slowly. Kept apart from
// the HTTP client so that the client's code reads as the request it makes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qel::update {

class TransferWatchdog {
public:
    struct Limits {
        // From the start of a request until its head is sent (name lookup, connection, TLS).
        std::chrono::seconds connect_timeout{30};
        // Once connected: fewer than `low_speed_limit` bytes per second over the last
        // `low_speed_time` abandons the transfer. A time of zero turns this off.
        std::chrono::seconds low_speed_time{60};
        long low_speed_limit = 1024;
    };

    // Any thread. Starts watching; `abandon` is called once, from the watchdog's own thread,
    // when a limit is passed, and must make the transfer fail soon (cancel its I/O).
    TransferWatchdog(Limits limits, std::function<void()> abandon);
    // The thread that made it. Stops watching and joins the watchdog's thread.
    ~TransferWatchdog();

    TransferWatchdog(const TransferWatchdog&) = delete;
    TransferWatchdog& operator=(const TransferWatchdog&) = delete;

    // The transfer's thread. A request starts (the first one, or a redirect's): the connect
    // time counts from now.
    void connecting();
    // The transfer's thread. The request went out on a connection: speed counts from now.
    // Said again for the same request, nothing changes.
    void connected();
    // The transfer's thread. `bytes` more of the answer arrived.
    void received(std::size_t bytes);

    // Any thread. Why the transfer was abandoned, or none while it was not.
    std::optional<std::string> reason() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Sample {
        Clock::time_point at;
        std::uint64_t total;
    };

    void watch(std::stop_token stop);
    // With the mutex held: why the transfer must be abandoned at `now`, or none.
    std::optional<std::string> check(Clock::time_point now);

    const Limits m_limits;
    const std::function<void()> m_abandon;

    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_connecting = false;
    Clock::time_point m_phase_start;
    std::uint64_t m_total = 0;
    // The received total as it was at moments since the connection, oldest first: enough of
    // them to span the low-speed window.
    std::deque<Sample> m_samples;
    std::optional<std::string> m_reason;

    std::jthread m_thread;  // last: it starts once every member above is ready
};

}  // namespace qel::update
