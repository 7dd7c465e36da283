#include "shell/application.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <glib-unix.h>
#include <signal.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/app_context.h"
#include "shell/app_core.h"
#include "shell/diagnostic_log.h"
#include "shell/web_context.h"
#include "shell/web_window.h"
#include "shell/window_renderer.h"

namespace qel::shell {

namespace {

// The executable's absolute path as the kernel names it now, at start. A restart starts this
// path, which after a bundle replacement names the new file, not the running image.
std::filesystem::path read_executable_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

// Work posted to the event loop; the idle source's destroy-notify owns the closure.
gboolean run_posted(gpointer work) {
    try {
        (*static_cast<std::function<void()>*>(work))();
    } catch (...) {
        // Posted work reports its own failures; nothing may unwind into the event loop.
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer work) {
    delete static_cast<std::function<void()>*>(work);
}

// Desktops match a window to its desktop entry, icon and metadata by the application
// identifier: GDK gives the program name to Wayland as the app id and to X11 as the instance
// part of WM_CLASS; the class part is set to the identifier as well, since that is what
// StartupWMClass names. The program name must be set before the display is opened.
void set_program_name(const config::AppConfig& config) {
    g_set_prgname(config.identifier.c_str());
}

void set_window_class(const config::AppConfig& config) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        gdk_x11_display_set_program_class(display, config.identifier.c_str());
    }
#else
    (void)config;
#endif
}

}  // namespace

namespace detail {

AppCore::AppCore(const config::AppContext& app_context, std::filesystem::path executable)
    : context(app_context), paths(std::move(executable), app_context.config.identifier) {}

AppCore::~AppCore() = default;

void AppCore::emit(RunEventKind kind, int code) {
    if (on_run_event) {
        on_run_event(AppHandle(shared_from_this()), RunEvent{kind, code});
    }
}

void AppCore::end_loop(int code) {
    if (exiting) {
        return;
    }
    exiting = true;
    exit_code = code;
    for (std::size_t i = 0; i < initialised_facilities; ++i) {
        facilities[i]->exit_requested();
    }
    emit(RunEventKind::ExitRequested, code);
    if (loop && g_main_loop_is_running(loop.get())) {
        g_main_loop_quit(loop.get());
    }
}

void AppCore::exit_on_signals() {
    if (!signal_sources.empty()) {
        return;
    }
    // Taken by the event loop: a signal that comes before it runs ends the application as soon
    // as it does.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources.push_back(g_unix_signal_add(
            signal_number,
            [](gpointer data) -> gboolean {
                static_cast<AppCore*>(data)->end_loop(0);
                return G_SOURCE_CONTINUE;
            },
            this));
    }
}

void AppCore::window_destroyed(WebWindow* window) {
    auto found = std::find_if(windows.begin(), windows.end(),
                              [window](const auto& owned) { return owned.get() == window; });
    if (found == windows.end()) {
        return;
    }
    std::unique_ptr<WebWindow> gone = std::move(*found);
    windows.erase(found);
    gone.reset();
    emit(RunEventKind::WindowEvent);
    // Closing the last window ends the application.
    if (windows.empty()) {
        end_loop(0);
    }
}

void AppCore::clean_up() {
    for (guint source : signal_sources) {
        g_source_remove(source);
    }
    signal_sources.clear();
    // Destroying a window from here must not count as the user closing it.
    std::vector<std::unique_ptr<WebWindow>> closing = std::move(windows);
    windows.clear();
    closing.clear();
    for (std::size_t i = initialised_facilities; i > 0; --i) {
        facilities[i - 1]->shutdown();
    }
    initialised_facilities = 0;
    // Let the display see the windows go before the process ends or is replaced.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

void AppCore::exec_self() {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // Through the bundle path: after an update it names the new version's program.
    execv(paths.launch_executable().c_str(), argv.data());
    const std::string reason = std::strerror(errno);
    std::filesystem::path logs_dir;
    if (auto data_dir = paths.data_dir()) {
        logs_dir = *data_dir / "logs";
    }
    write_diagnostic_line(
        STDERR_FILENO,
        "[qel] restart: cannot start " + paths.launch_executable().string() + ": " + reason,
        logs_dir);
}

}  // namespace detail

// --- AppHandle ---------------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

const config::AppContext& AppHandle::context() const {
    return m_core->context;
}

const PathResolver& AppHandle::paths() const {
    return m_core->paths;
}

const std::vector<std::string>& AppHandle::arguments() const {
    return m_core->arguments;
}

const std::any& AppHandle::state_record(std::type_index type) const {
    return m_core->records.at(type);
}

const std::vector<std::shared_ptr<Facility>>& AppHandle::facilities() const {
    return m_core->facilities;
}

void AppHandle::dispatch(std::function<void()> work) const {
    // Idle sources of one priority run in the order they were added, so posted work keeps
    // its posting order.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                    free_posted);
}

Window* AppHandle::window(std::string_view label) const {
    for (const auto& window : m_core->windows) {
        if (window->label() == label) {
            return window.get();
        }
    }
    return nullptr;
}

std::expected<Window*, Error> AppHandle::create_window(WindowOptions options) const {
    if (!m_core->web_context) {
        return std::unexpected(Error("the application has not been built"));
    }
    if (window(options.label) != nullptr) {
        return std::unexpected(Error("a window labelled \"" + options.label + "\" exists"));
    }
    m_core->windows.push_back(std::make_unique<WebWindow>(m_core, std::move(options)));
    return m_core->windows.back().get();
}

void AppHandle::exit(int code) const {
    auto core = m_core;
    dispatch([core, code] { core->end_loop(code); });
}

void AppHandle::request_restart() const {
    {
        std::lock_guard lock(m_core->restart_mutex);
        m_core->restart_requested = true;
        if (m_core->finished) {
            // The event loop has gone and cleaned up already: start the new instance here.
            m_core->exec_self();
            std::_Exit(EXIT_FAILURE);
        }
    }
    exit(0);
    if (!m_core->on_main_thread()) {
        // The main thread replaces the process; this task has nothing more to do unless that
        // fails, when the application ends through its ordinary exit path and waits for it.
        std::unique_lock lock(m_core->restart_mutex);
        m_core->restart_failed_cv.wait(lock, [this] { return m_core->restart_failed; });
    }
}

// --- App -------------------------------------------------------------------------------------

App::App(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

AppHandle App::handle() const {
    return AppHandle(m_core);
}

int App::run(RunEventFn on_run_event) {
    detail::AppCore& core = *m_core;
    core.on_run_event = std::move(on_run_event);
    AppHandle app(m_core);

    if (core.setup) {
        auto set_up = core.setup(app);
        if (!set_up) {
            std::fprintf(stderr, "%s could not finish starting: %s\n",
                         core.context.config.product_name.c_str(), set_up.error().message.c_str());
            core.clean_up();
            return EXIT_FAILURE;
        }
    }
    core.emit(RunEventKind::Ready);
    if (!core.exiting) {
        g_main_loop_run(core.loop.get());
    }
    // The ordinary exit path: the handler sees Exit before the shell cleans up.
    core.emit(RunEventKind::Exit, core.exit_code);
    core.clean_up();

    std::lock_guard lock(core.restart_mutex);
    core.finished = true;
    if (core.restart_requested) {
        core.exec_self();
        core.restart_failed = true;
        core.restart_failed_cv.notify_all();
        return EXIT_FAILURE;
    }
    return core.exit_code;
}

// --- Builder ---------------------------------------------------------------------------------

Builder::Builder(const config::AppContext& context)
    : m_core(std::make_shared<detail::AppCore>(context, read_executable_path())) {}

Builder& Builder::facility(std::shared_ptr<Facility> facility) {
    m_core->facilities.push_back(std::move(facility));
    return *this;
}

Builder& Builder::manage_any(std::type_index type, std::any record) {
    m_core->records.insert_or_assign(type, std::move(record));
    return *this;
}

Builder& Builder::exit_on_signals() {
    m_core->signals_from_facility = m_core->facilities.size();
    return *this;
}

Builder& Builder::setup(SetupFn setup) {
    m_core->setup = std::move(setup);
    return *this;
}

std::expected<App, Error> Builder::build(int argc, char** argv) {
    detail::AppCore& core = *m_core;
    core.main_thread = std::this_thread::get_id();
    core.arguments.assign(argv, argv + argc);
    if (core.paths.executable().empty()) {
        return std::unexpected(Error("cannot determine the path of the running program"));
    }
    AppHandle app(m_core);

    auto fail = [&core](Error error) -> std::expected<App, Error> {
        core.clean_up();
        return std::unexpected(std::move(error));
    };

    // Facilities first, in registration order: a second launch hands over and ends in the
    // single-instance guard before any window or display is touched.
    for (const auto& facility : core.facilities) {
        if (core.initialised_facilities == core.signals_from_facility) {
            core.exit_on_signals();
        }
        auto initialised = facility->initialise(app);
        if (!initialised) {
            return fail(std::move(initialised.error()));
        }
        ++core.initialised_facilities;
    }

    set_program_name(core.context.config);
    if (!gtk_init_check()) {
        return fail(Error("cannot open the display"));
    }
    set_window_class(core.context.config);
    // Before the first window: the toolkit picks a window's renderer as it shows.
    use_window_renderer();
    // The toolkit has taken this launch's startup id; nothing started from here passes it on.
    unsetenv("DESKTOP_STARTUP_ID");
    unsetenv("XDG_ACTIVATION_TOKEN");
    if (auto web = set_up_web_context(core); !web) {
        return fail(std::move(web.error()));
    }
    core.loop.reset(g_main_loop_new(nullptr, FALSE));
    core.exit_on_signals();
    return App(m_core);
}

}  // namespace qel::shell
