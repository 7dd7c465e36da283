#include "backend/window_hold.h"

#include <utility>

namespace qel::backend {

// What is shown runs under the lock, so that a call that comes while open() hands on what was
// held waits for it: the window sees the backend's requests in the order they came.

void WindowHold::show_backend_page(Show show) {
    show_or_hold(std::move(show), m_page);
}

void WindowHold::show_stopped_page(Show show) {
    show_or_hold(std::move(show), m_stopped);
}

void WindowHold::show_or_hold(Show show, Show& held) {
    std::lock_guard lock(m_mutex);
    if (m_open) {
        show();
    } else {
        held = std::move(show);
    }
}

bool WindowHold::window_opened() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

void WindowHold::open() {
    std::lock_guard lock(m_mutex);
    if (m_open) {
        return;
    }
    m_open = true;
    for (Show* held : {&m_page, &m_stopped}) {
        if (Show show = std::exchange(*held, nullptr)) {
            show();
        }
    }
}

}  // namespace qel::backend
