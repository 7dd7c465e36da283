#pragma once
// A GTK window holding one WebKit web view. Internal to the window shell; the rest of the
// program sees it as a Window.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "shell/app_core.h"
#include "shell/application.h"
#include "shell/gobject_ptr.h"

namespace qel::shell {

namespace detail {

// What a window has seen of the sub-frames of the page in its main frame.
struct PageFrames {
    // A sub-frame has shown a document since the main frame's page committed; removing the
    // sub-frame does not clear it.
    bool had_sub_frames = false;
    // The main frame's commits so far: a page that another has replaced says nothing about the
    // navigations of the one before.
    unsigned commits = 0;
};

}  // namespace detail

class WebWindow final : public Window {
public:
    // Main thread. Builds the window and its web view and starts loading the first page.
    WebWindow(std::shared_ptr<detail::AppCore> core, WindowOptions options);
    // Main thread. Disconnects the handlers and destroys the window if it is still there.
    ~WebWindow() override;

    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    const std::string& label() const override { return m_options.label; }
    std::expected<void, Error> navigate(std::string_view url) override;
    std::expected<void, Error> unminimize() override;
    std::expected<void, Error> show() override;
    std::expected<void, Error> set_focus(std::string_view activation_token = {}) override;
    std::string url() const override;
    bool is_loading() const override;
    MainDocument main_document() const override;

    WebKitWebView* web_view() const { return m_web_view.get(); }
    const WindowOptions& options() const { return m_options; }

private:
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static void on_realize(GtkWidget* widget, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, char* uri,
                                   GError* error, gpointer self);
    static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                         WebKitURIRequest* request, gpointer self);
    static void on_document_failed(WebKitWebResource* resource, GError* error, gpointer self);
    static void on_document_finished(WebKitWebResource* resource, gpointer self);
    void watch_document(WebKitWebResource* resource);
    static void on_sub_frame_shown(WebKitUserContentManager* manager, JSCValue* message,
                                   gpointer self);
    void watch_sub_frames();
    void install_shortcuts();
    void paint_background();

    std::weak_ptr<detail::AppCore> m_core;
    WindowOptions m_options;
    // The page's scripts that the shell adds, and the messages they send it.
    GObjectPtr<WebKitUserContentManager> m_user_content;
    // What the window has seen of its page's sub-frames, shared with the navigation decisions
    // that wait for the page's frame count.
    std::shared_ptr<detail::PageFrames> m_page_frames;
    GtkWindow* m_window = nullptr;  // owned by GTK's list of toplevels until destroyed
    // A reference of our own besides the window's: the window lets go of its child before its
    // "destroy" handler runs, which still disconnects from the web view.
    GObjectPtr<WebKitWebView> m_web_view;
    // The main resource of the main frame's latest document, and how far it has come: the web
    // view's own loading state waits for every image, font and script of the page as well.
    GObjectPtr<WebKitWebResource> m_document;
    DocumentLoad m_document_load = DocumentLoad::Loading;
    // A navigation asked for while another load was under way, until a load of it commits.
    std::string m_asked_during_load;
    int m_asked_retries = 0;
};

}  // namespace qel::shell
