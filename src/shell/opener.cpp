#include "shell/opener.h"

#include <gio/gio.h>

#include <string>

#include "shell/gobject_ptr.h"

namespace qel::shell {

namespace {

std::expected<void, Error> launch_default(const std::string& uri) {
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
        GErrorPtr error(raw);
        return std::unexpected(
            Error("cannot open " + uri + ": " + (error ? error->message : "no handler")));
    }
    return {};
}

std::string file_uri(const std::filesystem::path& path) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : std::string();
}

// Opens the folder when the file manager could not show the file.
void on_show_items_reply(GObject* source, GAsyncResult* result, gpointer data) {
    GCharPtr folder_uri(static_cast<char*>(data));
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    if (!reply) {
        (void)launch_default(folder_uri.get());
    }
}

// Asks the file manager on the session bus to show the file selected. The call does not wait
// for the answer, so a file manager that is slow to start never holds up the window; when it
// fails, the reply handler opens the folder instead.
std::expected<void, Error> show_in_file_manager(const std::string& uri,
                                                const std::string& folder_uri) {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
        GErrorPtr error(raw);
        return std::unexpected(Error(error ? error->message : "no session bus"));
    }
    const char* uris[] = {uri.c_str(), nullptr};
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_show_items_reply, g_strdup(folder_uri.c_str()));
    return {};
}

}  // namespace

std::expected<void, Error> Opener::initialise(const AppHandle&) {
    return {};
}

std::expected<void, Error> Opener::open_url(std::string_view url) {
    return launch_default(std::string(url));
}

std::expected<void, Error> Opener::reveal(const std::filesystem::path& file) {
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(file, error);
    if (error) {
        return std::unexpected(Error("cannot find " + file.string() + ": " + error.message()));
    }
    const std::string uri = file_uri(canonical);
    if (uri.empty()) {
        return std::unexpected(Error("cannot name " + canonical.string() + " as a URI"));
    }
    const std::string folder_uri = file_uri(canonical.parent_path());
    if (show_in_file_manager(uri, folder_uri)) {
        return {};
    }
    return launch_default(folder_uri);
}

}  // namespace qel::shell
