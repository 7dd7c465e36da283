// Start-up, memory and idle wake-ups of the shell against the minimal host, both running the
// demo backend. Needs a display: run under tests/support/with-display.sh.
//  - start-up: from the exec to the interface's load event (the page reports it to the backend,
//    which says so on standard error);
//  - memory: the resident memory of the host process itself, once the interface has loaded;
//  - idle: wake-ups of all the host process's threads per second, once the interface has loaded.
// The two hosts run alternately; the counters are medians and their ratios.
#include <benchmark/benchmark.h>

#include <thread>

#include "backend_host.h"

namespace qel::bench {
namespace {

struct Sample {
    double startup_ms = 0, rss_mib = 0, wakeups_per_s = 0;
};

Sample measure(const shell::ChildCommand& command) {
    Sample sample;
    const auto start = Clock::now();
    auto child = shell::spawn_child(command);
    if (!child) {
        return sample;
    }
    if (wait_for_stderr(child->events, "demo backend: interface loaded")) {
        sample.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
        pid_t pid = child->process.pid();
        sample.rss_mib = rss_kib(pid) / 1024.0;
        long before = wakeups(pid);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        sample.wakeups_per_s = (wakeups(pid) - before) / 5.0;
    }
    // Drain the events while it stops, so the host never blocks on its standard error.
    std::jthread drain([&] {
        while (child->events.next()) {
        }
    });
    stop(*child);
    return sample;
}

void BM_StartupMemoryIdle(benchmark::State& state) {
    const fs::path backend = DEMO_BACKEND;
    ShellBundle bundle(backend);
    std::vector<double> shell_ms, host_ms, shell_mib, host_mib, shell_wake, host_wake;
    for (auto _ : state) {
        Sample s = measure(bundle.command());
        Sample h = measure(host_command(backend));
        shell_ms.push_back(s.startup_ms);
        host_ms.push_back(h.startup_ms);
        shell_mib.push_back(s.rss_mib);
        host_mib.push_back(h.rss_mib);
        shell_wake.push_back(s.wakeups_per_s);
        host_wake.push_back(h.wakeups_per_s);
        state.SetIterationTime((s.startup_ms + h.startup_ms) / 1000.0);
    }
    auto& c = state.counters;
    c["shell_startup_ms"] = median(shell_ms);
    c["host_startup_ms"] = median(host_ms);
    c["startup_ratio"] = median(shell_ms) / median(host_ms);
    c["shell_rss_MiB"] = median(shell_mib);
    c["host_rss_MiB"] = median(host_mib);
    c["rss_ratio"] = median(shell_mib) / median(host_mib);
    c["shell_wakeups_per_s"] = median(shell_wake);
    c["host_wakeups_per_s"] = median(host_wake);
}
BENCHMARK(BM_StartupMemoryIdle)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
