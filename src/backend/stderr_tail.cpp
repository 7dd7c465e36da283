#include "backend/stderr_tail.h"

namespace qel::backend {

void StderrTail::append(std::string_view bytes) {
    if (bytes.size() >= STDERR_TAIL_BYTES) {
        m_bytes.assign(bytes.substr(bytes.size() - STDERR_TAIL_BYTES));
        return;
    }
    m_bytes.append(bytes);
    if (m_bytes.size() > STDERR_TAIL_BYTES) {
        m_bytes.erase(0, m_bytes.size() - STDERR_TAIL_BYTES);
    }
}

}  // namespace qel::backend
