#pragma once
// The shared core behind App, AppHandle and Builder. Internal to the window shell.

#include <any>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <webkit/webkit.h>

#include "shell/application.h"
#include "shell/gobject_ptr.h"
#include "shell/path_resolver.h"

namespace qel::shell {
class WebWindow;
}

namespace qel::shell::detail {

struct AppCore : std::enable_shared_from_this<AppCore> {
    AppCore(const config::AppContext& app_context, std::filesystem::path executable);
    ~AppCore();

    // Set while building; read-only afterwards, so any thread may read them.
    const config::AppContext& context;
    PathResolver paths;
    std::vector<std::shared_ptr<Facility>> facilities;
    std::unordered_map<std::type_index, std::any> records;
    std::vector<std::string> arguments;
    SetupFn setup;
    std::thread::id main_thread;

    // Main thread only.
    GMainLoopPtr loop;
    GObjectPtr<WebKitWebContext> web_context;
    GObjectPtr<WebKitNetworkSession> network_session;
    std::vector<std::unique_ptr<WebWindow>> windows;
    RunEventFn on_run_event;
    bool exiting = false;
    int exit_code = 0;
    std::vector<guint> signal_sources;
    std::size_t initialised_facilities = 0;
    // Builder::exit_on_signals: the facility before which the signals take the exit path.
    std::optional<std::size_t> signals_from_facility;

    // The restart request, from any thread.
    std::mutex restart_mutex;
    std::condition_variable restart_failed_cv;
    bool restart_requested = false;
    bool finished = false;        // the loop has ended and the clean-up is done
    bool restart_failed = false;  // the new start could not replace this process

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
    // Main thread. Delivers an event to the run-event handler.
    void emit(RunEventKind kind, int code = 0);
    // Main thread. Starts the ordinary exit path: ExitRequested, then the loop ends.
    void end_loop(int code);
    // Main thread. From now on SIGTERM, SIGINT and SIGHUP end the application as quitting does
    // (end_loop), once the event loop runs; nothing when that holds already.
    void exit_on_signals();
    // Main thread. Called when a window has gone; the last one ends the application.
    void window_destroyed(WebWindow* window);
    // Main thread. Closes the windows and shuts the facilities down, last registered first.
    void clean_up();
    // Replaces this process with a new start of the executable, same arguments. Returns only
    // when that fails.
    void exec_self();
};

}  // namespace qel::shell::detail
