# Two commands for a new user: `make run` and `make test`. Both install what is missing first.
# PRESET=<name> builds with the settings of that CMake preset (CMakePresets.json, or a maker's
# CMakeUserPresets.json whose presets inherit "default"), in a build folder of its own.
PRESET ?=
BUILD_DIR ?= $(if $(PRESET),build-$(PRESET),build)
PRESET_ARGS := $(if $(PRESET),--preset "$(PRESET)")
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
BUNDLE := $(BUILD_DIR)/bundle/qel-ai
# The backend folder that the bundle ships as resources/app (scripts/stage-backend.sh).
BACKEND ?= demo

# The README's commands on a fresh system: `make fresh-check` makes a clean Debian 12 root and
# runs `make test` in it from a clean clone of HEAD, then makes releases there and proves them on
# fresh Debian 12, 13 and unstable roots (scripts/fresh-check.sh; needs root).
.PHONY: all deps configure build bundle run test fresh-check format format-check fuzz sanitize bench graph clean release

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	cmake $(PRESET_ARGS) -S . -B $(BUILD_DIR) $(CMAKE_ARGS)

# Everything: the programs, the tests and the benchmarks.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what the bundle holds (the shell, the swap helper, the desktop files and icons), so that a
# first `make run` builds no test or benchmark; the backend folder BACKEND is copied in whole.
bundle: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qel_bundle
	./scripts/stage-bundle.sh $(BUILD_DIR) "$(BACKEND)"

# At a terminal the run gets a process group of its own and the terminal with it (job control):
# a Ctrl+C then reaches the run alone, which quits through the shell's exit path and ends with
# status 0, and make, which never sees the signal, reports no error.
run: bundle
	@bash -c 'if [ -t 0 ]; then set -m; fi; ./scripts/run-bundle.sh "$$1"; exit $$?' run $(BUNDLE)

test: build bundle format-check
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The three files of a release (package, signature, manifest) in RELEASE_DIR, the release in
# the content store STORE (default RELEASE_DIR/store: keep that folder from release to release,
# or name one kept elsewhere, for patches from the releases before) with its index signed and
# named in the manifest, and in RELEASE_DIR/upload all of it laid out as the static host serves
# it (the store's index/, files/ and patches/ beside the package), from a build of VERSION with
# the maker's preset in a build folder of its own, so that the version and the maker's settings
# never linger in the everyday build folder:
#   make release PRESET=studio VERSION=1.1.0 KEY=release.key URL=https://example.com/releases [NOTES=notes.txt] [BACKEND=<folder>] [STORE=<folder>]
# Where CMakeUserPresets.json holds a maker's presets, a release without PRESET is refused: it
# would carry this repository's identifier, service and key, and strand the maker's users.
RELEASE_BUILD_DIR ?= $(if $(PRESET),build-release-$(PRESET),build-release)
RELEASE_DIR ?= $(RELEASE_BUILD_DIR)/release
RELEASE_TOOL := $(RELEASE_BUILD_DIR)/tools/release/qel-ai-release
RELEASE_PACKAGE = $(RELEASE_DIR)/qel-ai-$(VERSION)-linux-x64.tar.gz
MANIFEST ?= $(RELEASE_DIR)/manifest.json
STORE ?= $(RELEASE_DIR)/store
RELEASE_INDEX = $(STORE)/index/$(VERSION).json
release:
	@if [ -z "$(VERSION)" ] || [ -z "$(KEY)" ] || [ -z "$(URL)" ]; then \
	  echo "usage: make release [PRESET=<preset>] VERSION=<version> KEY=<minisign secret key> URL=<https folder of the package> [NOTES=<file>] [MANIFEST=<file>] [STORE=<folder>] [BACKEND=<folder>] [CMAKE_ARGS=...]"; \
	  exit 2; fi
	@if [ -z "$(PRESET)" ] && [ -f CMakeUserPresets.json ]; then \
	  echo "make release: CMakeUserPresets.json holds your settings; name the preset to release with:"; \
	  echo "  make release PRESET=<name> VERSION=$(VERSION) ...   (presets: $$(cmake --list-presets 2>/dev/null | sed -n 's/^ *\"\(.*\)\".*/\1/p' | tr '\n' ' '))"; \
	  exit 2; fi
	$(MAKE) bundle PRESET="$(PRESET)" BUILD_DIR=$(RELEASE_BUILD_DIR) JOBS=$(JOBS) BACKEND="$(BACKEND)" \
	  CMAKE_ARGS="-DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCHMARKS=OFF $(CMAKE_ARGS) -DQEL_VERSION=$(VERSION)"
	cmake --build $(RELEASE_BUILD_DIR) -j $(JOBS) --target qel-ai-release
	mkdir -p $(RELEASE_DIR)
	$(RELEASE_TOOL) package $(RELEASE_BUILD_DIR)/bundle/qel-ai --version $(VERSION) --out-dir $(RELEASE_DIR) --store $(STORE)
	$(RELEASE_TOOL) sign $(RELEASE_PACKAGE) --key $(KEY) --version $(VERSION) --index $(RELEASE_INDEX)
	$(RELEASE_TOOL) manifest $(MANIFEST) --version $(VERSION) \
	  --url $(patsubst %/,%,$(URL))/qel-ai-$(VERSION)-linux-x64.tar.gz \
	  --signature $(RELEASE_PACKAGE).minisig --package $(RELEASE_PACKAGE) $(if $(NOTES),--notes-file $(NOTES)) \
	  --index-url $(patsubst %/,%,$(URL))/index/$(VERSION).json --index-signature $(RELEASE_INDEX).minisig
	rm -rf $(RELEASE_DIR)/upload
	$(RELEASE_TOOL) upload-folder $(MANIFEST) --package $(RELEASE_PACKAGE) --out-dir $(RELEASE_DIR)/upload --store $(STORE)

fresh-check:
	./scripts/fresh-check.sh

# One formatter version wherever the code is built (Debian 12 and 13 both carry clang-format-19):
# versions format some constructs differently, so another one would fail the check.
CLANG_FORMAT ?= clang-format-19
format:
	git ls-files '*.cpp' '*.h' | xargs -r $(CLANG_FORMAT) -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs -r $(CLANG_FORMAT) --dry-run --Werror

# The module graph: which library stands on which (also as Graphviz in <build>/module-graph.dot).
graph: configure
	@cat $(BUILD_DIR)/module-graph.txt

# Benchmarks are built by `make test` (and here) but run only here, each on a private virtual
# display; each prints its own figures.
bench: build bundle
	for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; ./tests/support/with-display.sh $$b || exit 1; done

# libFuzzer on every reader of outside input (clang-19, its own build folder): the fuzzers run
# side by side, one process each, for FUZZ_SECONDS each. libzstd is compiled there from Debian's
# source package, with the fuzzers' instrumentation (scripts/fetch-debian-source.sh fetches it with
# apt-get source, adding deb-src entries where none are configured), as libarchive is in every
# build (cmake/Libarchive.cmake).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZERS ?= url manifest minisign protocol unpack release helper handover index delta http_fields
FUZZ_OPTIONS ?=
fuzz: deps
	./scripts/fetch-debian-source.sh zstd $(FUZZ_DIR)/zstd-source
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) -DQEL_BUILD_FUZZERS=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_DIR) --target $(addsuffix _fuzzer,$(FUZZERS)) -j $(JOBS)
	FUZZ_OPTIONS="$(FUZZ_OPTIONS)" ./fuzz/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZERS)

# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer in its own
# build folder; any finding fails its test. Three system libraries' lifetime allocations are
# suppressed as leaks (scripts/lsan-suppressions.txt), and one false vptr report that comes
# from WebKit's uninstrumented JavaScript engine (scripts/ubsan-suppressions.txt). Every program
# keeps Mesa's GL driver loaded, so that its leaks are still named at exit.
SANITIZE_DIR ?= build-sanitize
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DQEL_BUILD_BENCHMARKS=OFF \
	  "-DQEL_KEEP_GL_DRIVER=$(firstword $(wildcard /usr/lib/*/dri/swrast_dri.so))" \
	  "-DCMAKE_C_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	./scripts/stage-bundle.sh $(SANITIZE_DIR)
	cd $(SANITIZE_DIR) && \
	  ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/scripts/ubsan-suppressions.txt \
	  ctest --output-on-failure -j $(JOBS) --timeout 1200

clean:
	rm -rf $(BUILD_DIR)
