#pragma once
// Whether the desktop's network connection is metered, as GIO's network monitor says (on
// NetworkManager, its connection's "Metered" property): read from any thread, its changes told
// on the main thread. Its own file so that the update task can ask without knowing of GIO.

#include <atomic>
#include <expected>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "shell/application.h"
#include "shell/gobject_ptr.h"

namespace qel::shell {

class NetworkMetering : public Facility {
public:
    // Holds nothing of the application: the facility is the application's, and a handle here
    // would keep it alive for ever.
    using Changed = std::function<void(bool metered)>;
    // Any thread. `changed` hears of each change once the facility is initialised.
    explicit NetworkMetering(Changed changed = {}) : m_on_change(std::move(changed)) {}
    // Main thread: disconnects from the monitor.
    ~NetworkMetering() override;
    NetworkMetering(const NetworkMetering&) = delete;
    NetworkMetering& operator=(const NetworkMetering&) = delete;

    std::string_view name() const override { return "network-metering"; }
    // Main thread, while the application is built. Follows the monitor; does not fail.
    std::expected<void, Error> initialise(const AppHandle& app) override;
    // Main thread, after the exit event: stops following.
    void shutdown() override;

    // Main thread. Reads the desktop's network monitor now and follows its changes on the main
    // context: `changed` hears of each one. Without a monitor, the connection is not metered.
    void watch(std::function<void(bool metered)> changed);
    // Main thread. Stops following; `metered` keeps its last answer.
    void stop();
    // Any thread. Whether the connection is metered, as last read.
    bool metered() const { return m_metered.load(); }

private:
    static void on_notify(GObject* monitor, GParamSpec*, gpointer self);

    Changed m_on_change;
    std::function<void(bool)> m_changed;
    GObjectPtr<GObject> m_monitor;
    gulong m_handler = 0;
    std::atomic<bool> m_metered{false};
};

}  // namespace qel::shell
