// A stand-in desktop notification service for the launcher's test: it owns
// org.freedesktop.Notifications on the session bus, as a desktop's notification daemon does,
// and writes each notification it is sent to a file, one line each: the application's name,
// the icon, the summary and the body (its line breaks as "\n"), separated by "|".
//   notification_recorder <file>
// It prints "ready" once it owns the name, and runs until it is ended.

#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// main registers the object with this description, and GDBus checks each incoming call against it,
// so on_method_call can unpack the arguments without testing their types. Notify is the one method
// declared: a call to another method gets an error reply from GDBus and never reaches the handler.
constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
  </interface>
</node>)";

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// Lives on main's stack and is handed to on_method_call as its user data, so it must outlast the
// main loop.
struct Recorder {
    std::string file;
    guint32 last_id = 0;
};

// Keeps a body on one line of the record: a line feed becomes a backslash and an "n", and other
// bytes, "|" included, pass unchanged. The text must not be null.
std::string escaped_line(const char* text) {
    std::string line;
    for (const char* c = text; *c != '\0'; ++c) {
        line += *c == '\n' ? std::string("\\n") : std::string(1, *c);
    }
    return line;
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* recorder = static_cast<Recorder*>(data);
    const char* app = nullptr;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    guint32 replaces = 0;
    // "&s" lends pointers into parameters, so nothing is freed here and the strings must not be
    // kept after the call. The actions, hints and timeout are skipped by passing null.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  nullptr, nullptr, nullptr);
    // Closing the file for each notification puts the whole line in place before the reply goes
    // out. If the file cannot be opened the line is dropped, but the sender is still answered.
    if (std::FILE* out = std::fopen(recorder->file.c_str(), "a")) {
        std::fprintf(out, "%s|%s|%s|%s\n", app, icon, summary, escaped_line(body).c_str());
        std::fclose(out);
    }
    // The increment comes first, so the first id is 1. A new id is given even when the sender
    // asked to replace an earlier notification.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++recorder->last_id));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: notification_recorder <file>\n");
        return 2;
    }
    Recorder recorder{argv[1]};
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node(
        g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr));
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name owned
    // finds Notify already served.
    if (g_dbus_connection_register_object(bus.get(), "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, &recorder, nullptr,
                                          &error) == 0) {
        std::fprintf(stderr, "cannot serve notifications: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    std::unique_ptr<GMainLoop, MainLoopUnref> loop(g_main_loop_new(nullptr, FALSE));
    g_bus_own_name_on_connection(
        bus.get(), "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer) {
            std::printf("ready\n");
            // Standard output to a pipe is fully buffered, so without the flush a waiting reader
            // would not see the line.
            std::fflush(stdout);
        },
        [](GDBusConnection*, const char* name, gpointer loop) {
            // Runs both when the name cannot be had at the start and when it is lost later.
            std::fprintf(stderr, "%s is not (or no longer) ours\n", name);
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
        },
        loop.get(), nullptr);
    g_main_loop_run(loop.get());
    // Only the name-lost callback quits the loop, so getting here counts as a failure.
    return 1;
}
