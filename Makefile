# Entry points: `make demo` needs a C++ compiler, make and CMake; `make test`
# also needs GoogleTest, stb, Python 3, pkg-config and Go. Each target first
# runs scripts/install-deps, which installs what is missing on Debian.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
CMAKE_FLAGS ?=
JOBS ?= 2

# The sub-makes CMake runs need not announce each folder.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build test sanitize demo install windows clean bench bench-profile

all: build

# What the test suite needs, installed without building anything.
deps:
	@scripts/install-deps test

# Configures BUILD_DIR on first use (the build type defaults to Release).
# Targets that need only the library and the tool configure it without the
# test suite; `make test` turns the suite on in such a tree.
configure = if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD_DIR) -DTESSERA_BUILD_TESTS=$(1) $(CMAKE_FLAGS); \
	elif [ $(1) = ON ] && ! grep -q '^TESSERA_BUILD_TESTS:BOOL=ON$$' $(BUILD_DIR)/CMakeCache.txt; then \
	  cmake $(BUILD_DIR) -DTESSERA_BUILD_TESTS=ON; fi

# Everything the build tree is configured for (the library and the tool on
# a fresh tree).
build:
	@scripts/install-deps build
	@$(call configure,OFF)
	cmake --build $(BUILD_DIR) -j$(JOBS)

test:
	@scripts/install-deps test
	@$(call configure,ON)
	cmake --build $(BUILD_DIR) -j$(JOBS)
	ctest --test-dir $(BUILD_DIR) -j$(JOBS) --output-on-failure

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@scripts/install-deps sanitize
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTESSERA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_DIR) -j$(JOBS) --output-on-failure

# The library, the tool and the demo program only.
demo:
	@scripts/install-deps demo
	@$(call configure,OFF)
	cmake --build $(BUILD_DIR) -j$(JOBS) --target tessera_cli tessera_demo
	@$(BUILD_DIR)/tessera_demo

# Benchmarks against independent codecs: installs and builds the peers on
# first use (cached outside the tree), prints one table and writes
# bench/out/results.csv. Not part of `make test`. BENCH_ARGS go to the
# program (e.g. BENCH_ARGS=--quick).
bench:
	@bench/run.sh $(BENCH_ARGS)

# Callgrind profile of the library's decode and encode (after `make bench`).
bench-profile:
	@bench/profile.sh

# 64-bit Windows: tessera.dll (with its import library) and the tool,
# cross-compiled with mingw-w64; the exports are checked against the
# headers, the tests run under Wine and the tool is tried there.
WIN_DIR ?= build-windows
windows:
	@scripts/install-deps windows
	cmake -S . -B $(WIN_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(WIN_DIR) -j$(JOBS)
	python3 scripts/check-exports.py $(WIN_DIR)/tessera.dll include/tessera
	ctest --test-dir $(WIN_DIR) -j$(JOBS) --output-on-failure
	scripts/windows-tool-check $(WIN_DIR)

# Installs the library, headers, pkg-config file, CMake package, tool and
# man page under PREFIX (default /usr/local); DESTDIR stages the same files
# under another root, as packagers do (`make install PREFIX=/usr DESTDIR=...`).
# Builds only what it installs.
PREFIX ?= /usr/local
install:
	@scripts/install-deps install
	@$(call configure,OFF)
	cmake --build $(BUILD_DIR) -j$(JOBS) --target tessera tessera_static tessera_cli
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(WIN_DIR) $(FUZZ_DIR) $(TSAN_DIR)

# ---- Robustness: fuzzing and thread checking ----
FUZZ_DIR ?= build-fuzz
TSAN_DIR ?= build-tsan
FUZZ_SECONDS ?= 60

.PHONY: fuzz tsan

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
fuzz:
	@scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTESSERA_FUZZ=ON -DTESSERA_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j$(JOBS) --target fuzzers
	fuzz/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

# The suite under ThreadSanitizer.
tsan:
	@scripts/install-deps tsan
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) -j$(JOBS) --output-on-failure
