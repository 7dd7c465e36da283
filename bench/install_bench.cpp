// Installing a 200 MB update package (unpack into a fresh folder, flush it to disk, atomic
// swap, old bundle removed) against the shell doing the same with `tar xzf` of the same file
// and a `mv`, which flush nothing.
// Each iteration times both and reports their ratio, so one run gives the figure:
//
//   build/bench/install_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "update/bundle/bundle_replace.h"

namespace {

namespace fs = std::filesystem;

// Any non-zero exit status aborts the benchmark, so no time is reported for a command that failed.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::abort();
    }
}

// A bundle like the real one: a large incompressible file (the script runtime's place) and
// many script files of compressible text, about 200 MB once packaged.
struct Workspace {
    // Holds everything the benchmark writes, the installed and unpacked bundles too, so the
    // destructor's one removal clears it all.
    fs::path root;
    fs::path package;
    // The content of `package`, already in memory: `replace_bundle` takes bytes, while `tar` reads
    // the file itself within its timed part.
    std::vector<std::uint8_t> bytes;

    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "install-bench-XXXXXX").native();
        // `mkdtemp` writes the chosen name over the X's, so it needs a buffer it may change.
        root = ::mkdtemp(pattern.data());
        const fs::path source = root / "qel-ai";
        fs::create_directories(source / "resources/app");
        // The fixed seed gives the same words and the same text in each run, which keeps package
        // sizes comparable between runs.
        std::mt19937_64 random(7);
        // 130 MiB in words of 8 bytes: 136314880 / 8 = 17039360 random values, which gzip cannot
        // shrink.
        std::vector<std::uint64_t> data((130u << 20) / sizeof(std::uint64_t));
        for (auto& word : data) {
            word = random();
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // `tar` reads it.
        std::ofstream(source / "node", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size() * sizeof(std::uint64_t)));
        const char* const words[] = {"const ",  "function ", "return ", "await ", "import ",
                                     "export ", "mesh",      "bone",    "rig",    "frame",
                                     "=> ",     "{ ",        "} ",      "(",      ") ",
                                     ";\n",     "0.5",       "vertex",  "weight", "."};
        for (int i = 0; i < 300; ++i) {
            std::string text;
            // Stops at the first size of 512 KiB or more, so the 300 files hold about 150 MiB of
            // text before compression.
            while (text.size() < (512u << 10)) {
                text += words[random() % std::size(words)];
                text += std::to_string(random() % 1000);
            }
            std::ofstream(source / "resources/app" / ("module-" + std::to_string(i) + ".js"))
                << text;
        }
        package = root / "qel-ai.tar.gz";
        // `-C` makes `qel-ai` the archive's top folder, the name that the `mv` below expects after
        // unpacking.
        run("tar -I 'gzip -1' -cf '" + package.native() + "' -C '" + root.native() + "' qel-ai");
        fs::remove_all(source);
        std::ifstream in(package, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ~Workspace() { fs::remove_all(root); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InstallAgainstTarAndMove(benchmark::State& state) {
    Workspace workspace;
    const fs::path bundle = workspace.root / "installed";
    const fs::path tmp = workspace.root / "tmp";
    fs::create_directories(tmp);
    qel::update::ReplaceOptions options;
    options.temp_dir = tmp;
    double install_total = 0, tar_total = 0;

    for (auto _ : state) {
        // Each round ends with this path removed, so the folder to be replaced is made anew,
        // empty.
        fs::create_directories(bundle);
        // Writes still pending from the set-up or the round before are flushed here, so that they
        // do not slow the timed part.
        run("sync");
        auto start = std::chrono::steady_clock::now();
        auto replaced = qel::update::replace_bundle(workspace.bytes, bundle, options);
        const double install = seconds_since(start);
        if (!replaced) {
            state.SkipWithError(replaced.error().message.c_str());
            return;
        }
        // The target must be gone before the `mv`: into an existing folder it would put the bundle
        // at `installed/qel-ai` instead of renaming it.
        fs::remove_all(bundle);

        const fs::path unpacked = workspace.root / "unpacked";
        fs::create_directories(unpacked);
        run("sync");
        start = std::chrono::steady_clock::now();
        // Both paths lie under the workspace root, so the `mv` is normally a plain rename and the
        // time is nearly all unpacking.
        run("tar xzf '" + workspace.package.native() + "' -C '" + unpacked.native() + "' && mv '" +
            (unpacked / "qel-ai").native() + "' '" + bundle.native() + "'");
        const double tar = seconds_since(start);
        fs::remove_all(unpacked);
        fs::remove_all(bundle);

        // Only the install counts as the iteration's time; the `tar` way shows in the counters
        // alone.
        state.SetIterationTime(install);
        install_total += install;
        tar_total += tar;
    }
    state.counters["package_MB"] = static_cast<double>(workspace.bytes.size()) / 1e6;
    state.counters["install_s"] = install_total / static_cast<double>(state.iterations());
    state.counters["tar_mv_s"] = tar_total / static_cast<double>(state.iterations());
    // A ratio of totals, so slow rounds weigh more: installs of 2, 4 and 3 s against 1, 3 and 2 s
    // give 9 / 6 = 1.5.
    state.counters["install_over_tar_mv"] = install_total / tar_total;
}

BENCHMARK(BM_InstallAgainstTarAndMove)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
