#include "shell/web_window.h"

#include <gdk/wayland/gdkwayland.h>

#include <memory>
#include <string>
#include <utility>

#include "config/app_context.h"
#include "shell/gobject_ptr.h"

namespace qel::shell {

namespace {

using NavigationFn = decltype(WindowOptions::on_navigation);

// How long a navigation waits for its page to count its sub-frames. A page too busy to answer
// in that time counts as one that may hold some.
constexpr guint FRAME_COUNT_TIMEOUT_MS = 10000;

// The script world in which the shell reads a page's frame count and in which each sub-frame
// reports itself: the page's own scripts cannot reach into it to change what the count reads,
// nor post or silence the report.
constexpr const char* FRAME_WORLD = "qel-frames";

// Run in every frame's document as it starts: a sub-frame tells the window that it is there
// (through the handler SUB_FRAME_MESSAGE names). It runs also where the page may run no scripts
// of its own (a sandboxed frame), and its message goes out ahead of anything the document can
// ask for, so that a sub-frame removed as it navigates has still been seen.
constexpr const char* SUB_FRAME_MESSAGE = "subFrameShown";
constexpr const char* SUB_FRAME_SCRIPT =
    "if (window !== window.top) window.webkit.messageHandlers.subFrameShown.postMessage(0);";

struct UserScriptUnref {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

// How often a navigation that an earlier load displaced is asked for again.
constexpr int DISPLACED_NAVIGATION_RETRIES = 3;

// The web view does not say which frame a navigation is for. One case shows all the same: a
// load that the shell asked for is the main frame's, and the web view already shows its address
// as its own. Otherwise the web view shows the address of what loads or has loaded in the main
// frame, which an address that the window refuses never is. Any other navigation is Unknown
// until looked into.
NavigationFrame frame_by_address(WebKitWebView* view, std::string_view url) {
    const char* shown = webkit_web_view_get_uri(view);
    return shown != nullptr && url == shown ? NavigationFrame::Main : NavigationFrame::Unknown;
}

// A navigation decision held while its page counts its sub-frames (window.length). A page
// that holds none and has held none since it loaded can only be navigating its main frame; any
// other may be navigating a sub-frame, also one that it removed before the count. Settled once:
// by the count, by its failure, or when the time is up.
class PendingFrameDecision {
public:
    // Main thread. Holds `decision` and asks `view`'s page for its frame count; `on_navigation`
    // then decides with the frame found.
    static void start(WebKitWebView* view, WebKitPolicyDecision* decision,
                      std::weak_ptr<detail::AppCore> core, NavigationFn on_navigation,
                      std::string url, bool user_gesture,
                      std::shared_ptr<const detail::PageFrames> page_frames) {
        auto pending = std::shared_ptr<PendingFrameDecision>(
            new PendingFrameDecision(decision, std::move(core), std::move(on_navigation),
                                     std::move(url), user_gesture, std::move(page_frames)));
        pending->m_timeout = g_timeout_add_full(
            G_PRIORITY_DEFAULT, FRAME_COUNT_TIMEOUT_MS, on_timeout,
            new std::shared_ptr<PendingFrameDecision>(pending), [](gpointer data) {
                delete static_cast<std::shared_ptr<PendingFrameDecision>*>(data);
            });
        webkit_web_view_evaluate_javascript(view, "window.length", -1, FRAME_WORLD, nullptr,
                                            pending->m_cancellable.get(), on_count,
                                            new std::shared_ptr<PendingFrameDecision>(pending));
    }

private:
    PendingFrameDecision(WebKitPolicyDecision* decision, std::weak_ptr<detail::AppCore> core,
                         NavigationFn on_navigation, std::string url, bool user_gesture,
                         std::shared_ptr<const detail::PageFrames> page_frames)
        : m_decision(WEBKIT_POLICY_DECISION(g_object_ref(decision))),
          m_cancellable(g_cancellable_new()),
          m_core(std::move(core)),
          m_on_navigation(std::move(on_navigation)),
          m_url(std::move(url)),
          m_user_gesture(user_gesture),
          m_page_frames(std::move(page_frames)),
          m_commits(m_page_frames->commits) {}

    static void on_count(GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PendingFrameDecision>> self(
            static_cast<std::shared_ptr<PendingFrameDecision>*>(data));
        GError* raw = nullptr;
        GObjectPtr<JSCValue> count(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw));
        GErrorPtr error(raw);
        const bool no_sub_frames =
            count && jsc_value_is_number(count.get()) && jsc_value_to_int32(count.get()) == 0;
        // The count is of the page as it is now: it holds for the navigation only if that page
        // is still the one that asked and has shown no sub-frame meanwhile.
        const detail::PageFrames& page = *(*self)->m_page_frames;
        const bool same_page_without_sub_frames =
            no_sub_frames && !page.had_sub_frames && page.commits == (*self)->m_commits;
        (*self)->settle(same_page_without_sub_frames ? NavigationFrame::Main
                                                     : NavigationFrame::MaybeSub);
    }

    static gboolean on_timeout(gpointer data) {
        auto& self = *static_cast<std::shared_ptr<PendingFrameDecision>*>(data);
        self->m_timeout = 0;  // this source ends as the callback returns
        self->settle(NavigationFrame::MaybeSub);
        return G_SOURCE_REMOVE;
    }

    void settle(NavigationFrame frame) {
        if (m_settled) {
            return;
        }
        m_settled = true;
        if (m_timeout != 0) {
            g_source_remove(std::exchange(m_timeout, 0));
        }
        g_cancellable_cancel(m_cancellable.get());  // a count still to come is not wanted
        bool allowed = false;
        if (auto core = m_core.lock()) {
            const NavigationRequest request{m_url, m_user_gesture, frame};
            allowed = m_on_navigation(AppHandle(core), request).value_or(false);
        }
        if (allowed) {
            webkit_policy_decision_use(m_decision.get());
        } else {
            webkit_policy_decision_ignore(m_decision.get());
        }
    }

    GObjectPtr<WebKitPolicyDecision> m_decision;
    GObjectPtr<GCancellable> m_cancellable;
    std::weak_ptr<detail::AppCore> m_core;
    NavigationFn m_on_navigation;
    std::string m_url;
    bool m_user_gesture;
    std::shared_ptr<const detail::PageFrames> m_page_frames;
    unsigned m_commits;  // the main frame's commits when the navigation was asked for
    guint m_timeout = 0;
    bool m_settled = false;
};

}  // namespace

WebWindow::WebWindow(std::shared_ptr<detail::AppCore> core, WindowOptions options)
    : m_core(core),
      m_options(std::move(options)),
      m_user_content(webkit_user_content_manager_new()),
      m_page_frames(std::make_shared<detail::PageFrames>()) {
    watch_sub_frames();
    m_web_view.reset(WEBKIT_WEB_VIEW(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW,                            //
                                       "web-context", core->web_context.get(),          //
                                       "network-session", core->network_session.get(),  //
                                       "user-content-manager", m_user_content.get(), nullptr))));
    WebKitWebView* view = m_web_view.get();
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    m_window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(m_window, m_options.title.c_str());
    gtk_window_set_default_size(m_window, m_options.width, m_options.height);
    // The minimum applies to the web view, so that it is the inner size that cannot shrink.
    gtk_widget_set_size_request(GTK_WIDGET(view), m_options.min_width, m_options.min_height);
    gtk_window_set_child(m_window, GTK_WIDGET(view));
    install_shortcuts();
    paint_background();

    g_signal_connect_after(m_window, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

    webkit_web_view_load_uri(view, m_options.url.c_str());
    gtk_window_present(m_window);
}

WebWindow::~WebWindow() {
    if (m_window == nullptr) {
        return;
    }
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_signal_handlers_disconnect_by_data(m_web_view.get(), this);
    g_signal_handlers_disconnect_by_data(m_user_content.get(), this);
    if (m_document != nullptr) {
        g_signal_handlers_disconnect_by_data(m_document.get(), this);
    }
    gtk_window_destroy(m_window);
}

void WebWindow::watch_sub_frames() {
    WebKitUserContentManager* manager = m_user_content.get();
    webkit_user_content_manager_register_script_message_handler(manager, SUB_FRAME_MESSAGE,
                                                                FRAME_WORLD);
    const std::string signal = std::string("script-message-received::") + SUB_FRAME_MESSAGE;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_sub_frame_shown), this);
    // The manager keeps a reference of its own.
    const UserScriptPtr script(webkit_user_script_new_for_world(
        SUB_FRAME_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, FRAME_WORLD, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
}

void WebWindow::on_sub_frame_shown(WebKitUserContentManager*, JSCValue*, gpointer data) {
    static_cast<WebWindow*>(data)->m_page_frames->had_sub_frames = true;
}

void WebWindow::install_shortcuts() {
    // The Linux form of the default application menu: Ctrl+Q quits, Ctrl+W closes the window.
    // The capture phase sees the keys before the page can take them.
    GtkEventController* controller = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
    auto quit = [](GtkWidget*, GVariant*, gpointer self) -> gboolean {
        if (auto core = static_cast<WebWindow*>(self)->m_core.lock()) {
            core->end_loop(0);
        }
        return TRUE;
    };
    auto close = [](GtkWidget* widget, GVariant*, gpointer) -> gboolean {
        gtk_window_close(GTK_WINDOW(widget));
        return TRUE;
    };
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(controller),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>q"),
                         gtk_callback_action_new(quit, this, nullptr)));
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(controller),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>w"),
                         gtk_callback_action_new(close, this, nullptr)));
    gtk_widget_add_controller(GTK_WIDGET(m_window), controller);
}

void WebWindow::paint_background() {
    GdkRGBA colour;
    if (m_options.background.empty() || !gdk_rgba_parse(&colour, m_options.background.c_str())) {
        return;
    }
    // The web view paints this until a page paints, and under any page without a background of
    // its own; so no white shows before the first page or between two pages.
    webkit_web_view_set_background_color(m_web_view.get(), &colour);
    // The window's ground shows in the first frames, before the web view has painted anything.
    GCharPtr text(gdk_rgba_to_string(&colour));
    const std::string rule = std::string("window { background-color: ") + text.get() + "; }";
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), rule.c_str(), -1);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(m_window)),
                                   GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void WebWindow::on_realize(GtkWidget* widget, gpointer data) {
    // The application's default window icon, from its compiled-in pixels.
    auto core = static_cast<WebWindow*>(data)->m_core.lock();
    if (!core) {
        return;
    }
    const config::WindowIcon& icon = core->context.icon;
    const std::size_t stride = static_cast<std::size_t>(icon.width) * 4;
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != stride * static_cast<std::size_t>(icon.height)) {
        return;
    }
    const GBytesPtr pixels(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
    const GObjectPtr<GdkTexture> texture(
        gdk_memory_texture_new(icon.width, icon.height, GDK_MEMORY_R8G8B8A8, pixels.get(), stride));
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (surface != nullptr && GDK_IS_TOPLEVEL(surface)) {
        GList icons{texture.get(), nullptr, nullptr};
        gdk_toplevel_set_icon_list(GDK_TOPLEVEL(surface), &icons);
    }
}

gboolean WebWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    auto core = self->m_core.lock();
    if (!core || type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;  // the web view's own treatment
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view url = uri != nullptr ? uri : "";
    AppHandle app(core);

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A new window is never opened; the window's handler decides what else happens.
        if (self->m_options.on_new_window) {
            self->m_options.on_new_window(app, url,
                                          webkit_navigation_action_is_user_gesture(action));
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!self->m_options.on_navigation) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    const bool user_gesture = webkit_navigation_action_is_user_gesture(action);
    NavigationFrame frame = frame_by_address(view, url);
    if (frame == NavigationFrame::Unknown && self->m_page_frames->had_sub_frames) {
        frame = NavigationFrame::MaybeSub;  // no count can tell more
    }
    const NavigationRequest request{url, user_gesture, frame};
    const std::optional<bool> allowed = self->m_options.on_navigation(app, request);
    if (!allowed) {
        // The answer turns on the frame: the decision waits for the page's frame count.
        PendingFrameDecision::start(view, decision, core, self->m_options.on_navigation,
                                    std::string(url), user_gesture, self->m_page_frames);
    } else if (*allowed) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    // window.open() asks here directly, without a new-window policy decision.
    auto* self = static_cast<WebWindow*>(data);
    auto core = self->m_core.lock();
    if (core && self->m_options.on_new_window) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        self->m_options.on_new_window(AppHandle(core), uri != nullptr ? uri : "",
                                      webkit_navigation_action_is_user_gesture(action));
    }
    return nullptr;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    g_signal_handlers_disconnect_by_data(self->m_web_view.get(), self);
    g_signal_handlers_disconnect_by_data(self->m_window, self);
    g_signal_handlers_disconnect_by_data(self->m_user_content.get(), self);
    if (self->m_document != nullptr) {
        g_signal_handlers_disconnect_by_data(self->m_document.get(), self);
        self->m_document.reset();
    }
    self->m_window = nullptr;
    self->m_web_view.reset();
    if (auto core = self->m_core.lock()) {
        core->window_destroyed(self);  // deletes self
    }
}

std::expected<void, Error> WebWindow::navigate(std::string_view url) {
    if (m_web_view == nullptr) {
        return std::unexpected(Error("the window has been closed"));
    }
    // A load asked for while another is under way can be lost: when the earlier load goes on
    // in a new web process, it may commit after the later one was accepted and displace it.
    // Such a navigation is watched until a load of it commits, and asked for again otherwise.
    if (webkit_web_view_is_loading(m_web_view.get())) {
        m_asked_during_load = url;
        m_asked_retries = 0;
    } else {
        m_asked_during_load.clear();
    }
    webkit_web_view_load_uri(m_web_view.get(), std::string(url).c_str());
    return {};
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new page: its sub-frames report as its documents start, after this.
        self->m_page_frames->had_sub_frames = false;
        ++self->m_page_frames->commits;
    }
    if (self->m_asked_during_load.empty()) {
        return;
    }
    if (event == WEBKIT_LOAD_REDIRECTED) {
        // The navigation's own load, going elsewhere: where it ends is the server's choice.
        self->m_asked_during_load.clear();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        // What committed, by its main resource: the web view's own address names the latest
        // navigation asked for, also when another load displaced it. A fragment does not count:
        // a navigation within the page shows no load of its own.
        WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
        const char* shown = resource != nullptr ? webkit_web_resource_get_uri(resource) : nullptr;
        const auto without_fragment = [](std::string_view url) {
            return url.substr(0, url.find('#'));
        };
        if ((shown != nullptr &&
             without_fragment(shown) == without_fragment(self->m_asked_during_load)) ||
            self->m_asked_retries >= DISPLACED_NAVIGATION_RETRIES) {
            self->m_asked_during_load.clear();
        } else {
            ++self->m_asked_retries;
            webkit_web_view_load_uri(view, self->m_asked_during_load.c_str());
        }
    }
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError*,
                                   gpointer data) {
    // The navigation's own load failed: the web view shows why, and it is not asked again.
    auto* self = static_cast<WebWindow*>(data);
    if (uri != nullptr && self->m_asked_during_load == uri) {
        self->m_asked_during_load.clear();
    }
    return FALSE;
}

void WebWindow::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                         WebKitURIRequest*, gpointer data) {
    // The main frame's main resource is its document; every other resource is a part of a page.
    if (resource == webkit_web_view_get_main_resource(view)) {
        static_cast<WebWindow*>(data)->watch_document(resource);
    }
}

void WebWindow::watch_document(WebKitWebResource* resource) {
    // What comes of the document before, if anything still does, no longer counts.
    if (m_document != nullptr) {
        g_signal_handlers_disconnect_by_data(m_document.get(), this);
    }
    m_document.reset(WEBKIT_WEB_RESOURCE(g_object_ref(resource)));
    m_document_load = DocumentLoad::Loading;
    g_signal_connect(resource, "failed", G_CALLBACK(on_document_failed), this);
    g_signal_connect(resource, "finished", G_CALLBACK(on_document_finished), this);
}

void WebWindow::on_document_failed(WebKitWebResource*, GError*, gpointer data) {
    static_cast<WebWindow*>(data)->m_document_load = DocumentLoad::Failed;
}

void WebWindow::on_document_finished(WebKitWebResource* resource, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // A failed load has said so first. The error page that the web view shows in its place is a
    // document of its own, with no status.
    if (self->m_document_load == DocumentLoad::Failed) {
        return;
    }
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
    self->m_document_load =
        status >= 200 && status < 400 ? DocumentLoad::Loaded : DocumentLoad::Failed;
}

std::expected<void, Error> WebWindow::unminimize() {
    if (m_window == nullptr) {
        return std::unexpected(Error("the window has been closed"));
    }
    gtk_window_unminimize(m_window);
    return {};
}

std::expected<void, Error> WebWindow::show() {
    if (m_window == nullptr) {
        return std::unexpected(Error("the window has been closed"));
    }
    gtk_widget_set_visible(GTK_WIDGET(m_window), TRUE);
    return {};
}

std::expected<void, Error> WebWindow::set_focus(std::string_view activation_token) {
    if (m_window == nullptr) {
        return std::unexpected(Error("the window has been closed"));
    }
    if (!activation_token.empty()) {
        const std::string token(activation_token);
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
        if (GDK_IS_WAYLAND_DISPLAY(display)) {
            // The next focus request of the toplevel activates it with this token
            // (xdg-activation) instead of one the toolkit asks for, which a compositor may
            // refuse.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gdk_wayland_display_set_startup_notification_id(display, token.c_str());
            G_GNUC_END_IGNORE_DEPRECATIONS
        } else {
            // X11: the startup id carries the launch's time, which lets the window manager
            // raise the window over what the user did before the launch.
            gtk_window_set_startup_id(m_window, token.c_str());
        }
    }
    gtk_window_present(m_window);
    gtk_widget_grab_focus(GTK_WIDGET(m_web_view.get()));
    return {};
}

std::string WebWindow::url() const {
    const char* uri = m_web_view != nullptr ? webkit_web_view_get_uri(m_web_view.get()) : nullptr;
    return uri != nullptr ? uri : "";
}

bool WebWindow::is_loading() const {
    return m_web_view != nullptr && webkit_web_view_is_loading(m_web_view.get());
}

MainDocument WebWindow::main_document() const {
    if (m_document == nullptr) {
        return {};
    }
    const char* uri = webkit_web_resource_get_uri(m_document.get());
    return {uri != nullptr ? uri : "", m_document_load};
}

}  // namespace qel::shell
