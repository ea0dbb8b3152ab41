# Thin wrappers over CMake. `make test` and `make demo` set up a fresh Debian 12 machine.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps deps-demo deps-release deps-bench build build-release build-asan build-tsan test test-fast test-asan test-tsan \
  demo fresh-check bench format clean

all: build

deps:
	./scripts/install-deps.sh test
deps-demo:
	./scripts/install-deps.sh demo
deps-release:
	./scripts/install-deps.sh release
deps-bench:
	./scripts/install-deps.sh bench

# The tests' build is optimised like the release preset (-O3 meets warnings that debug builds
# do not), so `make test` needs no separate release build; BUILD_TYPE=Debug for a debugger.
# BUILD_TEST_ONLY limits the test folders built (a regular expression; empty: all of them).
BUILD_TYPE ?= Release
BUILD_TEST_ONLY ?=
build: deps
	cmake -S . -B $(BUILD_DIR) -DZIRIDO_BUILD_TESTS=ON -DZIRIDO_BUILD_GUI=ON -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DZIRIDO_TEST_ONLY='$(BUILD_TEST_ONLY)' $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The release preset's programs and plug-ins.
build-release: deps-release
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release -j $(JOBS)

# The sanitizer builds are compiled by Clang: it compiles their unoptimised code in about 60%
# of GCC's processor time (the AddressSanitizer build: 394 processor-seconds against 673), and
# the program meets a second compiler's warnings. The optimised build and the release use GCC.
SANITIZER_COMPILER = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# A sanitizer build folder that another compiler configured starts afresh: on a change of
# compiler CMake empties the cache, and the sanitizer and the other settings given here with it.
SANITIZER_FOLDER_CHECK = if [ -f $(1)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$$' $(1)/CMakeCache.txt; \
  then echo "$(1) was configured by another compiler: configuring it afresh"; rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; fi

# AddressSanitizer and UndefinedBehaviorSanitizer on every folder of tests but the windows and
# the web page in Chromium: those run in the optimised build's pass, and what they drive of the
# program (its core, its HTTP server) is in the folders checked here.
NOT_SANITIZED_TESTS = gui|web|demo
build-asan: deps
	@$(call SANITIZER_FOLDER_CHECK,$(ASAN_DIR))
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DZIRIDO_SANITIZE=address,undefined $(SANITIZER_COMPILER) \
	  -DZIRIDO_BUILD_GUI=OFF -DZIRIDO_TEST_EXCEPT='^($(NOT_SANITIZED_TESTS))$$' $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)

# A test that fails is run once more (scripts/run-tests.sh): one unlucky scheduling on a loaded
# machine does not fail the whole run, but every test that needed it is listed at the end of
# make test, with the last lines of its first failure, to be mended.
# Twice as many tests as processors run at once: most of a test's time is spent waiting for a
# simulated router's replies and time-outs (at one test per processor the processors were
# busy about 10% of the run, 20% under AddressSanitizer), so this halves the time of each run.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CTEST_FLAGS ?= -j $(TEST_JOBS)
RUN_FAST = ./scripts/run-tests.sh $(BUILD_DIR) $(CTEST_FLAGS)
test-fast: build
	$(RUN_FAST)

# Test waits are short for the plain pass and scaled by ZIRIDO_TEST_PATIENCE where the
# sanitizers make every step slower, so that a fault fails fast without making these flaky.
RUN_ASAN = ZIRIDO_TEST_PATIENCE=3 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ./scripts/run-tests.sh $(ASAN_DIR) $(CTEST_FLAGS)
test-asan: build-asan
	$(RUN_ASAN)

# ThreadSanitizer on the tests of the pieces that are shared between threads: the platform
# layer, the core (with the plug-in host's deferred calls), the plug-in kit, the network
# drivers and the HTTP server.
build-tsan: deps
	@$(call SANITIZER_FOLDER_CHECK,$(TSAN_DIR))
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DZIRIDO_SANITIZE=thread $(SANITIZER_COMPILER) -DZIRIDO_BUILD_GUI=OFF \
	  -DZIRIDO_TEST_ONLY='^(platform|core|plugin-kit|drivers|server)$$' $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target platform_tests core_tests plugin_kit_tests drivers_tests server_tests

RUN_TSAN = ZIRIDO_TEST_PATIENCE=4 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan-suppressions.txt \
  ./scripts/run-tests.sh $(TSAN_DIR) $(CTEST_FLAGS)
test-tsan: build-tsan
	$(RUN_TSAN)

# The three passes, with the sanitizer builds compiled beside the test runs at the lowest
# priority (scripts/test-all.sh): the runs mostly wait, so the builds cost little time.
# Every test runs once, in the strictest build that can run it: the optimised pass takes the
# folders that the sanitizer builds leave out (the windows, the web page in Chromium, the demo,
# and services for its desktop notifier, which needs Qt), and the AddressSanitizer pass all the
# others. A second optimised build of the other test programs and a second run of their tests
# were a third of make test's processor time, for the faults that the sanitizer pass finds
# too. The optimised programs still run end to end in the web page's and the demo's tests;
# `make test-fast` runs every folder in the optimised build.
OPTIMISED_PASS_TESTS = ^($(NOT_SANITIZED_TESTS)|services)$$
export RUN_FAST RUN_ASAN RUN_TSAN
test: BUILD_TEST_ONLY = $(OPTIMISED_PASS_TESTS)
test: build
	./scripts/test-all.sh "$(MAKE)" $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)
	@./scripts/run-tests.sh --report $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)

# Only what the demo runs: the programs (the desktop one when there is a display), the
# plug-ins, the simulators and the web page's files. The demo is configured with the tests
# off, so that it needs only the demo's packages; it shares the build folder and the build
# type with make test, which turns the tests on again and reuses every object the demo built.
DEMO_DISPLAY = $(if $(DISPLAY)$(WAYLAND_DISPLAY),ON,OFF)
DEMO_TARGETS = demo_programs $(if $(filter ON,$(DEMO_DISPLAY)),tessaray-zirido)
demo: deps-demo
	cmake -S . -B $(BUILD_DIR) -DZIRIDO_BUILD_TESTS=OFF -DZIRIDO_BUILD_GUI=$(DEMO_DISPLAY) \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_TARGETS)
	./scripts/demo.sh $(BUILD_DIR)

# The README's two commands on a fresh Debian 12 root (root only): make demo until its page
# answers; FRESH_CHECK_FLAGS=--test runs make test there too.
FRESH_CHECK_FLAGS ?=
fresh-check:
	./scripts/fresh-machine-check.sh $(FRESH_CHECK_FLAGS)

bench: deps-bench
	cmake -S . -B $(BUILD_DIR)-bench -DCMAKE_BUILD_TYPE=Release -DZIRIDO_BUILD_BENCH=ON -DZIRIDO_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-bench -j $(JOBS)

# libFuzzer: every parser of outside bytes, FUZZ_TIME seconds each, one after the other. Each
# target's committed seeds live in tests/<folder>/fuzz/corpus/<name>; what a run finds is kept
# in $(FUZZ_DIR)/corpus/<name>.
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_TARGETS = http_request:server:request put_body:server:body preset_body:server:preset \
  serial_replies:plugins:replies update_feed:services:feed storage_answer:contact-support:storage \
  desk_answer:contact-support:desk settings_file:platform:settings \
  videohub_blocks:protocols:videohub line_protocol:protocols:line kumo_answer:protocols:kumo swp08:protocols:swp08

fuzz: deps-bench
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DZIRIDO_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DZIRIDO_BUILD_FUZZ=ON \
	  -DZIRIDO_BUILD_GUI=OFF -DZIRIDO_UNITY=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(foreach t,$(FUZZ_TARGETS),fuzz_$(word 1,$(subst :, ,$(t))))
	set -e; for t in $(FUZZ_TARGETS); do \
	  name=$${t%%:*}; rest=$${t#*:}; folder=$${rest%%:*}; seeds=$${rest#*:}; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$seeds; \
	  $(FUZZ_DIR)/bin/fuzz_$$name -max_total_time=$(FUZZ_TIME) -max_len=20000 \
	    $(FUZZ_DIR)/corpus/$$seeds tests/$$folder/fuzz/corpus/$$seeds; \
	done

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(BUILD_DIR)-bench build-release
