#pragma once
// The application's assembly: its facilities and state in their order, the setup step and the
// handlers of the event loop's events.

#include <expected>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/app_context.h"
#include "shell/application.h"

namespace qel::app {

// Main thread. The builder with the facilities (single-instance guard, child processes, system
// opener), the empty Backend and Pending records and the setup step, ready to build.
shell::Builder assemble_application(const config::AppContext& context);

// Main thread, once the event loop is ready: opens the main window on the splash page, then
// launches the backend and starts its watcher. The first failing step's error ends start-up.
std::expected<void, Error> setup_application(const shell::AppHandle& app);

// The single-instance guard's listener thread: a later launch brings the main window forward,
// with the launch's activation token. Its arguments and working folder have no effect.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& working_dir, const std::string& activation_token);

// Main thread. At the exit event the backend is stopped before the window shell cleans up;
// every other event is ignored.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// The program entry: assembles, builds and runs the application; returns the exit status.
int run_application(int argc, char** argv);

}  // namespace qel::app
