// A stand-in for the desktop's file manager on the session bus: owns
// org.freedesktop.FileManager1 and appends one line to RECORD for every item it is asked to
// show ("ShowItems <path>", or "ShowFolders <path>"). Prints "ready" once it owns the name,
// and ends when its standard input closes.
//
//   file_manager_stand_in RECORD

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// All three methods take the same arguments, which lets on_method_call unpack them with a single
// format string.
constexpr const char* INTERFACE_XML = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// Shared by the callbacks through their user data pointer. The node and loop are plain pointers
// that main releases itself, after the loop has ended.
struct State {
    std::string record;
    GDBusNodeInfo* node = nullptr;
    GMainLoop* loop = nullptr;
};

void append_line(const State& state, const std::string& line) {
    struct Fclose {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    // The file is closed when this block ends, so each line is written out before on_method_call
    // replies.
    if (const std::unique_ptr<FILE, Fclose> file(std::fopen(state.record.c_str(), "a")); file) {
        std::fputs((line + "\n").c_str(), file.get());
    }
}

// The method name becomes the first word of each line, so ShowItemProperties is recorded too,
// under its own name.
void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    const auto& state = *static_cast<State*>(data);
    GVariantIter* uris = nullptr;
    const char* startup_id = nullptr;
    // "as" allocates an iterator, which is freed below; "&s" only borrows the string from
    // parameters.
    g_variant_get(parameters, "(as&s)", &uris, &startup_id);
    const char* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) {
        // Paths are recorded decoded, so that the test compares them with what it saved.
        std::unique_ptr<char, decltype(&g_free)> path(g_filename_from_uri(uri, nullptr, nullptr),
                                                      &g_free);
        append_line(state, std::string(method) + " " + (path ? path.get() : uri));
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable VTABLE = {on_method_call, nullptr, nullptr, {}};

// GDBus calls this once connected but before it requests the name, so the object is in place by
// the time "ready" is printed.
void on_bus(GDBusConnection* connection, const char*, gpointer data) {
    auto& state = *static_cast<State*>(data);
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                      state.node->interfaces[0], &VTABLE, &state, nullptr, nullptr);
}

void on_name_acquired(GDBusConnection*, const char*, gpointer) {
    std::puts("ready");
    // The starting process may be blocked reading a pipe for this line, so it cannot stay in the
    // buffer.
    std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const char*, gpointer data) {
    std::fputs("file_manager_stand_in: org.freedesktop.FileManager1 is not ours (any more)\n",
               stderr);
    g_main_loop_quit(static_cast<State*>(data)->loop);
}

// A read of 0 means the other end was closed, and a negative result is an error; both end the
// loop. Bytes that do arrive are discarded and the watch stays.
gboolean on_stdin(int fd, GIOCondition, gpointer data) {
    char buffer[64];
    if (read(fd, buffer, sizeof buffer) <= 0) {
        g_main_loop_quit(static_cast<State*>(data)->loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: file_manager_stand_in RECORD\n", stderr);
        return 2;
    }
    State state;
    state.record = argv[1];
    state.node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
    state.loop = g_main_loop_new(nullptr, FALSE);
    // The callbacks use the node and the loop, so both are set in state before this call.
    const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1",
                                       G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name_acquired,
                                       on_name_lost, &state, nullptr);
    // A closed pipe can show up as a hang-up with nothing to read, so that condition is watched as
    // well as input.
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &state);
    g_main_loop_run(state.loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(state.loop);
    g_dbus_node_info_unref(state.node);
    return 0;
}
