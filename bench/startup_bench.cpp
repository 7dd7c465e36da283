// Start-up, memory and idle wake-ups of the shell against the minimal host and, where Debian's
// python3-webview is installed, against that peer; all run the demo backend with the same node.
// Needs a display: run under tests/support/with-display.sh (X11) or with-sway.sh (Wayland).
//  - start-up: from the exec to the interface's load event (the page reports it to the backend,
//    which says so on standard error);
//  - memory: once the interface has loaded, the resident memory of all processes of each side
//    (the host, the web view's processes, node): the plain sum (rss) and the proportional one
//    (pss, where a page that several share counts once);
//  - idle: wake-ups of all the host process's threads per second, once the interface has loaded.
// Sides: the shell as it starts by itself; the shell with GSK_RENDERER=gl, the toolkit's own
// renderer, which the shell keeps where a GPU draws (here it shows the cost of OpenGL on a
// software GL); the minimal host; the peer (bench/webview_peer.py).
// The sides run in turn, the first one changing from round to round; the counters are medians
// and their ratios, with the 1-minute load average before and after the run.
//   QEL_BENCH_ROUNDS=<n>  rounds (default 7)
//   QEL_BENCH_BUSY=1      every core busy meanwhile: one busy loop per core that this process may
//                         use (nproc) runs from the first round to the last
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "backend_host.h"

namespace qel::bench {
namespace {

using namespace std::chrono_literals;

// Debian's interpreter, whose packages python3-webview is one of.
constexpr const char* PEER_PYTHON = "/usr/bin/python3";

struct Sample {
    double startup_ms = 0, rss_mib = 0, pss_mib = 0, wakeups_per_s = 0;
};

struct Side {
    std::string name;
    shell::ChildCommand command;
    std::vector<Sample> samples;
};

double load_average() {
    double one = 0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &one) != 1) {
            one = 0;
        }
        std::fclose(file);
    }
    return one;
}

// The cores this process may run on, as nproc counts them.
unsigned usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// One busy loop per core, for as long as it lives; each ends with this process too.
class BusyCores {
public:
    explicit BusyCores(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            if (pid > 0) {
                m_pids.push_back(pid);
            }
        }
    }
    ~BusyCores() {
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
        }
        for (pid_t pid : m_pids) {
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::vector<pid_t> m_pids;
};

Sample measure(const shell::ChildCommand& command) {
    Sample sample;
    const auto start = Clock::now();
    auto child = shell::spawn_child(command);
    if (!child) {
        return sample;
    }
    const pid_t pid = child->process.pid();
    std::vector<pid_t> tree{pid};
    if (wait_for_stderr(child->events, "demo backend: interface loaded")) {
        sample.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::this_thread::sleep_for(2s);  // settle
        tree = process_tree(pid);
        const TreeMemory memory = tree_memory(tree);
        sample.rss_mib = memory.rss_mib;
        sample.pss_mib = memory.pss_mib;
        long before = wakeups(pid);
        std::this_thread::sleep_for(5s);
        sample.wakeups_per_s = (wakeups(pid) - before) / 5.0;
    }
    // Drain the events while it stops, so the host never blocks on its standard error.
    std::jthread drain([&] {
        while (child->events.next()) {
        }
    });
    stop(*child);
    // The next run starts only once every process of this one has gone.
    const auto deadline = Clock::now() + 30s;
    while (any_running(tree) && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return sample;
}

bool peer_available() {
    const std::string check = std::string(PEER_PYTHON) + " -c 'import webview' >/dev/null 2>&1";
    return std::system(check.c_str()) == 0;
}

void BM_StartupMemoryIdle(benchmark::State& state) {
    const fs::path backend = DEMO_BACKEND;
    ShellBundle bundle(backend);
    std::vector<Side> sides;
    sides.push_back({"shell", bundle.command(), {}});
    sides.push_back({"shell_gl", bundle.command({{"GSK_RENDERER", "gl"}}), {}});
    sides.push_back({"host", host_command(backend), {}});
    if (peer_available()) {
        std::vector<std::pair<std::string, std::string>> env;
        add_backend_variables(backend, env);
        sides.push_back(
            {"peer", {PEER_PYTHON, {PEER_SCRIPT, NODE_PATH, backend.string()}, env}, {}});
    } else {
        std::fprintf(stderr,
                     "startup_bench: %s cannot import webview: the peer is left out (apt-get "
                     "install python3-webview gir1.2-webkit2-4.0)\n",
                     PEER_PYTHON);
    }
    const char* busy_setting = std::getenv("QEL_BENCH_BUSY");
    const bool busy = busy_setting != nullptr && std::string_view(busy_setting) == "1";
    const unsigned cores = usable_cores();

    const double load_before = load_average();
    std::optional<BusyCores> busy_cores;
    if (busy) {
        busy_cores.emplace(cores);
    }
    std::size_t round = 0;
    for (auto _ : state) {
        double round_ms = 0;
        for (std::size_t i = 0; i < sides.size(); ++i) {
            Side& side = sides[(round + i) % sides.size()];
            side.samples.push_back(measure(side.command));
            round_ms += side.samples.back().startup_ms;
        }
        ++round;
        state.SetIterationTime(round_ms / 1000.0);
    }
    busy_cores.reset();

    auto& c = state.counters;
    std::map<std::string, Sample> medians;
    for (const Side& side : sides) {
        auto of = [&](double Sample::* field) {
            std::vector<double> values;
            for (const Sample& sample : side.samples) {
                // A run that never loaded its interface has no figures.
                if (sample.startup_ms > 0) {
                    values.push_back(sample.*field);
                }
            }
            return median(values);
        };
        Sample& m = medians[side.name];
        m = {of(&Sample::startup_ms), of(&Sample::rss_mib), of(&Sample::pss_mib),
             of(&Sample::wakeups_per_s)};
        c[side.name + "_startup_ms"] = m.startup_ms;
        c[side.name + "_rss_MiB"] = m.rss_mib;
        c[side.name + "_pss_MiB"] = m.pss_mib;
        c[side.name + "_wakeups_per_s"] = m.wakeups_per_s;
    }
    for (const std::string other : {"host", "peer"}) {
        if (medians.contains(other) && medians[other].startup_ms > 0) {
            c["startup_vs_" + other] = medians["shell"].startup_ms / medians[other].startup_ms;
            c["rss_vs_" + other] = medians["shell"].rss_mib / medians[other].rss_mib;
            c["pss_vs_" + other] = medians["shell"].pss_mib / medians[other].pss_mib;
        }
    }
    c["busy_loops"] = busy ? cores : 0;
    c["load_before"] = load_before;
    c["load_after"] = load_average();
}

const int ROUNDS = std::getenv("QEL_BENCH_ROUNDS") ? std::atoi(std::getenv("QEL_BENCH_ROUNDS")) : 7;
BENCHMARK(BM_StartupMemoryIdle)
    ->Iterations(ROUNDS > 0 ? ROUNDS : 7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
