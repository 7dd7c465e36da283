#include "shell/web_context.h"

#include <gio/gio.h>

#include <string>

#include "config/app_context.h"
#include "shell/gobject_ptr.h"
#include "shell/private_folder.h"
#include "shell/web_window.h"

namespace qel::shell {

namespace {

// --- the local page scheme ---------------------------------------------------------------

void serve_local_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<detail::AppCore*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
    const bool local_host = parsed && g_uri_get_host(parsed.get()) != nullptr &&
                            g_ascii_strcasecmp(g_uri_get_host(parsed.get()), LOCAL_HOST) == 0;
    std::optional<config::Asset> asset;
    if (local_host) {
        asset = core->context.assets.get(webkit_uri_scheme_request_get_path(request));
    }
    if (!asset) {
        GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page at %s", uri));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    const GBytesPtr body(g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer owned) { delete static_cast<std::string*>(owned); }, bytes));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
    const gint64 length = static_cast<gint64>(g_bytes_get_size(body.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), asset->media_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- downloads -----------------------------------------------------------------------------

constexpr const char* DOWNLOAD_FAILED_KEY = "qel-download-failed";

WebWindow* window_of(detail::AppCore& core, WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (const auto& window : core.windows) {
        if (view != nullptr && window->web_view() == view) {
            return window.get();
        }
    }
    return nullptr;
}

std::string download_url(WebKitDownload* download) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    return uri != nullptr ? uri : "";
}

// The folder the web view proposes before the window's handler has its say.
std::filesystem::path proposed_folder(const detail::AppCore& core) {
    if (auto downloads = core.paths.download_dir()) {
        return *downloads;
    }
    return std::filesystem::path(g_get_home_dir());
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
    auto& core = *static_cast<detail::AppCore*>(data);
    DownloadEvent event{DownloadEventKind::Requested, download_url(download),
                        proposed_folder(core) / (suggested != nullptr ? suggested : "")};
    WebWindow* window = window_of(core, download);
    if (window != nullptr && window->options().on_download) {
        if (!window->options().on_download(AppHandle(core.shared_from_this()), event)) {
            webkit_download_cancel(download);
            return TRUE;
        }
    }
    if (event.path) {
        webkit_download_set_destination(download, event.path->c_str());
    }
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    // WebKit reports "finished" after "failed"; the finished event carries the outcome.
    g_object_set_data(G_OBJECT(download), DOWNLOAD_FAILED_KEY, GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    auto& core = *static_cast<detail::AppCore*>(data);
    WebWindow* window = window_of(core, download);
    if (window == nullptr || !window->options().on_download) {
        return;
    }
    const char* destination = webkit_download_get_destination(download);
    DownloadEvent event{DownloadEventKind::Finished, download_url(download), std::nullopt};
    if (destination != nullptr && *destination != '\0') {
        event.path = std::filesystem::path(destination);
    }
    event.success = g_object_get_data(G_OBJECT(download), DOWNLOAD_FAILED_KEY) == nullptr;
    window->options().on_download(AppHandle(core.shared_from_this()), event);
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

}  // namespace

std::expected<void, Error> set_up_web_context(detail::AppCore& core) {
    // Site data of the pages (storage, cookies) lives in the application's data folder and
    // its cache in the user's cache folder; with neither known, the session keeps nothing.
    auto data_dir = core.paths.data_dir();
    if (data_dir) {
        // The data folder holds site data and the backend's log, the cache folder the pages
        // the backend served: each is made the user's alone (0700) before the web view writes
        // there (the backend's launch, earlier, does the same for the data folder). A failure is
        // left to them. A link at the cache folder's path leads to a folder that is not the
        // application's to change.
        [[maybe_unused]] auto ignored = make_private_dir(*data_dir, FolderLink::Follow);
        const std::filesystem::path cache_dir =
            std::filesystem::path(g_get_user_cache_dir()) / core.context.config.identifier;
        [[maybe_unused]] auto also_ignored = make_private_dir(cache_dir, FolderLink::LeaveAlone);
        const std::string data = (*data_dir / "webkit").string();
        core.network_session.reset(webkit_network_session_new(data.c_str(), cache_dir.c_str()));
    } else {
        core.network_session.reset(webkit_network_session_new_ephemeral());
    }
    core.web_context.reset(webkit_web_context_new());
    if (!core.network_session || !core.web_context) {
        return std::unexpected(Error("the web view cannot be set up"));
    }

    webkit_web_context_register_uri_scheme(core.web_context.get(), LOCAL_SCHEME, serve_local_page,
                                           &core, nullptr);
    // The application's own pages count as a secure context, like https pages.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(core.web_context.get()), LOCAL_SCHEME);

    g_signal_connect(core.network_session.get(), "download-started",
                     G_CALLBACK(on_download_started), &core);
    return {};
}

}  // namespace qel::shell
