#include "shell/web_window.h"

#include <utility>

#include "config/app_context.h"

namespace qel::shell {

WebWindow::WebWindow(std::shared_ptr<detail::AppCore> core, WindowOptions options)
    : m_core(core), m_options(std::move(options)) {
    m_web_view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                    //
                                     "web-context", core->web_context.get(),  //
                                     "network-session", core->network_session.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(m_web_view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    m_window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(m_window, m_options.title.c_str());
    gtk_window_set_default_size(m_window, m_options.width, m_options.height);
    // The minimum applies to the web view, so that it is the inner size that cannot shrink.
    gtk_widget_set_size_request(GTK_WIDGET(m_web_view), m_options.min_width, m_options.min_height);
    gtk_window_set_child(m_window, GTK_WIDGET(m_web_view));
    install_shortcuts();

    g_signal_connect_after(m_window, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(m_web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_web_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

    webkit_web_view_load_uri(m_web_view, m_options.url.c_str());
    gtk_window_present(m_window);
}

WebWindow::~WebWindow() {
    if (m_window == nullptr) {
        return;
    }
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_signal_handlers_disconnect_by_data(m_web_view, this);
    gtk_window_destroy(m_window);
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
    GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkTexture* texture =
        gdk_memory_texture_new(icon.width, icon.height, GDK_MEMORY_R8G8B8A8, pixels, stride);
    g_bytes_unref(pixels);
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (surface != nullptr && GDK_IS_TOPLEVEL(surface)) {
        GList icons{texture, nullptr, nullptr};
        gdk_toplevel_set_icon_list(GDK_TOPLEVEL(surface), &icons);
    }
    g_object_unref(texture);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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
    if (self->m_options.on_navigation && !self->m_options.on_navigation(app, url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    webkit_policy_decision_use(decision);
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
    g_signal_handlers_disconnect_by_data(self->m_web_view, self);
    g_signal_handlers_disconnect_by_data(self->m_window, self);
    self->m_window = nullptr;
    self->m_web_view = nullptr;
    if (auto core = self->m_core.lock()) {
        core->window_destroyed(self);  // deletes self
    }
}

std::expected<void, Error> WebWindow::navigate(std::string_view url) {
    if (m_web_view == nullptr) {
        return std::unexpected(Error("the window has been closed"));
    }
    webkit_web_view_load_uri(m_web_view, std::string(url).c_str());
    return {};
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

std::expected<void, Error> WebWindow::set_focus() {
    if (m_window == nullptr) {
        return std::unexpected(Error("the window has been closed"));
    }
    gtk_window_present(m_window);
    gtk_widget_grab_focus(GTK_WIDGET(m_web_view));
    return {};
}

std::string WebWindow::url() const {
    const char* uri = m_web_view != nullptr ? webkit_web_view_get_uri(m_web_view) : nullptr;
    return uri != nullptr ? uri : "";
}

bool WebWindow::is_loading() const {
    return m_web_view != nullptr && webkit_web_view_is_loading(m_web_view);
}

}  // namespace qel::shell
