/*
 * Turns a download's frequent byte counts into paced lines: report() records each count and may
 * stay silent, and complete() uses the last one recorded to send the closing line that the pacing
 * may have held back.
 */
#include "update/task/progress_notices.h"

#include <utility>

namespace qel::update {

ProgressNotices::ProgressNotices(std::string version,
                                 std::function<void(std::string_view)> write_line, Clock now)
    : m_version(std::move(version)), m_write_line(std::move(write_line)), m_now(std::move(now)) {}

void ProgressNotices::report(std::uint64_t done, std::uint64_t total) {
    // Stored before the pacing check, so complete() knows even a count that was not sent.
    m_done = done;
    const auto now = m_now();
    if (m_sent_at && now - *m_sent_at < PROGRESS_NOTICE_INTERVAL) {
        return;
    }
    m_sent_at = now;
    send(done, total);
}

void ProgressNotices::complete() {
    // The last chunk may already have been told, with the total it reached.
    if (!m_done || m_last_sent_complete) {
        return;
    }
    send(*m_done, *m_done);
}

void ProgressNotices::send(std::uint64_t done, std::uint64_t total) {
    m_last_sent_complete = done == total;
    m_write_line(std::string(UPDATE_PROGRESS_NOTICE) + " " + m_version + " " +
                 std::to_string(done) + " " + std::to_string(total));
}

}  // namespace qel::update
