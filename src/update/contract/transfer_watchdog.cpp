#include "update/contract/transfer_watchdog.h"

#include <utility>

namespace qel::update {
namespace {

// How often the limits are checked: the connect time and the speed are judged to within this.
constexpr std::chrono::milliseconds TICK{250};

std::string seconds(std::chrono::seconds time) {
    return std::to_string(time.count()) + (time.count() == 1 ? " second" : " seconds");
}

}  // namespace

TransferWatchdog::TransferWatchdog(Limits limits, std::function<void()> abandon)
    : m_limits(limits),
      m_abandon(std::move(abandon)),
      m_thread([this](std::stop_token stop) { watch(std::move(stop)); }) {}

// The thread member's own destructor asks the thread to stop, which wakes its wait, and joins.
TransferWatchdog::~TransferWatchdog() = default;

void TransferWatchdog::connecting() {
    std::lock_guard lock(m_mutex);
    m_connecting = true;
    m_phase_start = Clock::now();
    m_samples.clear();
}

void TransferWatchdog::connected() {
    std::lock_guard lock(m_mutex);
    if (!m_connecting) {
        return;  // said already for this request
    }
    m_connecting = false;
    m_phase_start = Clock::now();
    m_samples.clear();
    m_samples.push_back({m_phase_start, m_total});
}

void TransferWatchdog::received(std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    m_total += bytes;
}

std::optional<std::string> TransferWatchdog::reason() const {
    std::lock_guard lock(m_mutex);
    return m_reason;
}

void TransferWatchdog::watch(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        m_wake.wait_for(lock, stop, TICK, [] { return false; });
        if (stop.stop_requested()) {
            return;
        }
        if (auto reason = check(Clock::now())) {
            m_reason = std::move(reason);
            lock.unlock();
            m_abandon();
            return;
        }
    }
}

std::optional<std::string> TransferWatchdog::check(Clock::time_point now) {
    if (m_connecting) {
        if (now - m_phase_start >= m_limits.connect_timeout) {
            return "Connection timed out after " + seconds(m_limits.connect_timeout);
        }
        return std::nullopt;
    }
    if (m_samples.empty() || m_limits.low_speed_time.count() <= 0 ||
        m_limits.low_speed_limit <= 0) {
        return std::nullopt;  // not connected yet, or no speed limit
    }
    m_samples.push_back({now, m_total});
    // The latest sample at least a whole window old: the speed since then is judged.
    const auto window = std::chrono::duration_cast<Clock::duration>(m_limits.low_speed_time);
    while (m_samples.size() > 1 && now - m_samples[1].at >= window) {
        m_samples.pop_front();
    }
    const Sample& start = m_samples.front();
    if (now - start.at < window) {
        return std::nullopt;
    }
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start.at).count();
    const std::uint64_t moved = m_total - start.total;
    if (moved * 1000 < static_cast<std::uint64_t>(m_limits.low_speed_limit) *
                           static_cast<std::uint64_t>(elapsed_ms)) {
        return "Operation too slow: less than " + std::to_string(m_limits.low_speed_limit) +
               " bytes per second for " + seconds(m_limits.low_speed_time);
    }
    return std::nullopt;
}

}  // namespace qel::update
