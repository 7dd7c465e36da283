// Small updates against the full package, on real bundles: what an update downloads from each
// of the last three releases, and how long installing it takes beside installing the package.
//
// The releases are made from three real builds (the update test's 1.5.12 and 1.6.0 shells and
// swap helpers, and this build's), each with the staged runtime and the demo backend, by the
// release tool's own store writer (level 19 objects, zstd patches from the three releases
// before):
//   1.5.12  the 1.5.12 build, the demo backend
//   1.5.13  the same build, one backend module changed (a release of the backend alone)
//   1.6.0   the 1.6.0 build, that module changed again and a file added
//   1.7.0   this build (another version and other settings), the module and a file changed
//   1.7.1   1.7.0 with another Node.js runtime (the system's node)
// The full package is the bundle as tar and gzip, as the release tool writes it.
//
//   build/bench/delta_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "release/content_store.h"
#include "shell/os/posix_fd.h"
#include "update/bundle/bundle_replace.h"
#include "update/contract/delta_download.h"
#include "update/delta/delta_update.h"
#include "update/signature/bundle_index.h"

namespace {

namespace fs = std::filesystem;
using namespace qel;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::abort();
    }
}

std::string shell_word(const fs::path& path) {
    return "'" + path.native() + "'";
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Releases {
    fs::path root;
    fs::path store;
    std::vector<std::string> versions = {"1.5.12", "1.5.13", "1.6.0", "1.7.0", "1.7.1"};

    fs::path bundle(const std::string& version) const { return root / version / "qel-ai"; }
    fs::path package(const std::string& version) const { return root / (version + ".tar.gz"); }

    Releases() {
        std::string pattern = (fs::temp_directory_path() / "delta-bench-XXXXXX").native();
        root = ::mkdtemp(pattern.data());
        store = root / "store";
        run("minisign -G -W -p " + shell_word(root / "bench.pub") + " -s " +
            shell_word(root / "bench.key") + " >/dev/null && base64 -w0 " +
            shell_word(root / "bench.pub") + " > " + shell_word(root / "bench.pub.b64"));
        const fs::path old_build = E2E_OLD_BUILD, new_build = E2E_NEW_BUILD;
        for (const fs::path& build : {old_build, new_build}) {
            run(shell_word(fs::path(SOURCE_DIR) / "scripts/stage-bundle.sh") + " " +
                shell_word(build) + " >/dev/null");
        }
        const auto make = [&](const std::string& version, const fs::path& from) {
            fs::create_directories(root / version);
            run("cp -a " + shell_word(from) + " " + shell_word(bundle(version)));
        };
        const auto module = [&](const std::string& version, const std::string& text) {
            std::ofstream(bundle(version) / "resources/app/sample-model.mjs", std::ios::app)
                << "\n// " << text << "\n";
        };
        make("1.5.12", old_build / "bundle/qel-ai");
        make("1.5.13", bundle("1.5.12"));
        module("1.5.13", "1.5.13");
        make("1.6.0", new_build / "bundle/qel-ai");
        module("1.6.0", "1.5.13\n// 1.6.0");
        std::ofstream(bundle("1.6.0") / "resources/app/changes.txt") << "1.6.0\n";
        make("1.7.0", BUNDLE_DIR);
        module("1.7.0", "1.5.13\n// 1.6.0\n// 1.7.0");
        std::ofstream(bundle("1.7.0") / "resources/app/changes.txt") << "1.6.0\n1.7.0\n";
        make("1.7.1", bundle("1.7.0"));
        run("cp --remove-destination \"$(readlink -f \"$(command -v node)\")\" " +
            shell_word(bundle("1.7.1") / "node"));
        for (const std::string& version : versions) {
            auto written = release::write_release_store(
                bundle(version), semver::Version::parse(version).value(), store);
            if (!written) {
                std::fprintf(stderr, "%s\n", written.error().message.c_str());
                std::abort();
            }
            run("tar -C " + shell_word(root / version) + " -czf " + shell_word(package(version)) +
                " qel-ai");
        }
    }
    ~Releases() { fs::remove_all(root); }

    // The small update from the bundle `installed` to `version`, by the client's own code, with
    // the store standing in for the host: what it downloads, the index included.
    update::DeltaDownload download(const fs::path& installed, const std::string& version) const {
        const std::string index_file = (store / "index" / (version + ".json")).native();
        run("minisign -S -s " + shell_word(root / "bench.key") + " -m " + shell_word(index_file) +
            " -t version:" + version + " >/dev/null && base64 -w0 " +
            shell_word(index_file + ".minisig") + " > " + shell_word(index_file + ".b64"));
        const std::vector<std::uint8_t> signature = bytes_of(index_file + ".b64");
        const std::vector<std::uint8_t> pubkey = bytes_of(root / "bench.pub.b64");
        const std::string host = "https://bench.test/";
        const fs::path pieces_folder = root / ("pieces-" + version);
        fs::remove_all(pieces_folder);
        fs::create_directories(pieces_folder);
        const shell::UniqueFd pieces(
            ::open(pieces_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const update::Fetcher fetch =
            [&](const std::string& url, std::uint64_t limit,
                update::DownloadKind) -> std::expected<std::vector<std::uint8_t>, Error> {
            const fs::path file = store / url.substr(host.size());
            if (!fs::exists(file) || fs::file_size(file) > limit) {
                return std::unexpected(Error("not served: " + url));
            }
            return bytes_of(file);
        };
        auto delta = update::download_delta(
            {host + "index/" + version + ".json",
             {signature.begin(), signature.end()},
             {pubkey.begin(), pubkey.end()},
             version,
             pieces.get()},
            installed, fetch, update::store_fetched(fetch, pieces.get()),
            {.log = [](std::string_view line) {
                std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
            }});
        if (!delta) {
            std::fprintf(stderr, "%s\n", delta.error().message.c_str());
            std::abort();
        }
        return std::move(*delta);
    }
};

Releases& releases() {
    static Releases made;
    return made;
}

// The bytes of the update from each release to the newest, against its package.
void BM_SmallUpdateBytes(benchmark::State& state) {
    Releases& all = releases();
    const std::string target = state.range(0) == 0 ? "1.7.0" : "1.7.1";
    const std::string installed = all.versions[static_cast<std::size_t>(state.range(1))];
    update::DeltaDownload delta;
    for (auto _ : state) {
        delta = all.download(all.bundle(installed), target);
    }
    const double package = static_cast<double>(fs::file_size(all.package(target)));
    state.SetLabel(installed + " -> " + target);
    state.counters["package_MB"] = package / 1e6;
    state.counters["small_MB"] = static_cast<double>(delta.downloaded_bytes) / 1e6;
    state.counters["small_pct"] = 100.0 * static_cast<double>(delta.downloaded_bytes) / package;
    state.counters["kept"] = static_cast<double>(delta.copied_files);
    state.counters["patched"] = static_cast<double>(delta.patched_files);
    state.counters["fetched"] = static_cast<double>(delta.fetched_files);
}

BENCHMARK(BM_SmallUpdateBytes)
    ->ArgsProduct({{0}, {0, 1, 2}})
    ->Args({1, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Installing 1.7.0 over 1.6.0: from the small update, and from the package, runs alternated;
// each run starts from a fresh copy of 1.6.0, flushed before the clock starts.
void BM_InstallSmallAgainstPackage(benchmark::State& state) {
    Releases& all = releases();
    const fs::path work = all.root / "install";
    const fs::path bundle = work / "qel-ai";
    fs::create_directories(work / "tmp");
    update::ReplaceOptions options;
    options.temp_dir = work / "tmp";
    const std::vector<std::uint8_t> package = bytes_of(all.package("1.7.0"));
    const update::DeltaDownload delta = all.download(all.bundle("1.6.0"), "1.7.0");
    std::vector<double> small, whole;
    for (auto _ : state) {
        for (int way = 0; way < 2; ++way) {
            fs::remove_all(bundle);
            run("cp -a " + shell_word(all.bundle("1.6.0")) + " " + shell_word(bundle) + " && sync");
            const auto start = std::chrono::steady_clock::now();
            auto replaced = way == 0 ? update::replace_bundle_delta(delta, bundle, options)
                                     : update::replace_bundle(package, bundle, options);
            (way == 0 ? small : whole).push_back(seconds_since(start));
            if (!replaced) {
                state.SkipWithError(replaced.error().with_detail().c_str());
                return;
            }
        }
        state.SetIterationTime(small.back());
    }
    std::sort(small.begin(), small.end());
    std::sort(whole.begin(), whole.end());
    state.counters["small_s"] = small[small.size() / 2];
    state.counters["package_s"] = whole[whole.size() / 2];
    state.counters["small_over_package"] = small[small.size() / 2] / whole[whole.size() / 2];
}

BENCHMARK(BM_InstallSmallAgainstPackage)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
