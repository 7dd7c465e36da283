// The memory that a big update costs: the shell's resident memory above its idle figure while it
// downloads, holds and installs a 1 GiB package and a small update carrying a 600 MiB object,
// and the peak of the swap helper installing the same two as root. The run is one of real
// processes (bench/update_memory.sh: the update test's builds, the release tool, the local HTTPS
// update service, the shell on the display as the user nobody, the helper as root). This
// program starts it, and does for it what a script does badly:
//
//   update_memory_bench
//       the run; prints the table and exits with 1 only when a figure is missing
//   update_memory_bench peak <file> <program> <argument>...
//       runs the program with this one's standard streams and writes its peak resident memory
//       in KiB (ru_maxrss, from wait4) to <file>; exits with the program's status
//   update_memory_bench small-input <installed bundle> <store> <version> <index signature>
//                                   <public key> <out>
//       writes to <out> the small update from the bundle to <version> as the swap helper reads
//       it on its standard input (delta_input.h), its pieces taken from the release tool's
//       store as the client downloads them; prints the bytes the client would download. The
//       index signature and the public key are files of base64 text, as the manifest and the
//       build carry them
//
// Environment: QEL_BENCH_TMPDIR, the folder for the run's few GB (default /var/tmp);
// QEL_BENCH_KEEP=1 keeps the run's folder.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "swap/delta_input.h"
#include "update/contract/delta_download.h"

namespace {

namespace fs = std::filesystem;

std::expected<std::vector<std::uint8_t>, qel::Error> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (!in || error) {
        return std::unexpected(qel::Error(path.native() + ": cannot be read"));
    }
    std::vector<std::uint8_t> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return std::unexpected(qel::Error(path.native() + ": cannot be read"));
    }
    return bytes;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

int peak(char** argv) {
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::execv(argv[1], argv + 1);
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 1;
        }
    }
    std::ofstream(argv[0]) << usage.ru_maxrss << "\n";
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int small_input(char** argv) {
    const fs::path installed = argv[0], store = argv[1], out = argv[5];
    const std::string version = argv[2];
    // The store stands in for the host: an index URL whose relative pieces name its folders.
    const std::string host = "https://bench.test/";
    // The pieces are copied from the store into a folder beside the output, as the client keeps
    // its downloads, and the input written from them block by block.
    const fs::path pieces_folder = out.native() + ".pieces";
    fs::remove_all(pieces_folder);
    fs::create_directories(pieces_folder);
    const qel::shell::UniqueFd pieces(
        ::open(pieces_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const qel::update::DeltaSource source{host + "index/" + version + ".json", text_of(argv[3]),
                                          text_of(argv[4]), version, pieces.get()};
    auto served = [&](const std::string& url, std::uint64_t limit) -> std::optional<fs::path> {
        const fs::path file = store / url.substr(host.size());
        std::error_code error;
        if (fs::file_size(file, error) > limit || error) {
            return std::nullopt;
        }
        return file;
    };
    auto delta = qel::update::download_delta(
        source, installed,
        [&](const std::string& url, std::uint64_t limit,
            qel::update::DownloadKind) -> std::expected<std::vector<std::uint8_t>, qel::Error> {
            auto file = served(url, limit);
            if (!file) {
                return std::unexpected(qel::Error("not served: " + url));
            }
            return file_bytes(*file);
        },
        [&](const std::string& url, std::uint64_t limit, qel::update::DownloadKind,
            const std::string& name) -> std::expected<std::uint64_t, qel::Error> {
            auto file = served(url, limit);
            std::error_code error;
            if (!file || !fs::copy_file(*file, pieces_folder / name,
                                        fs::copy_options::overwrite_existing, error)) {
                return std::unexpected(qel::Error("not served: " + url));
            }
            return fs::file_size(*file);
        },
        {.log = [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        }});
    if (!delta) {
        std::fprintf(stderr, "small update: %s\n", delta.error().with_detail().c_str());
        return 1;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    auto input = qel::update::write_delta_helper_input(
        *delta, [&](std::span<const std::uint8_t> block) -> std::expected<void, qel::Error> {
            file.write(reinterpret_cast<const char*>(block.data()),
                       static_cast<std::streamsize>(block.size()));
            return {};
        });
    if (!input) {
        std::fprintf(stderr, "small update: %s\n", input.error().with_detail().c_str());
        return 1;
    }
    if (!file.flush()) {
        std::fprintf(stderr, "%s: cannot be written\n", out.c_str());
        return 1;
    }
    fs::remove_all(pieces_folder);
    std::printf("%llu\n", static_cast<unsigned long long>(delta->downloaded_bytes));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (verb == "peak" && argc >= 4) {
        return peak(argv + 2);
    }
    if (verb == "small-input" && argc == 8) {
        return small_input(argv + 2);
    }
    if (argc != 1) {
        std::fprintf(stderr,
                     "usage: %s\n"
                     "       %s peak <file> <program> <argument>...\n"
                     "       %s small-input <installed bundle> <store> <version> "
                     "<index signature> <public key> <out>\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    const fs::path self = fs::canonical("/proc/self/exe");
    const std::vector<std::string> arguments = {SOURCE_DIR "/bench/update_memory.sh",
                                                SOURCE_DIR,
                                                self.native(),
                                                RELEASE_TOOL,
                                                E2E_OLD_BUILD,
                                                E2E_NEW_BUILD,
                                                E2E_KEYS,
                                                E2E_PORT,
                                                E2E_CA_FILE};
    std::vector<char*> pointers;
    for (const std::string& argument : arguments) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    std::fprintf(stderr, "%s: %s\n", pointers[0], std::strerror(errno));
    return 1;
}
