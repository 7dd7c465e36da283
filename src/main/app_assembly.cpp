#include "main/app_assembly.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "backend/backend.h"
#include "main/backend_wiring.h"
#include "main/update_wiring.h"
#include "shell/child_process.h"
#include "shell/network_metering.h"
#include "shell/opener.h"
#include "shell/single_instance.h"
#include "update/task/pending.h"
#include "update/task/self_update.h"
#include "update/task/update_loop.h"
#include "window/main_window.h"

namespace qel::app {

void BackgroundTasks::stop() {
    // The update task ends at its next wait, or after the transfer it is in. The watcher ends
    // once it has handled the backend's end, which the exit event has brought about.
    for (std::jthread* task : {&update_task, &watcher, &probation}) {
        task->request_stop();
    }
    for (std::jthread* task : {&update_task, &watcher, &probation}) {
        if (task->joinable()) {
            task->join();
        }
    }
}

shell::Builder assemble_application(const config::AppContext& context, BackgroundTasks& tasks) {
    shell::Builder builder(context);
    auto check_requests = std::make_shared<update::CheckRequests>();
    // The backend starts as soon as the guard has found this launch to be the first instance,
    // before the toolkit opens the display; from then on a quit signal takes the exit path,
    // which stops it.
    builder.facility(std::make_shared<shell::SingleInstance>(on_second_instance))
        .exit_on_signals()
        .facility(std::make_shared<shell::ChildProcessFacility>())
        .facility(std::make_shared<BackendLaunch>(tasks.watcher, install_update))
        .facility(std::make_shared<shell::Opener>())
        .facility(std::make_shared<update::SelfUpdateFacility>())
        .facility(std::make_shared<shell::NetworkMetering>(
            [check_requests](bool metered) { connection_metered(*check_requests, metered); }));
    builder.manage(std::make_shared<backend::Backend>())
        .manage(std::make_shared<update::Pending>())
        .manage(check_requests)
        .manage(std::make_shared<Probation>())
        .setup([&tasks](const shell::AppHandle& app) { return setup_application(app, tasks); });
    return builder;
}

std::expected<void, Error> setup_application(const shell::AppHandle& app, BackgroundTasks& tasks) {
    auto launch = app.facility<BackendLaunch>();
    if (!launch) {
        return std::unexpected(Error("the backend has not been launched"));
    }
    // 1. The main window on the splash page, so that it shows while the backend comes up; it
    // says so when an update was just rolled back.
    const std::optional<update::RollbackNotice>& rollback = launch->rollback();
    if (auto window = window::create_main_window(
            app, rollback ? window::rolled_back_fragment(rollback->version) : std::string());
        !window) {
        return std::unexpected(std::move(window.error()));
    }
    // The judge of this version's probation, before the backend's ready line reaches it.
    tasks.probation = start_probation_judge(app);
    // 2. What the backend asked of the window before it existed: its page, or its stop.
    launch->window_opened();
    // 3. The update task.
    tasks.update_task =
        std::jthread([app](std::stop_token stop) { run_update_task(app, std::move(stop)); });
    return {};
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>&,
                        const std::string&, const std::string& activation_token) {
    window::focus_main_window(app, activation_token);
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Exit) {
        // Before the backend is stopped: its end is no failure of the probation then.
        end_probation_judgement(app);
        backend::quit_backend(app.state<backend::Backend>());
    }
}

int run_application(int argc, char** argv) {
    // A write into a pipe whose reader has gone must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const config::AppContext& context = config::app_context();
    // Declared before the application, whose setup step starts them; stopped explicitly while
    // the application still exists, so that it is released here, on the main thread.
    BackgroundTasks tasks;
    auto app = assemble_application(context, tasks).build(argc, argv);
    if (!app) {
        // The backend, if it was started, has been stopped; its watcher says so before the
        // reason is given, which stays the last line.
        tasks.stop();
        std::fprintf(stderr, "QEL AI couldn't start: %s\n", app.error().message.c_str());
        return EXIT_FAILURE;
    }
    const int status = app->run(on_run_event);
    tasks.stop();
    return status;
}

}  // namespace qel::app
