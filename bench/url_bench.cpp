// Parsing speed of the URL parser over the inputs of the URL Standard's conformance data.

#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

struct Input {
    std::string text;
    std::optional<qel::Url> base;
};

const std::vector<Input>& conformance_inputs() {
    static const std::vector<Input> inputs = [] {
        std::vector<Input> result;
        std::ifstream file(QEL_TESTS_DIR "/url/data/urltestdata.json");
        const auto cases = nlohmann::json::parse(file, nullptr, false);
        if (cases.is_discarded()) {
            return result;
        }
        for (const auto& test : cases) {
            if (!test.is_object()) {
                continue;
            }
            Input input{test.at("input").get<std::string>(), std::nullopt};
            if (!test.at("base").is_null()) {
                input.base = qel::Url::parse(test.at("base").get<std::string>());
            }
            result.push_back(std::move(input));
        }
        return result;
    }();
    return inputs;
}

// Every conformance input, relative to its base; failures included.
void BM_ParseConformanceInputs(benchmark::State& state) {
    const auto& inputs = conformance_inputs();
    if (inputs.empty()) {
        state.SkipWithError("cannot read the conformance data");
        return;
    }
    for (auto _ : state) {
        for (const Input& input : inputs) {
            auto url = qel::Url::parse(input.text, input.base ? &*input.base : nullptr);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
}
BENCHMARK(BM_ParseConformanceInputs);

// The kind of URL the shell parses most: the backend's loopback address.
void BM_ParseLoopbackUrl(benchmark::State& state) {
    for (auto _ : state) {
        auto url = qel::Url::parse("http://127.0.0.1:5173/");
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLoopbackUrl);

}  // namespace
