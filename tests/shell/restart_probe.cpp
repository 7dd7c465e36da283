// A small program on the window shell for the restart test: restart_probe <log> [args...].
// Each start logs its generation, process id and arguments; the first generation waits for
// <log>.go and then asks for a restart from a worker thread; the second ends at once.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/app_context.h"
#include "shell/application.h"
#include "shell/single_instance.h"

namespace {

// Global rather than captured, so that the event callback and the detached worker thread can both
// reach it.
std::string log_path;

void note(const std::string& line) {
    // The temporary stream closes at the end of this statement, so each line is in the file before
    // a restart replaces the program.
    std::ofstream(log_path, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qel::shell;
    if (argc < 2) {
        return 2;
    }
    log_path = argv[1];
    const char* generation_text = std::getenv("QEL_TEST_GENERATION");
    // Without the variable this is generation 1; text that is not a number gives 0, which takes
    // the same path as the second generation.
    const int generation = generation_text != nullptr ? std::atoi(generation_text) : 1;
    std::string start = "start " + std::to_string(generation) + " " + std::to_string(getpid());
    // Begins at 1, so the log path is listed too: "start 1 4242 /tmp/log.txt model.glb --x".
    for (int i = 1; i < argc; ++i) {
        start += std::string(" ") + argv[i];
    }
    note(start);

    auto app = Builder(qel::config::app_context())
                   .facility(std::make_shared<SingleInstance>(nullptr))
                   .setup([](const AppHandle& handle) -> std::expected<void, qel::Error> {
                       WindowOptions options;
                       options.label = "main";
                       options.url = "about:blank";
                       auto window = handle.create_window(options);
                       if (!window) {
                           return std::unexpected(window.error());
                       }
                       return {};
                   })
                   .build(argc, argv);
    if (!app) {
        note("failed " + app.error().message);
        return 1;
    }
    return app->run([generation](const AppHandle& handle, const RunEvent& event) {
        const std::string suffix = " " + std::to_string(generation);
        if (event.kind == RunEventKind::Ready) {
            note("ready" + suffix);
            if (generation == 1) {
                // The environment outlasts the change of program within the process, so the next
                // start reads 2 here.
                setenv("QEL_TEST_GENERATION", "2", 1);
                // Polling on a worker keeps the event loop free, and the request then comes from
                // another thread.
                std::thread([handle] {
                    while (!std::filesystem::exists(log_path + ".go")) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    handle.request_restart();
                    // The test compares the whole log, so this line appearing there would fail it.
                    note("request_restart returned");
                }).detach();
            } else {
                // The .go file still exists by now, so waiting for it again would restart without
                // end.
                handle.exit(0);
            }
        }
        if (event.kind == RunEventKind::Exit) {
            note("exit" + suffix);
        }
    });
}
