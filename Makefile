# Drives CMake. `make demo` runs the main job, `make test` builds everything
# and runs every test (plain build, then a sanitizer build, then the fuzz
# smoke runs, then the layout check of the sources). `make format` lays out
# every source as .clang-format says; `make coverage` prints the line
# coverage of the shipped code from the plain tests.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD?= build-bench
COVERAGE_BUILD ?= build-coverage
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 30
PREFIX     ?= /usr/local
DESTDIR    ?=

# What `make demo` needs on a fresh Debian 12: the compiler and CMake, the
# X library's headers (the progress window is compiled against them), the
# libraries qvpack links (libdeflate, libsodium) and Python (the demo writes
# its archives with zipfile).
DEMO_PACKAGES = build-essential cmake g++ libx11-dev libdeflate-dev libsodium-dev python3

# What the tests, the sanitizer and fuzz builds, the benchmarks, the
# coverage, the layout check and the package need on top of that.
TEST_PACKAGES = clang libclang-rt-14-dev \
	libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev \
	xvfb xfonts-base x11-xserver-utils x11-apps \
	p7zip-full libarchive-tools makeself minisign time mandoc dpkg-dev \
	clang-format-19 gcovr lintian

PACKAGES = $(DEMO_PACKAGES) $(TEST_PACKAGES)

# The shipped code that `make coverage` reports on.
COVERAGE_DIRS = launcher staging archive patch progress unzip tools

.PHONY: all deps deps-demo build test test-plain test-asan fuzz fuzz-smoke bench bench-scale bench-output demo install \
	package reproducible clean check-format format coverage

all: build

deps:
	@sh scripts/deps.sh $(PACKAGES)

deps-demo:
	@sh scripts/deps.sh $(DEMO_PACKAGES)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

test: deps test-plain test-asan fuzz-smoke check-format

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -E 'Big\.'

$(FUZZ_BUILD)/.configured: CMakeLists.txt
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_WERROR=ON
	touch $@

# Each fuzz target runs for FUZZ_SECONDS from its seed corpus in fuzz/.
fuzz: deps $(FUZZ_BUILD)/.configured
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh scripts/fuzz.sh $(FUZZ_BUILD)/bin $(FUZZ_SECONDS)

fuzz-smoke: deps $(FUZZ_BUILD)/.configured
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh scripts/fuzz.sh $(FUZZ_BUILD)/bin 30

bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	sh scripts/bench.sh $(BENCH_BUILD)

# The scaling benchmark (bench/scale.sh; long: about an hour at the default
# sizes, so not part of `make bench`): the programs of the Release build in
# BENCH_BUILD, or of SCALE_BUILD as it is when that is set, on payloads of
# QV_SCALE_SIZES GiB and QV_SCALE_SMALL small files (see bench/README.md).
SCALE_BUILD ?=
bench-scale: deps
ifeq ($(SCALE_BUILD),)
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	sh bench/scale.sh $(BENCH_BUILD)
else
	sh bench/scale.sh $(SCALE_BUILD)
endif

# The output benchmark (bench/output.sh; a quarter of an hour at the
# default sizes, so not part of `make bench`): qvunzip of the Release build
# in BENCH_BUILD against bsdtar, extracting QV_OUTPUT_SIZES GiB (see
# bench/README.md).
bench-output: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target qvunzip
	sh bench/output.sh $(BENCH_BUILD)

check-format: deps
	sh scripts/check-format.sh

format: deps
	sh scripts/check-format.sh --fix

# Line coverage from the plain tests, in its own build directory: a summary
# per file on the terminal, the annotated sources in coverage/index.html.
coverage: deps
	cmake -S . -B $(COVERAGE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQV_COVERAGE=ON
	cmake --build $(COVERAGE_BUILD) -j $(JOBS)
	find $(COVERAGE_BUILD) -name '*.gcda' -delete
	cd $(COVERAGE_BUILD) && ctest --output-on-failure -j $(JOBS)
	mkdir -p $(COVERAGE_BUILD)/coverage
	gcovr -r . --object-directory $(COVERAGE_BUILD) \
	  $(foreach d,$(COVERAGE_DIRS),--filter '$(d)/') \
	  --html-details $(COVERAGE_BUILD)/coverage/index.html \
	  --txt - --print-summary

# The demo builds the programs alone (no tests), so it needs only
# DEMO_PACKAGES; the next `make build` or `make test` builds the tests again.
demo: deps-demo
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)
	sh scripts/demo.sh $(BUILD)

# qvpack and qvunzip into PREFIX/bin, the launcher program into
# PREFIX/libexec/qvsetup (all three stripped; the build tree's copies keep
# their symbols), the compressed manual pages into PREFIX/share/man/man1,
# the copyright file and changelog into PREFIX/share/doc/qvsetup, all below
# DESTDIR when it is set.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Two builds from fresh copies of the committed tree give the same launcher
# file (a few minutes; not part of `make test`).
reproducible: deps
	sh scripts/reproducible.sh $(JOBS)

# A Debian package (qvsetup_VERSION_ARCH.deb) in BUILD, clean under lintian
# (the release test Release.DebianPackageIsCleanUnderLintian checks it).
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(COVERAGE_BUILD)
