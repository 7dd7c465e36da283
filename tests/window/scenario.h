#pragma once
// Runs a test scenario against a real application: the event loop on the main thread, the
// scenario on its own thread, which ends the application when it returns.

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "shell/application.h"
#include "shell/opener.h"
#include "window/main_window.h"

namespace qel::test {

using Scenario = std::function<void(const shell::AppHandle&)>;

// Builds an application with the system opener and `facilities`, opens the main window in its
// setup step and runs `scenario`; returns the exit status.
inline int run_with_main_window(Scenario scenario,
                                std::vector<std::shared_ptr<shell::Facility>> facilities = {},
                                shell::RunEventFn on_event = nullptr) {
    static char program[] = "qel-test";
    static char* argv[] = {program, nullptr};
    shell::Builder builder(config::app_context());
    for (auto& facility : facilities) {
        builder.facility(facility);
    }
    builder.facility(std::make_shared<shell::Opener>());
    builder.setup([](const shell::AppHandle& app) -> std::expected<void, Error> {
        auto window = window::create_main_window(app);
        if (!window) {
            return std::unexpected(window.error());
        }
        return {};
    });
    auto app = builder.build(1, argv);
    EXPECT_TRUE(app.has_value()) << app.error().message;
    if (!app) {
        return -1;
    }
    std::jthread runner;
    int status = app->run([&](const shell::AppHandle& handle, const shell::RunEvent& event) {
        if (event.kind == shell::RunEventKind::Ready) {
            runner = std::jthread([handle, scenario] {
                scenario(handle);
                handle.exit(0);
            });
        }
        if (on_event) {
            on_event(handle, event);
        }
    });
    return status;
}

}  // namespace qel::test
