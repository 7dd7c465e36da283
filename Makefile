# Two commands for a new user: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
BUNDLE := $(BUILD_DIR)/bundle/qel-ai

.PHONY: all deps configure build bundle run test format format-check fuzz bench clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

bundle: build
	./scripts/stage-bundle.sh $(BUILD_DIR)

run: bundle
	./scripts/run-bundle.sh $(BUNDLE)

test: bundle format-check
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

format:
	git ls-files '*.cpp' '*.h' | xargs -r clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror

# Benchmarks are built by `make test` but run only here; each prints its own figures.
bench: build
	for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# Ten minutes of libFuzzer on the URL parser (clang, its own build folder).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DQEL_BUILD_FUZZERS=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_DIR) --target url_fuzzer -j $(JOBS)
	python3 fuzz/seed_url_corpus.py $(FUZZ_DIR)/corpus
	$(FUZZ_DIR)/fuzz/url_fuzzer -max_total_time=$(FUZZ_SECONDS) $(FUZZ_DIR)/corpus

clean:
	rm -rf $(BUILD_DIR)
