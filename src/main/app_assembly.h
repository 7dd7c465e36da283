#pragma once
// The application's assembly: its facilities and state in their order, the setup step, the
// handlers of the event loop's events, and the threads that the setup step starts.

#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "config/app_context.h"
#include "shell/application.h"

namespace qel::app {

// The application's own threads: the backend's watcher, the update task and the probation's
// judge. Owned by the entry,
// which stops and joins them once the event loop has ended, before the application goes.
struct BackgroundTasks {
    std::jthread watcher;
    std::jthread update_task;
    std::jthread probation;  // the judge of this version's probation, while it runs one

    // Main thread, after the event loop has ended and the backend has been stopped: asks them
    // to stop and waits for them, the update task first.
    void stop();
};

// Main thread. The builder with the facilities (single-instance guard, child processes, the
// backend's launch, which starts the watcher into `tasks`, system opener, self-update), the
// empty Backend and Pending records and the setup step, which starts the other threads into
// `tasks`; ready to build.
shell::Builder assemble_application(const config::AppContext& context, BackgroundTasks& tasks);

// Main thread, once the event loop is ready (the backend runs already): opens the main window on
// the splash page, starts the probation's judge, hands the window what the backend asked of it
// so far, then starts the update task, into `tasks`. The first failing step's error ends
// start-up.
std::expected<void, Error> setup_application(const shell::AppHandle& app, BackgroundTasks& tasks);

// The single-instance guard's listener thread: a later launch brings the main window forward,
// with the launch's activation token. Its arguments and working folder have no effect.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& working_dir, const std::string& activation_token);

// Main thread. At the exit event the backend is stopped before the window shell cleans up;
// every other event is ignored.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// The program entry: assembles, builds and runs the application, then stops its threads;
// returns the exit status.
int run_application(int argc, char** argv);

}  // namespace qel::app
