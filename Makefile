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

clean:
	rm -rf $(BUILD_DIR)
