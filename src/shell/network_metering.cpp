/*
 * Follows GIO's default network monitor and tells of real changes in its metered state. initialise
 * starts watch with a callback that forwards to the one given at construction; from then on GLib
 * calls on_notify, which updates the atomic flag and calls back. watch, shutdown and the
 * destructor all go through stop.
 */
#include "shell/network_metering.h"

#include <gio/gio.h>

#include <utility>

namespace qel::shell {

NetworkMetering::~NetworkMetering() {
    stop();
}

std::expected<void, Error> NetworkMetering::initialise(const AppHandle&) {
    watch([this](bool metered) {
        if (m_on_change) {
            m_on_change(metered);
        }
    });
    return {};
}

void NetworkMetering::shutdown() {
    stop();
}

void NetworkMetering::watch(std::function<void(bool metered)> changed) {
    stop();
    m_changed = std::move(changed);
    // The monitor is the process's own and lives on; this holds a reference while it follows.
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    if (monitor == nullptr) {
        return;
    }
    m_monitor.reset(G_OBJECT(g_object_ref(monitor)));
    m_metered = g_network_monitor_get_network_metered(monitor) != FALSE;
    m_handler = g_signal_connect(m_monitor.get(), "notify::network-metered",
                                 G_CALLBACK(&NetworkMetering::on_notify), this);
}

void NetworkMetering::stop() {
    // The handler carries a bare `this`, so it must be disconnected before this object goes: the
    // monitor outlives it.
    if (m_monitor && m_handler != 0) {
        g_signal_handler_disconnect(m_monitor.get(), m_handler);
    }
    m_handler = 0;
    m_monitor.reset();
}

void NetworkMetering::on_notify(GObject* monitor, GParamSpec*, gpointer self) {
    auto* metering = static_cast<NetworkMetering*>(self);
    const bool metered = g_network_monitor_get_network_metered(G_NETWORK_MONITOR(monitor)) != FALSE;
    // exchange returns the old value: false after false ends here, true after false is told once.
    if (metering->m_metered.exchange(metered) == metered) {
        return;
    }
    if (metering->m_changed) {
        metering->m_changed(metered);
    }
}

}  // namespace qel::shell
