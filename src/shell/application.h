#pragma once
// The window shell: application builder, application handle, windows and run events.
// GTK, WebKit and GIO are touched only inside src/shell; callers see these small types.

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/error.h"

namespace qel::config {
struct AppContext;
}

namespace qel::shell {

class AppHandle;
class PathResolver;

// Events of the event loop, delivered to the run-event handler after the shell's own handling.
enum class RunEventKind { Ready, ExitRequested, Exit, WindowEvent };
struct RunEvent {
    RunEventKind kind;
    int exit_code = 0;
};

// A download event of a window's web view (main thread). For Requested the handler may
// change `destination`; the answer true lets the download go on.
enum class DownloadEventKind { Requested, Finished };
struct DownloadEvent {
    DownloadEventKind kind;
    std::string url;
    // Requested: the destination the web view proposes (in-out).
    // Finished: the saved file's path, if known.
    std::optional<std::filesystem::path> path;
    bool success = false;  // Finished only
};

// Which frame of its page a navigation is for, as far as the window shell can tell.
enum class NavigationFrame {
    Unknown,  // not looked into yet
    Main,     // the main frame's
    // Perhaps a sub-frame's: the page holds sub-frames, or has held some since it loaded, and
    // any of them may navigate.
    MaybeSub,
};

// How far the document in a window's main frame has come. Only the document itself counts:
// the images, fonts, style sheets and scripts that it asks for are not waited for, so that one
// of them whose server never answers does not hold it at Loading.
enum class DocumentLoad {
    Loading,  // under way, or no document yet
    Loaded,   // its content came whole, with a success or redirect status (200 to 399)
    // Its load failed, or came with an error status or none (the web view's own error page)
    Failed,
};

// The latest document of a window's main frame (main thread).
struct MainDocument {
    std::string url;  // where it loads or loaded from, after any redirect; empty before the first
    DocumentLoad load = DocumentLoad::Loading;
};

// A navigation that a window's web view is about to make (main thread).
struct NavigationRequest {
    std::string_view url;
    bool user_gesture = false;  // the user's click or key press caused it
    NavigationFrame frame = NavigationFrame::Unknown;
};

struct WindowOptions {
    std::string label;
    std::string url;  // first page
    std::string title;
    int width = 800, height = 600;      // inner size, logical units
    int min_width = 0, min_height = 0;  // minimum inner size
    // The ground colour (a CSS colour such as "#050505") that the window and its web view paint
    // from their first frame, before any page has painted, and under a page that sets no
    // background of its own. Empty: the toolkit's and the web view's own (light) defaults.
    std::string background;
    // Called on the main thread for every navigation: true lets the page load, false refuses
    // it. When the answer turns on the frame and `frame` is Unknown, the callback answers
    // nothing and does nothing else; the shell then finds out the frame and calls it again,
    // with Main or MaybeSub.
    std::function<std::optional<bool>(const AppHandle&, const NavigationRequest&)> on_navigation;
    // Called on the main thread for every download event.
    std::function<bool(const AppHandle&, DownloadEvent&)> on_download;
    // Called on the main thread when a page asks for a new window (link target "_blank",
    // window.open). No window is ever opened; `user_gesture` says whether a click caused it.
    std::function<void(const AppHandle&, std::string_view url, bool user_gesture)> on_new_window;
};

// A window. Main thread only; obtain through AppHandle::window(). Every request may fail.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual std::expected<void, Error> navigate(std::string_view url) = 0;
    virtual std::expected<void, Error> unminimize() = 0;
    virtual std::expected<void, Error> show() = 0;
    // Raises the window and gives it the input focus, as far as the desktop allows. An activation
    // token that the desktop gave a launch (XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID) lets a
    // Wayland compositor or an X11 window manager that prevents focus stealing raise it.
    virtual std::expected<void, Error> set_focus(std::string_view activation_token = {}) = 0;
    virtual std::string url() const = 0;  // the web view's current URL
    // Whether the web view is loading a page, its images, fonts and scripts included.
    virtual bool is_loading() const = 0;
    // The main frame's latest document and how far it has come.
    virtual MainDocument main_document() const = 0;
};

// A facility: registered on the builder, initialised on the main thread in registration
// order while the application is built. An error fails the build.
class Facility {
public:
    virtual ~Facility() = default;
    virtual std::string_view name() const = 0;
    virtual std::expected<void, Error> initialise(const AppHandle& app) = 0;
    // Called once on the main thread when the event loop starts to end, before the exit event.
    virtual void exit_requested() {}
    // Called once on the main thread after the exit event has been handled.
    virtual void shutdown() {}
};

namespace detail {
struct AppCore;
}

// Cheap, cloneable reference to the running application. Copy freely between threads.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    // Any thread. The compiled-in configuration.
    const config::AppContext& context() const;
    // Any thread. The path resolver (resource, data and downloads folders).
    const PathResolver& paths() const;
    // Any thread. The command-line arguments of this process, the program name first.
    const std::vector<std::string>& arguments() const;

    // Any thread. The state record of type T registered with Builder::manage<T>();
    // registering is required, so the lookup always succeeds for registered types.
    template <class T>
    T& state() const {
        return *std::any_cast<std::shared_ptr<T>>(state_record(typeid(T)));
    }
    // Any thread. The facility of type T, or nullptr if none was registered.
    template <class T>
    std::shared_ptr<T> facility() const {
        for (auto& f : facilities()) {
            if (auto typed = std::dynamic_pointer_cast<T>(f)) {
                return typed;
            }
        }
        return nullptr;
    }

    // Any thread. Runs `work` on the main thread; posted work runs in posting order.
    void dispatch(std::function<void()> work) const;
    // Main thread only. The window with this label, or nullptr.
    Window* window(std::string_view label) const;
    // Main thread only. Creates a window; fails with the window shell's error.
    std::expected<Window*, Error> create_window(WindowOptions options) const;

    // Any thread. Ends the event loop through the ordinary exit path (the Exit event).
    void exit(int code = 0) const;
    // Any thread. Ends the event loop through the ordinary exit path, then starts the
    // executable anew by its path with the current arguments, and ends this process.
    // Called from any thread but the main one it returns only when that start failed (the
    // application then ends with a failure status). On the main thread it returns, and the
    // restart happens once control is back in the event loop.
    void request_restart() const;

private:
    const std::any& state_record(std::type_index type) const;
    const std::vector<std::shared_ptr<Facility>>& facilities() const;
    std::shared_ptr<detail::AppCore> m_core;
};

using SetupFn = std::function<std::expected<void, Error>(const AppHandle&)>;
using RunEventFn = std::function<void(const AppHandle&, const RunEvent&)>;

class App {
public:
    // Main thread. Runs the event loop: setup step, Ready, ... Exit. Returns the exit status,
    // or does not return when a restart was requested (the new process replaces this one).
    int run(RunEventFn on_run_event);
    AppHandle handle() const;

private:
    friend class Builder;
    explicit App(std::shared_ptr<detail::AppCore> core);
    std::shared_ptr<detail::AppCore> m_core;
};

class Builder {
public:
    explicit Builder(const config::AppContext& context);
    Builder& facility(std::shared_ptr<Facility> facility);
    // Registers a state record; T is looked up by type with AppHandle::state<T>().
    template <class T>
    Builder& manage(std::shared_ptr<T> record) {
        return manage_any(typeid(T), std::any(std::move(record)));
    }
    Builder& setup(SetupFn setup);
    // SIGTERM, SIGINT and SIGHUP end the application as quitting does, so that the exit path
    // (and with it the stop of what the application started) runs on a logout or a kill too:
    // from the build's end on, or, called between two facilities, from there on (a facility
    // before that point, such as the single-instance guard, may end the process in its own way
    // meanwhile, with the signals at their default action). A signal that comes before the event
    // loop runs takes effect as soon as it does.
    Builder& exit_on_signals();
    // Main thread. Initialises the facilities in order. Fails with the first facility's
    // error or when the web view cannot be set up.
    std::expected<App, Error> build(int argc, char** argv);

private:
    Builder& manage_any(std::type_index type, std::any record);
    std::shared_ptr<detail::AppCore> m_core;
};

}  // namespace qel::shell
