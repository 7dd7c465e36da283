// Verifying a 256 MiB update package (prehashed "ED" signature) against `minisign -Vm` on the
// same file and signature. Each iteration times both and reports their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "update/signature/minisign.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t PACKAGE_BYTES = std::size_t{256} << 20;

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return std::move(text).str();
}

// Packs three bytes at a time into 24 bits and writes them as four 6-bit digits; a short last
// group is padded with '='. For the single byte "M" (0x4D), v is 0x4D0000, the digits are 19 and
// 16, and the result is "TQ==". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
    constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended, which
        // would push the index v >> 18 past the alphabet.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? ALPHABET[v & 63] : '=';
    }
    return out;
}

struct SignedPackage {
    fs::path dir;
    std::vector<std::uint8_t> bytes;
    std::string signature_setting;
    std::string pubkey_setting;

    SignedPackage() {
        // mkdtemp writes the folder's final name over the X's, so the pattern has to be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "qel-verify-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        bytes.resize(PACKAGE_BYTES);
        // A fixed seed gives the same package bytes on every run, while the key pair below is new
        // each time.
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before minisign reads the file.
        std::ofstream(dir / "package.tar.gz", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        std::string d = dir.string();
        // -W makes a key without a password, so neither command stops to prompt. The trusted
        // comment names the version that the benchmark later passes to verify_update; change both
        // together.
        std::string commands = "cd '" + d + "' && minisign -G -W -p key.pub -s key.sec" +
                               " && minisign -S -s key.sec -m package.tar.gz -t version:1.6.0";
        // The parentheses apply the redirection to both commands, not just the last one.
        if (std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) != 0) {
            std::abort();
        }
        signature_setting = base64(read_file(dir / "package.tar.gz.minisig"));
        pubkey_setting = base64(read_file(dir / "key.pub"));
    }
    ~SignedPackage() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

void BM_VerifyAgainstMinisignTool(benchmark::State& state) {
    // Static, so the costly set-up runs once, on the first call, and outside the timed part.
    static SignedPackage package;
    const std::string tool = "minisign -q -Vm '" + (package.dir / "package.tar.gz").string() +
                             "' -p '" + (package.dir / "key.pub").string() + "'";
    // Warm the page cache so the tool reads the file from memory, as the shell holds it.
    (void)std::system((tool + " >/dev/null 2>&1").c_str());
    double ours_total = 0, tool_total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto result = qel::update::verify_update(qel::update::SignedPackage{
            package.bytes, package.signature_setting, package.pubkey_setting, "1.6.0", true});
        auto middle = std::chrono::steady_clock::now();
        // The tool runs only if our own verification passed. Its time includes starting a shell
        // and the process, as well as reading the file.
        if (!result || std::system((tool + " >/dev/null 2>&1").c_str()) != 0) {
            state.SkipWithError("verification failed");
            return;
        }
        auto end = std::chrono::steady_clock::now();
        double ours = std::chrono::duration<double>(middle - start).count();
        double tool_time = std::chrono::duration<double>(end - middle).count();
        // Only our time becomes the benchmark's own figure; the tool's shows up in the counters
        // alone.
        state.SetIterationTime(ours);
        ours_total += ours;
        tool_total += tool_time;
    }
    state.counters["ours_ms"] = 1000 * ours_total / static_cast<double>(state.iterations());
    state.counters["minisign_ms"] = 1000 * tool_total / static_cast<double>(state.iterations());
    // A ratio of totals, not a mean of ratios: 1.0 s against 2.0 s gives 0.5, and below 1 means
    // ours is faster.
    state.counters["ours_over_minisign"] = ours_total / tool_total;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKAGE_BYTES));
}
BENCHMARK(BM_VerifyAgainstMinisignTool)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
