/*
 * Trims the stored bytes only now and then, so bytes() has to cut off the surplus itself.
 */
#include "backend/stderr_tail.h"

namespace qel::backend {

void StderrTail::append(std::string_view bytes) {
    if (bytes.size() >= STDERR_TAIL_BYTES) {
        m_bytes.assign(bytes.substr(bytes.size() - STDERR_TAIL_BYTES));
        return;
    }
    m_bytes.append(bytes);
    // With 16380 bytes held, 10 more make 16390, and the cut leaves the last 8192.
    if (m_bytes.size() > 2 * STDERR_TAIL_BYTES) {
        m_bytes.erase(0, m_bytes.size() - STDERR_TAIL_BYTES);
    }
}

std::string_view StderrTail::bytes() const {
    std::string_view all = m_bytes;
    return all.size() > STDERR_TAIL_BYTES ? all.substr(all.size() - STDERR_TAIL_BYTES) : all;
}

}  // namespace qel::backend
