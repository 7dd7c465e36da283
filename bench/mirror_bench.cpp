// Mirroring of the backend's standard error: a backend floods it as fast as it can, through
// the shell, against the same stream through `cat`. Throughput counts from the first byte that
// arrives to the last. A second run floods standard output as well and samples the shell's
// resident memory. Needs a display: run under tests/support/with-display.sh.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "backend_host.h"

namespace qel::bench {
namespace {

// QEL_BENCH_FLOOD_MB sets another amount, to see that memory does not grow with it.
const int FLOOD_MB =
    std::getenv("QEL_BENCH_FLOOD_MB") ? std::atoi(std::getenv("QEL_BENCH_FLOOD_MB")) : 200;

// QEL_BENCH_ROUNDS sets the number of rounds (default 5).
const int ROUNDS = std::getenv("QEL_BENCH_ROUNDS") ? std::atoi(std::getenv("QEL_BENCH_ROUNDS")) : 5;

struct Flow {
    double mib_per_s = 0;
    double peak_rss_mib = 0, start_rss_mib = 0;
};

// Reads standard error until `end_prefix`, timing the flood lines; samples memory meanwhile.
Flow run(const shell::ChildCommand& command, std::string_view end_prefix) {
    Flow flow;
    auto child = shell::spawn_child(command);
    if (!child) {
        return flow;
    }
    std::atomic<bool> done = false;
    long peak = 0, first = 0;
    std::jthread sampler([&] {
        while (!done) {
            long rss = rss_kib(child->process.pid());
            peak = std::max(peak, rss);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::size_t bytes = 0;
    Clock::time_point start{}, last{};
    std::deque<shell::ChildEvent> batch;
    bool ended = false;
    while (!ended && child->events.next_batch(batch)) {
        for (auto& event : batch) {
            if (event.kind == shell::ChildEventKind::Exited) {
                ended = true;
            } else if (event.kind == shell::ChildEventKind::ErrLine) {
                // The flood's last line has no LF, so the stop line may follow it at once.
                if (event.bytes.find(end_prefix) != std::string::npos) {
                    ended = true;
                }
                if (event.bytes.starts_with("flood ")) {
                    if (bytes == 0) {
                        start = Clock::now();
                        first = rss_kib(child->process.pid());
                    }
                    bytes += event.bytes.size();
                    last = Clock::now();
                }
            }
        }
        batch.clear();
    }
    done = true;
    double seconds = std::chrono::duration<double>(last - start).count();
    flow.mib_per_s = seconds > 0 ? bytes / 1048576.0 / seconds : 0;
    flow.peak_rss_mib = peak / 1024.0;
    flow.start_rss_mib = first / 1024.0;
    std::jthread drain([&] {
        while (child->events.next()) {
        }
    });
    if (!child->process.try_wait()) {
        stop(*child);
    }
    return flow;
}

// Each round floods through the shell once its page is shown, through the shell while it is
// still starting (the backend starts with it, so the flood meets the window's start-up and the
// splash page), and through `cat`, in that order.
void BM_Mirroring(benchmark::State& state) {
    const fs::path flood = FLOOD_BACKEND;
    ShellBundle bundle(flood);
    const std::string mb = std::to_string(FLOOD_MB);
    std::vector<double> shell_rate, starting_rate, cat_rate, ratio, starting_ratio, peak, start;
    for (auto _ : state) {
        Flow s = run(
            bundle.command({{"FLOOD_MB", mb}, {"FLOOD_STREAMS", "err"}, {"FLOOD_AFTER_PAGE", "1"}}),
            "[qel] the backend stopped");
        Flow early = run(bundle.command({{"FLOOD_MB", mb}, {"FLOOD_STREAMS", "err"}}),
                         "[qel] the backend stopped");
        Flow c = run(
            {"/bin/sh",
             {"-c", std::string(NODE_PATH) + " " + flood.string() + " 2>&1 >/dev/null | cat >&2"},
             {{"FLOOD_MB", mb}, {"FLOOD_STREAMS", "err"}}},
            "\x01never");
        Flow both = run(bundle.command({{"FLOOD_MB", mb}, {"FLOOD_AFTER_PAGE", "1"}}),
                        "[qel] the backend stopped");
        shell_rate.push_back(s.mib_per_s);
        starting_rate.push_back(early.mib_per_s);
        cat_rate.push_back(c.mib_per_s);
        ratio.push_back(s.mib_per_s / std::max(c.mib_per_s, 1e-9));
        starting_ratio.push_back(early.mib_per_s / std::max(c.mib_per_s, 1e-9));
        peak.push_back(both.peak_rss_mib);
        start.push_back(both.start_rss_mib);
        state.SetIterationTime(FLOOD_MB / std::max(s.mib_per_s, 1e-9));
    }
    auto& k = state.counters;
    k["shell_MiB_per_s"] = median(shell_rate);
    k["cat_MiB_per_s"] = median(cat_rate);
    // The ratios are each round's, then their median: a round's runs follow one another, so
    // they share the machine's load of the moment.
    k["throughput_ratio"] = median(ratio);
    k["starting_MiB_per_s"] = median(starting_rate);
    k["starting_ratio"] = median(starting_ratio);
    k["shell_rss_at_flood_start_MiB"] = median(start);
    k["shell_peak_rss_MiB"] = median(peak);
}
BENCHMARK(BM_Mirroring)->Iterations(ROUNDS)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
