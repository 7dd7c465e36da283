#pragma once
// The backend's progress notices of one download, "update-progress <version> <bytes so far>
// <bytes in all>". The client reports every chunk; the backend gets at most four notices a
// second, and one when the download has completed. Its own file so that the pace is tested
// on a clock of the test's making.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::update {

inline constexpr std::string_view UPDATE_PROGRESS_NOTICE = "update-progress";
// At most one notice in this time while the download runs: four a second.
inline constexpr std::chrono::milliseconds PROGRESS_NOTICE_INTERVAL{250};

class ProgressNotices {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Any thread. Notices of `version`'s download, sent through `write_line`, paced by `now`.
    ProgressNotices(std::string version, std::function<void(std::string_view)> write_line,
                    Clock now = std::chrono::steady_clock::now);

    // The thread that downloads. The bytes fetched so far and in all: a notice unless one was
    // sent less than PROGRESS_NOTICE_INTERVAL ago.
    void report(std::uint64_t done, std::uint64_t total);
    // The thread that downloads, once the download has completed: a notice with the bytes
    // fetched as both figures, unless the last notice said just that. Nothing when no bytes
    // were reported.
    void complete();

private:
    void send(std::uint64_t done, std::uint64_t total);

    std::string m_version;
    std::function<void(std::string_view)> m_write_line;
    Clock m_now;
    std::optional<std::uint64_t> m_done;  // the last bytes reported
    std::optional<std::chrono::steady_clock::time_point> m_sent_at;
    bool m_last_sent_complete = false;
};

}  // namespace qel::update
