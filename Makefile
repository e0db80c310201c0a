# Thin front for the two set-up commands of the README and the sanitizer and
# benchmark builds. Every build lives in its own folder under build*/.
JOBS ?= $(shell nproc)
# The plain suite spends most of its time waiting on shells, terminals and
# sockets: two tests per core keep the processors busy (123 s -> 87 s here).
# Under the sanitizers it is busy already, and runs one test per core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test asan tsan thread-check fuzz bench soak dist dist-check clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B build -G Ninja $(CMAKE_FLAGS) >/dev/null

# Everything: the executable, every test binary.
build: configure
	@cmake --build build -j $(JOBS)

# Only the executable, optimised, in a folder of its own: a newcomer's first
# command should not wait for the tests, and the daemon one lives with all day
# is not the development build.
run: deps
	@cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUDAVE_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-run -j $(JOBS) --target dudave
	./build-run/dudave serve

test: build
	cd build && ctest --output-on-failure -j $(TEST_JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer build of everything, then the suite.
asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDUDAVE_SANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer build of everything, then the suite but for the tests that
# run one thread only: the JSON and command-line units and the request
# decoder's (Msg.*, whose large messages take most of a minute under TSan).
TSAN_SKIP_LABELS := ^(json|cmd)$$
TSAN_SKIP_TESTS := ^Msg[.]
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDUDAVE_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) \
	  -LE '$(TSAN_SKIP_LABELS)' -E '$(TSAN_SKIP_TESTS)'

# clang's thread-safety analysis of the lock annotations (base/mutex.h,
# base/thread_annotations.h) over the sources and the tests, front end only
# (the analysis needs no code generated): configured in build-thread/ for its
# compile commands, nothing built or run. A finding is an error. First, the
# analysis must refuse every line marked FAULT in
# tests/threadcheck/unguarded.cpp, and only those: a check that sees nothing
# would pass anything.
THREAD_PROBE := tests/threadcheck/unguarded.cpp
thread-check:
	@scripts/install-deps --clang
	@want=$$(grep -n FAULT $(THREAD_PROBE) | cut -d: -f1 | tr '\n' ' '); \
	got=$$(clang++-19 -std=c++23 -iquote src -Wthread-safety -Werror=thread-safety -ferror-limit=0 -fsyntax-only \
	  $(THREAD_PROBE) 2>&1 | sed -n 's|^$(THREAD_PROBE):\([0-9]*\):.*error:.*thread-safety.*|\1|p' | sort -un | tr '\n' ' '); \
	[ "$$want" = "$$got" ] || { echo "thread-check: $(THREAD_PROBE): faults on lines $$want; refused: $$got"; exit 1; }
	@cmake -S . -B build-thread -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=None \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
	  -DCMAKE_CXX_FLAGS='-Wthread-safety -Werror=thread-safety' >/dev/null
	scripts/thread-check build-thread $(JOBS)

# libFuzzer targets (fuzz/) under ASan/UBSan, each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps --fuzz
	@cmake -S . -B build-fuzz -G Ninja -DDUDAVE_TESTS=OFF -DDUDAVE_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(JOBS)

bench:
	@scripts/install-deps --bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUDAVE_TESTS=OFF -DDUDAVE_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	python3 bench/run.py build-bench

# A shell's numbered stream checked across 1,000 reconnects at random points,
# with the daemon's memory, descriptors and threads compared before and after.
# Not part of `make test`: it runs for minutes.
SOAK_ROUNDS ?= 1000
soak: build
	python3 tests/soak/run.py build $(SOAK_ROUNDS)

# Release executables for the hosts the application ships to: static,
# optimised, stripped, one per architecture, in dist/.
DIST_ARCHS := amd64 arm64
DIST_TOOLCHAIN_amd64 :=
DIST_TOOLCHAIN_arm64 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake

dist:
	@scripts/install-deps --dist
	@mkdir -p dist
	@set -e; for a in $(DIST_ARCHS); do \
	  case $$a in amd64) tc='$(DIST_TOOLCHAIN_amd64)';; arm64) tc='$(DIST_TOOLCHAIN_arm64)';; esac; \
	  cmake -S . -B build-dist-$$a -G Ninja -C cmake/dist.cmake $$tc >/dev/null; \
	  cmake --build build-dist-$$a -j $(JOBS) --target dudave; \
	  cp build-dist-$$a/dudave dist/dudave-linux-$$a; \
	done
	@cd dist && for a in $(DIST_ARCHS); do \
	  printf '%s  %s bytes (%s KiB)\n' dudave-linux-$$a $$(stat -c %s dudave-linux-$$a) $$(( $$(stat -c %s dudave-linux-$$a) / 1024 )); \
	done

# Runs each release executable inside an empty root holding nothing from the
# build machine; the arm64 one under qemu.
dist-check: dist
	python3 scripts/dist-check dist

clean:
	rm -rf build build-run build-asan build-tsan build-thread build-fuzz build-bench build-dist-amd64 build-dist-arm64 dist
