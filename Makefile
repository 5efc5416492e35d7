# The project's commands. `make run` and `make test` each install what is
# missing, build, and then run Tolvane or the whole test suite. Warnings are
# errors in every build made here (TOLVANE_WERROR), not in a packager's.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps build run test test-asan bench fuzz package clean

deps:
	./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run-station.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_BENCH=OFF -DTOLVANE_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench: build
	./scripts/run-benchmarks.sh $(BUILD)

# Builds the fuzz targets with clang's libFuzzer and runs each one for
# FUZZ_SECONDS on a copy of its seeds.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DTOLVANE_FUZZ=ON -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF -DTOLVANE_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	for dir in fuzz/*/; do name=$$(basename $$dir); \
	  for target in $(FUZZ_BUILD)/fuzz/$$name/fuzz_*; do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$name && cp -n $$dir/seeds/* $(FUZZ_BUILD)/corpus/$$name/ 2>/dev/null; \
	    dict=$$(ls $$dir/*.dict 2>/dev/null | head -1); \
	    $$target $(FUZZ_BUILD)/corpus/$$name $${dict:+-dict=$$dict} -max_total_time=$(FUZZ_SECONDS) || exit 1; \
	  done; \
	done

# The Debian packages into dist/, checked with lintian; the C example is
# then built from the unpacked libyarrowby-dev with pkg-config and with
# find_package. Not part of `make test`.
package: deps
	./scripts/build-packages.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-deb dist
