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

# libFuzzer on every reader of outside input (clang-19, its own build folder): the fuzzers run
# side by side, one process each, for FUZZ_SECONDS each.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZERS ?= url manifest minisign protocol unpack
FUZZ_OPTIONS ?=
fuzz: deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) -DQEL_BUILD_FUZZERS=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_DIR) --target $(addsuffix _fuzzer,$(FUZZERS)) -j $(JOBS)
	FUZZ_OPTIONS="$(FUZZ_OPTIONS)" ./fuzz/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZERS)

clean:
	rm -rf $(BUILD_DIR)
