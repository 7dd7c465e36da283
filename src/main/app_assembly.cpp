#include "main/app_assembly.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "backend/backend.h"
#include "shell/child_process.h"
#include "shell/opener.h"
#include "shell/single_instance.h"
#include "update/task/install_update.h"
#include "update/task/pending.h"
#include "update/task/self_update.h"
#include "update/task/update_loop.h"
#include "window/main_window.h"

namespace qel::app {

shell::Builder assemble_application(const config::AppContext& context) {
    shell::Builder builder(context);
    builder.facility(std::make_shared<shell::SingleInstance>(on_second_instance))
        .facility(std::make_shared<shell::ChildProcessFacility>())
        .facility(std::make_shared<shell::Opener>())
        .facility(std::make_shared<update::SelfUpdateFacility>());
    builder.manage(std::make_shared<backend::Backend>())
        .manage(std::make_shared<update::Pending>())
        .setup(setup_application);
    return builder;
}

std::expected<void, Error> setup_application(const shell::AppHandle& app) {
    // 1. The main window on the splash page, so that it shows while the backend comes up.
    if (auto window = window::create_main_window(app); !window) {
        return std::unexpected(std::move(window.error()));
    }
    // 2 and 3. Launch the backend and start the watcher of its events.
    if (auto started = backend::start_backend(
            app, [](const shell::AppHandle& handle) { update::install_update(handle); });
        !started) {
        return std::unexpected(std::move(started.error()));
    }
    // 4. The update task.
    update::start_update_loop(app);
    return {};
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>&,
                        const std::string&, const std::string& activation_token) {
    window::focus_main_window(app, activation_token);
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Exit) {
        backend::quit_backend(app);
    }
}

int run_application(int argc, char** argv) {
    // A write into a pipe whose reader has gone must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const config::AppContext& context = config::app_context();
    auto app = assemble_application(context).build(argc, argv);
    if (!app) {
        std::fprintf(stderr, "QEL AI couldn't start: %s\n", app.error().message.c_str());
        return EXIT_FAILURE;
    }
    return app->run(on_run_event);
}

}  // namespace qel::app
