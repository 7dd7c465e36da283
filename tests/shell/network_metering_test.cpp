// The network-metering facility on GIO's own NetworkManager monitor: a private dbus-daemon as
// the system bus, and a stand-in NetworkManager on it whose connection turns unmetered and
// metered again.
#include "shell/network_metering.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace qel::test {
namespace {

struct PcloseQuietly {
    void operator()(FILE* pipe) const noexcept { ::pclose(pipe); }
};
using Pipe = std::unique_ptr<FILE, PcloseQuietly>;

// A child started through the shell that prints its process id first; ended on destruction.
struct Child {
    Pipe pipe;
    pid_t pid = 0;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
};

class NetworkMeteringTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path socket = m_dir.path() / "system_bus_socket";
        std::ofstream(m_dir.path() / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << socket.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        start(m_bus, "exec dbus-daemon --nofork --print-pid=1 --config-file=" +
                         (m_dir.path() / "bus.conf").string());
        ASSERT_GT(m_bus.pid, 0);
        // Read by GIO when it first connects to the system bus, and when it picks a monitor.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        ::setenv("GIO_USE_NETWORK_MONITOR", "networkmanager", 1);
        // Metered: yes.
        start(m_network_manager, std::string("exec ") + STAND_IN + " 1");
        ASSERT_GT(m_network_manager.pid, 0);
        char line[64] = {};
        ASSERT_EQ(std::fscanf(m_network_manager.pipe.get(), "%63s", line), 1);
        ASSERT_STREQ(line, "ready");
    }

    // Starts `command`, whose first line is its process id.
    static void start(Child& child, const std::string& command) {
        child.pipe.reset(::popen(command.c_str(), "r"));
        int pid = 0;
        if (child.pipe && std::fscanf(child.pipe.get(), "%d", &pid) == 1) {
            child.pid = pid;
        }
    }

    static void set_metered(guint32 value) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        ASSERT_NE(bus, nullptr) << error->message;
        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
            "ai.qel.test.Metering", "SetMetered", g_variant_new("(u)", value), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
        g_object_unref(bus);
        ASSERT_NE(answer, nullptr) << error->message;
        g_variant_unref(answer);
    }

    // Runs the main context until `done` holds or a minute has passed.
    static bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Wakes the blocking iterations so that the deadline is seen.
        const guint tick =
            g_timeout_add(100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(nullptr, TRUE);
        }
        g_source_remove(tick);
        return done();
    }

    TempDir m_dir;
    Child m_bus;
    Child m_network_manager;
};

TEST_F(NetworkMeteringTest, FollowsTheConnectionsMeteredProperty) {
    shell::NetworkMetering metering;
    std::vector<bool> changes;
    metering.watch([&](bool metered) { changes.push_back(metered); });
    EXPECT_TRUE(metering.metered());

    // No (2), then yes (1) again: each change is heard once, and read from any thread.
    ASSERT_NO_FATAL_FAILURE(set_metered(2));
    EXPECT_TRUE(run_until([&] { return changes.size() >= 1; }));
    EXPECT_FALSE(metering.metered());
    ASSERT_NO_FATAL_FAILURE(set_metered(1));
    EXPECT_TRUE(run_until([&] { return changes.size() >= 2; }));
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    EXPECT_TRUE(std::async(std::launch::async, [&] { return metering.metered(); }).get());
    metering.stop();
}

}  // namespace
}  // namespace qel::test
