# A thin front for CMake. `make run` and `make test` install what is missing,
# build, then run the server or the tests.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=
CMAKE_FLAGS ?=

ifeq ($(CI),true)
CMAKE_FLAGS += -DLUMDRA_WERROR=ON
endif

# The sanitizer build (ASan + UBSan, preset "asan") and the clang fuzz
# build (preset "fuzz") live in their own folders.
ASAN_BUILD = build-asan
FUZZ_BUILD = build-fuzz
# Seconds each fuzz target runs for in `make fuzz`.
FUZZ_SECONDS ?= 300
# Tics the long soak game of `make soak` plays; LUMDRA_SOAK_SEED replays one.
SOAK_TICS ?= 100000

.PHONY: all deps build run test clean test-asan fuzz soak

all: build

deps:
	@sh scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/lumdra_server $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any finding fails its test.
test-asan: deps
	cmake --preset asan $(CMAKE_FLAGS)
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS, starting from the checked-in seeds.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# A long game through lossy proxies; prints its seed.
soak: build
	LUMDRA_SOAK_TICS=$(SOAK_TICS) $(BUILD)/tests/test_soak --gtest_filter='Soak.*'

clean:
	rm -rf $(BUILD)

# The benchmark programs, built in Release in their own folder and run at
# moderate sizes: the relay in process, then the server on a loopback port.
BENCH_BUILD = build-bench
BENCH_TICS ?= 200000
LOOPBACK_TICS ?= 20000

.PHONY: bench

bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target relay_bench loopback_bench
	$(BENCH_BUILD)/bench/relay_bench $(BENCH_TICS)
	$(BENCH_BUILD)/bench/loopback_bench $(LOOPBACK_TICS)

# The network soak (needs root): the server and four simulated clients in
# network namespaces of their own, the kernel dropping, duplicating and
# delaying datagrams, for SOAK_NET_TICS tics; then a client killed and a
# client moved to another address mid-game, with the idle limit. Prints its
# seed; SOAK_NET_SEED=<seed> replays one.
SOAK_NET_TICS ?= 1000000
SOAK_NET_SEED ?=

.PHONY: soak-net

soak-net: build
	bash tests/soak_net/soak_net.sh --server $(BUILD)/lumdra_server \
		--client $(BUILD)/tests/soak_net_client --tics $(SOAK_NET_TICS) \
		$(if $(SOAK_NET_SEED),--seed $(SOAK_NET_SEED))
