// A stand-in for NetworkManager on a private system bus, with what GIO's network monitor reads:
// the State, Connectivity and Metered properties of org.freedesktop.NetworkManager at
// /org/freedesktop/NetworkManager. "SetMetered(u)" on ai.qel.test.Metering changes Metered and
// tells watchers both ways that NetworkManager does: the standard PropertiesChanged signal and
// its own one. Prints its process id, then "ready" once it owns the name.
//   network_manager_stand_in <initial Metered value>   (1 yes, 2 no)
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Serves two D-Bus interfaces on one object path, both backed by the single value `metered`. main
// sets that value from the command line, exports the interfaces, claims the bus name and then runs
// a main loop. From there GDBus calls get_property for reads and call_method for changes. The
// callbacks run on the main loop's thread, so the value needs no lock.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name='org.freedesktop.NetworkManager'>
    <property name='State' type='u' access='read'/>
    <property name='Connectivity' type='u' access='read'/>
    <property name='Metered' type='u' access='read'/>
    <signal name='PropertiesChanged'><arg type='a{sv}'/></signal>
  </interface>
  <interface name='ai.qel.test.Metering'>
    <method name='SetMetered'><arg type='u' direction='in'/></method>
  </interface>
</node>)";
constexpr const char* PATH = "/org/freedesktop/NetworkManager";
constexpr const char* INTERFACE = "org.freedesktop.NetworkManager";
constexpr guint32 CONNECTED_GLOBAL = 70;
constexpr guint32 CONNECTIVITY_FULL = 4;

guint32 metered = 0;

// GDBus passes on only reads of properties declared readable in the XML, so after State and
// Connectivity the one name left is Metered.
GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                       GError**, gpointer) {
    if (g_str_equal(name, "State")) {
        return g_variant_new_uint32(CONNECTED_GLOBAL);
    }
    if (g_str_equal(name, "Connectivity")) {
        return g_variant_new_uint32(CONNECTIVITY_FULL);
    }
    return g_variant_new_uint32(metered);
}

// The interface has one method, so its name is not looked at, and GDBus has already checked the
// arguments against the declared type `u`. After SetMetered(2), both signals carry {"Metered": 2}
// and later reads return 2.
void call_method(GDBusConnection* connection, const char*, const char*, const char*, const char*,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    g_variant_get(parameters, "(u)", &metered);
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Metered", g_variant_new_uint32(metered));
    // The builder's result is a floating reference, which the first g_variant_new would consume.
    // Sinking it keeps the dictionary alive for the second signal, until the unref below.
    GVariant* dict = g_variant_ref_sink(g_variant_builder_end(&changed));
    // The null destination broadcasts the signal. The empty string array says that no property is
    // merely invalidated, as the new value is sent along.
    g_dbus_connection_emit_signal(
        connection, nullptr, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(s@a{sv}@as)", INTERFACE, dict, g_variant_new_strv(nullptr, 0)), nullptr);
    g_dbus_connection_emit_signal(connection, nullptr, PATH, INTERFACE, "PropertiesChanged",
                                  g_variant_new("(@a{sv})", dict), nullptr);
    g_variant_unref(dict);
    // Replying last puts both signals on the connection ahead of the answer. A null value stands
    // for an empty result.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable NETWORK_MANAGER{nullptr, get_property, nullptr, {}};
const GDBusInterfaceVTable METERING{call_method, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: network_manager_stand_in <Metered>\n");
        return EXIT_FAILURE;
    }
    metered = static_cast<guint32>(std::strtoul(argv[1], nullptr, 10));
    std::printf("%d\n", static_cast<int>(::getpid()));
    // Output to a pipe is buffered, so without the flush a parent waiting for the line would
    // block.
    std::fflush(stdout);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "no system bus: %s\n", error->message);
        return EXIT_FAILURE;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    // The indexes follow the order of the interfaces in the XML. Registration returns 0 on failure
    // and sets `error`, and the chain stops there, so the message below belongs to the step that
    // failed.
    if (node == nullptr ||
        g_dbus_connection_register_object(bus, PATH, node->interfaces[0], &NETWORK_MANAGER, nullptr,
                                          nullptr, &error) == 0 ||
        g_dbus_connection_register_object(bus, PATH, node->interfaces[1], &METERING, nullptr,
                                          nullptr, &error) == 0) {
        std::fprintf(stderr, "cannot export: %s\n", error->message);
        return EXIT_FAILURE;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The name is requested only after both objects are registered, so a client that sees it
    // appear finds them in place.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.NetworkManager", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const char*, gpointer lost) {
            g_main_loop_quit(static_cast<GMainLoop*>(lost));
        },
        loop, nullptr);
    g_main_loop_run(loop);
    return EXIT_FAILURE;
}
