// What choosing the windows' renderer costs at start: the check for a GPU device node, which
// decides alone on a machine without one (no GL is loaded then), and the probe of the GL that the
// toolkit would draw with, which decides where there is one. The first probe of a process loads
// the GL driver (first_probe_ms); later ones only make and drop a context. Needs a display: run
// under tests/support/with-display.sh.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>

#include "shell/window_renderer.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_GpuDeviceCheck(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel::shell::has_gpu_device());
    }
}
BENCHMARK(BM_GpuDeviceCheck)->Unit(benchmark::kMicrosecond);

void BM_ToolkitGlProbe(benchmark::State& state) {
    if (!gtk_init_check()) {
        state.SkipWithError("no display");
        return;
    }
    const auto start = Clock::now();
    const std::optional<std::string> first = qel::shell::toolkit_gl_renderer();
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel::shell::toolkit_gl_renderer());
    }
    state.counters["first_probe_ms"] = first_ms;
    state.counters["software_gl"] = first && qel::shell::is_software_gl(*first) ? 1 : 0;
    state.SetLabel(first.value_or("no GL"));
}
BENCHMARK(BM_ToolkitGlProbe)->Unit(benchmark::kMillisecond);

}  // namespace
