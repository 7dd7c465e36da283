#pragma once
// What the backend asks of the main window before the window exists. The backend starts while
// the toolkit and the web view are still starting, so its ready line, and even its end, may come
// first: they are held here and handed on once the window is there. From then on everything
// passes straight through, so the rules of the lines stay as they are (a ready line that comes
// once the window has gone is still ignored, by the window's own operations).

#include <functional>
#include <mutex>

namespace qel::backend {

class WindowHold {
public:
    using Show = std::function<void()>;

    // The watcher's thread. Shows a page of the backend (a ready line's): now once the window
    // has been opened, else held in place of a page held before, as a later ready line's
    // navigation replaces the page of the one before.
    void show_backend_page(Show show);
    // The watcher's thread. Shows the stopped page (the backend's end): now once the window has
    // been opened, else held, to be shown after a held page.
    void show_stopped_page(Show show);
    // Any thread. Whether open() has been called.
    bool window_opened() const;
    // Main thread, once the main window exists: shows what was held, the page first, then lets
    // every later call through. Once only; a second call does nothing.
    void open();

private:
    // Runs `show` if the window is open, else keeps it in `held` in place of what was there.
    void show_or_hold(Show show, Show& held);

    mutable std::mutex m_mutex;
    bool m_open = false;
    Show m_page;
    Show m_stopped;
};

}  // namespace qel::backend
