// Parsing speed of the URL parser over the inputs of the URL Standard's conformance data, over
// the URLs this app typically meets, and over the backend's loopback address alone.

#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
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

// Parses every input against its base, as many times as the benchmark asks.
void parse_all(benchmark::State& state, const std::vector<Input>& inputs) {
    for (auto _ : state) {
        for (const Input& input : inputs) {
            auto url = qel::Url::parse(input.text, input.base ? &*input.base : nullptr);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
}

// Every conformance input, relative to its base; failures included.
void BM_ParseConformanceInputs(benchmark::State& state) {
    const auto& inputs = conformance_inputs();
    if (inputs.empty()) {
        state.SkipWithError("cannot read the conformance data");
        return;
    }
    parse_all(state, inputs);
}
BENCHMARK(BM_ParseConformanceInputs);

// What the shell meets day to day: the backend's loopback pages and API calls, web links that
// open in the browser, mailto:, file:, about:blank, a short data: URL and links relative to a page.
const std::vector<Input>& realistic_inputs() {
    static const std::vector<Input> inputs = [] {
        const auto page = qel::Url::parse("http://127.0.0.1:5173/app/views/index.html?tab=home");
        const std::vector<std::pair<std::string, const std::optional<qel::Url>*>> texts = {
            {"http://127.0.0.1:5173/", nullptr},
            {"http://127.0.0.1:5173/api/status?since=1700000000", nullptr},
            {"http://127.0.0.1:5173/assets/index-3f2a9c41.js", nullptr},
            {"http://localhost:5173/settings#updates", nullptr},
            {"https://example.com/", nullptr},
            {"https://www.example.org/docs/getting-started?lang=en&ref=app#install", nullptr},
            {"https://github.com/example/qel-ai/releases/tag/v1.6.0", nullptr},
            {"https://updates.example.com/qel-ai/manifest.json", nullptr},
            {"mailto:support@example.com?subject=Feedback", nullptr},
            {"file:///home/user/Documents/report.pdf", nullptr},
            {"about:blank", nullptr},
            {"data:text/plain,hello%20world", nullptr},
            {"../img/logo.png", &page},
            {"?page=2", &page},
            {"/api/items/42", &page},
            {"#section-3", &page},
        };
        std::vector<Input> result;
        for (const auto& [text, base] : texts) {
            result.push_back({text, base != nullptr ? *base : std::nullopt});
        }
        return result;
    }();
    return inputs;
}

void BM_ParseRealisticInputs(benchmark::State& state) {
    const auto& inputs = realistic_inputs();
    // Every one of them is a URL; a failure here would time the wrong path.
    for (const Input& input : inputs) {
        if (!qel::Url::parse(input.text, input.base ? &*input.base : nullptr)) {
            state.SkipWithError(("does not parse: " + input.text).c_str());
            return;
        }
    }
    parse_all(state, inputs);
}
BENCHMARK(BM_ParseRealisticInputs);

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
