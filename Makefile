# The two commands of the README, plus the sanitizer run.
#   make run    set up, build (Release), start the server on its defaults
#   make test   set up, build the server and the tests (Release), run every test
#   make check  the layer-order check, the tests again under ASan+UBSan, and the
#               concurrency tests under TSan
# make build builds everything, the benchmarks too; build-asan and build-tsan
# build what check-asan and check-tsan run, without running it.

# Every build here checks the project state's lock order and carries the test
# hooks (VEXOR_LOCK_CHECKS and VEXOR_TEST_HOOKS, both ON by default); a build
# for a show machine passes -DVEXOR_LOCK_CHECKS=OFF -DVEXOR_TEST_HOOKS=OFF
# (see the README).

JOBS ?= $(shell nproc)
# Warnings fail the build when ON (CI sets it).
VEXOR_WERROR ?= OFF
CMAKE_GEN := -G Ninja -DVEXOR_WERROR=$(VEXOR_WERROR)
# Sanitizer builds: light optimisation and line tables only, which halves
# their compile time and keeps stack traces readable.
SANITIZER_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan

# Configures quietly, and shows what CMake said when it fails.
quiet = out=$$($(1) 2>&1) || { printf '%s\n' "$$out" >&2; exit 1; }

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp

.PHONY: setup configure build build-tests run test check check-layers build-asan check-asan build-tsan \
    check-tsan bench clean

setup:
	@scripts/setup

configure: setup
	@$(call quiet,cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release)

build: configure
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# The server, the test programs and their helpers: no benchmarks to wait for.
build-tests: configure
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target vexor_tests

# Only the server itself.
run: configure
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target vexor-server
	@scripts/run $(RELEASE_DIR)/server/vexor-server

test: build-tests
	@cd $(RELEASE_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

check: check-layers check-asan check-tsan

check-layers:
	@scripts/check-layers

build-asan: setup
	@$(call quiet,cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) $(SANITIZER_FLAGS) -DVEXOR_SANITIZE=address)
	@cmake --build $(ASAN_DIR) -j $(JOBS)

check-asan: build-asan
	@cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1800

build-tsan: setup
	@$(call quiet,cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) $(SANITIZER_FLAGS) -DVEXOR_SANITIZE=thread \
	    -DVEXOR_ONLY_CONCURRENCY_TESTS=ON)
	@cmake --build $(TSAN_DIR) -j $(JOBS)

check-tsan: build-tsan
	@cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L concurrency --timeout 1800

bench: build
	@for b in $(RELEASE_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
