# A thin front for CMake. `make run` installs what building the server needs,
# builds the server alone and runs it; `make test` installs the rest, builds
# everything and runs the tests.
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

.PHONY: all deps deps-run build run test clean test-asan fuzz soak

all: build

deps:
	@sh scripts/install-deps.sh

deps-run:
	@sh scripts/install-deps.sh run

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLUMDRA_TESTS=ON -DLUMDRA_AGONES=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# A build folder made by `make test` is used as it is (tests and all); a new
# one is made without the tests and lumdra_agones, which need more packages.
CONFIGURE_RUN = [ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) \
	-DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLUMDRA_TESTS=OFF -DLUMDRA_AGONES=OFF $(CMAKE_FLAGS)

run: deps-run
	@$(CONFIGURE_RUN)
	cmake --build $(BUILD) -j $(JOBS) --target lumdra_server
	$(BUILD)/lumdra_server $(ARGS)

# The operators' test client, for a first game against `make run`'s server:
# make testclient && build/lumdra_testclient 127.0.0.1
.PHONY: testclient
testclient: deps-run
	@$(CONFIGURE_RUN)
	cmake --build $(BUILD) -j $(JOBS) --target lumdra_testclient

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

# The layout .clang-format describes: applied to every tracked source, or
# checked (CI fails on any file it would change).
.PHONY: format format-check
format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
format-check: deps
	sh scripts/check-format.sh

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

# The Debian package (CPack, folder build-package/), checked with lintian;
# the container image built from it with podman; and the proof that both
# work: the package installed with apt into a Debian system booted with
# systemd under podman (tests/package/run.sh).
PKG_BUILD = build-package
VERSION := $(shell grep -o 'lumdra_server VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)
DEB = $(PKG_BUILD)/lumdra-server_$(VERSION)_amd64.deb
AGONES_DEB = $(PKG_BUILD)/lumdra-agones_$(VERSION)_amd64.deb
# Debian's own compiler and linker flags for packages, every hardening on.
PKG_BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
IMAGE ?= lumdra-server:$(VERSION)
IMAGE_BASE ?= localhost/lumdra-base:bookworm-slim
export CONTAINERS_CONF ?= $(CURDIR)/packaging/containers.conf

.PHONY: deps-package package image test-package

deps-package:
	@sh scripts/install-deps.sh package

package: deps-package
	cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=Release -DLUMDRA_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_DOCDIR=share/doc/lumdra-server \
	  -DCMAKE_CXX_FLAGS="$$($(PKG_BUILDFLAGS) CPPFLAGS) $$($(PKG_BUILDFLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(PKG_BUILDFLAGS) LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	rm -f $(PKG_BUILD)/lumdra-server_*.deb $(PKG_BUILD)/lumdra-agones_*.deb
	cd $(PKG_BUILD) && cpack -G DEB
	lintian --fail-on error --info $(DEB) $(AGONES_DEB)
	@# The HTTP client is the adapter's alone.
	@if dpkg-deb -f $(DEB) Depends | grep -q curl; then echo "lumdra-server depends on curl" >&2; exit 1; fi

# IMAGE_BASE names the base image. When podman has no image of that name
# (no registry is reachable from these machines), a minimal Debian bookworm
# made with mmdebstrap is imported under it first: under localhost/, a name
# of its own, so it never stands in for a registry's image (set
# IMAGE_BASE=docker.io/library/debian:bookworm-slim to build on that one,
# pulled with podman pull first).
image: package
	podman image exists $(IMAGE_BASE) || sh packaging/import-base.sh $(IMAGE_BASE)
	rm -rf $(PKG_BUILD)/image && mkdir -p $(PKG_BUILD)/image
	cp $(DEB) $(PKG_BUILD)/image/lumdra-server.deb
	podman build --build-arg BASE=$(IMAGE_BASE) --target server -f packaging/Containerfile -t $(IMAGE) $(PKG_BUILD)/image

# The image with lumdra_agones as its entry point, for a Fleet on Agones
# (packaging/agones/); push it where the cluster pulls from.
AGONES_IMAGE ?= lumdra-agones:$(VERSION)

.PHONY: image-agones

image-agones: package
	podman image exists $(IMAGE_BASE) || sh packaging/import-base.sh $(IMAGE_BASE)
	rm -rf $(PKG_BUILD)/image && mkdir -p $(PKG_BUILD)/image
	cp $(DEB) $(PKG_BUILD)/image/lumdra-server.deb
	cp $(AGONES_DEB) $(PKG_BUILD)/image/lumdra-agones.deb
	podman build --build-arg BASE=$(IMAGE_BASE) --target agones -f packaging/Containerfile -t $(AGONES_IMAGE) $(PKG_BUILD)/image

# The agones image as the docker-archive a node without a registry imports
# (`ctr -n k8s.io images import`), under the name the manifests' image
# component gives (packaging/agones/image/kustomization.yaml), so the
# Fleet's IfNotPresent finds it there. Nothing is tagged in podman's store.
AGONES_ARCHIVE ?= $(PKG_BUILD)/lumdra-agones-image.tar
AGONES_NODE_IMAGE = $(shell sed -n 's/^ *newName: *//p' packaging/agones/image/kustomization.yaml):$(shell sed -n 's/^ *newTag: *//p' packaging/agones/image/kustomization.yaml)

.PHONY: image-agones-archive

image-agones-archive: image-agones
	rm -f $(AGONES_ARCHIVE)
	skopeo copy --quiet containers-storage:$$(podman image inspect -f '{{.Id}}' $(AGONES_IMAGE)) \
	  docker-archive:$(AGONES_ARCHIVE):$(AGONES_NODE_IMAGE)
	@echo "image-agones-archive: $(AGONES_ARCHIVE) holds $(AGONES_NODE_IMAGE); on the node: ctr -n k8s.io images import $(AGONES_ARCHIVE)"

test-package: package
	bash tests/package/run.sh $(DEB) $(PKG_BUILD)/lumdra_testclient

# The README's quick start on a fresh minimal Debian under podman: as root
# (its figures measured and checked), then the printed install line as
# another user (needs podman and root, like test-package).
.PHONY: test-quickstart
test-quickstart: deps-package
	bash tests/package/quickstart.sh

# The server side by side with the floor reflector (ratio_bench) and the
# games one host carries (capacity_bench), with their CSV files and the
# pictures gnuplot draws from them in BENCH_RESULTS. Pin them to cores with
# SERVER_CPUS and CLIENT_CPUS (e.g. 12 and 14), as taskset lists.
BENCH_RESULTS ?= $(BENCH_BUILD)/results
BENCH_PACKAGES = gnuplot-nox
SERVER_CPUS ?=
CLIENT_CPUS ?=
CAPACITY_GAMES ?= 1,8,32,128,512
PIN_FLAGS = $(if $(SERVER_CPUS),--server-cpus $(SERVER_CPUS)) $(if $(CLIENT_CPUS),--client-cpus $(CLIENT_CPUS))

.PHONY: bench-deps bench-ratio bench-capacity bench-startup bench-plots bench-smoke

bench-deps:
	@LUMDRA_EXTRA_PACKAGES="$(BENCH_PACKAGES)" sh scripts/install-deps.sh

bench-ratio: bench-deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target ratio_bench
	mkdir -p $(BENCH_RESULTS)
	$(BENCH_BUILD)/bench/ratio_bench $(PIN_FLAGS) --csv $(BENCH_RESULTS) | tee $(BENCH_RESULTS)/ratio.txt
	gnuplot -e "dir='$(BENCH_RESULTS)'" bench/plots.gnuplot

bench-capacity: bench-deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target capacity_bench
	mkdir -p $(BENCH_RESULTS)
	$(BENCH_BUILD)/bench/capacity_bench --games $(CAPACITY_GAMES) $(PIN_FLAGS) --csv $(BENCH_RESULTS) | tee $(BENCH_RESULTS)/capacity.txt
	gnuplot -e "dir='$(BENCH_RESULTS)'" bench/plots.gnuplot

# An idle server started and stopped, beside the floor started and stopped.
bench-startup:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target startup_bench
	$(BENCH_BUILD)/bench/startup_bench
	@echo "libraries the server loads (ldd): $$(ldd $(BENCH_BUILD)/lumdra_server | wc -l)"

# Each once, briefly, from the test build: they still start the server and
# the floor and play their games. No figure is checked.
bench-smoke: build
	$(BUILD)/bench/ratio_bench --rounds 300 --block 100 --players 2 --extra 0,8
	$(BUILD)/bench/ratio_bench --rounds 300 --block 100 --players 4 --extra 0 --floor-batched 0
	$(BUILD)/bench/capacity_bench --games 1,4 --seconds 1 --threads 2
	$(BUILD)/bench/startup_bench --starts 2
	$(BUILD)/bench/flood_bench --rounds 300 --floods none,garbage

# The tic round trip of a live game with and without each flood (Release).
FLOOD_ROUNDS ?= 20000
FLOOD_RATE ?= 100000
FLOOD_BURST ?= 256
FLOOD_THREADS ?= 1

.PHONY: bench-flood

bench-flood: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target flood_bench
	$(BENCH_BUILD)/bench/flood_bench --rounds $(FLOOD_ROUNDS) --rate $(FLOOD_RATE) \
		--burst $(FLOOD_BURST) --flooders $(FLOOD_THREADS)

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

# The hostile-network run (needs root): the server, honest clients, an
# attacker forging source addresses with a raw socket and a victim's
# addresses, each in a network namespace of its own: reflection from one
# address, fresh sources, a churned table and rotating IPv6 /64s held to the
# reply budget, a forged game's resends and misc held to its slots' credit,
# resends for a tic far ahead ignored, forged joins freed by the idle limit,
# garbage during a confirmation window, a stranger's extra slot, and a
# four-player game under a flood. HOSTILE_SECONDS per flood; CI runs a
# short form.
HOSTILE_SECONDS ?= 10
HOSTILE_TICS ?= 3000

.PHONY: soak-hostile

soak-hostile: build
	bash tests/soak_net/soak_hostile.sh --server $(BUILD)/lumdra_server \
		--client $(BUILD)/tests/soak_net_client --flood $(BUILD)/tests/hostile_flood \
		--seconds $(HOSTILE_SECONDS) --tics $(HOSTILE_TICS)

# lumdra_agones against the stand-in SDK server built from Agones' published
# REST API (tests/agones/agones/api), and the manifests in packaging/agones/
# against the Agones CRD schemas and its own rules, always; then the same
# cases against the real SDK server in local mode wherever AGONES_DIR holds
# one (sdk-server; the shared folder beside the checkout by default), and
# SKIPPED, saying so, where it does not.
AGONES_DIR ?= $(abspath ../shared/agones)
AGONES_API = tests/agones/agones

.PHONY: deps-agones test-agones

deps-agones:
	@sh scripts/install-deps.sh agones

test-agones: build deps-agones
	/usr/bin/python3 tests/agones/check_manifests.py --crds $(AGONES_API)/crds --manifests packaging/agones
	bash tests/agones/test_agones.sh --adapter $(BUILD)/lumdra_agones --testclient $(BUILD)/lumdra_testclient --api $(AGONES_API)/api
	@if [ ! -f "$(AGONES_DIR)/sdk-server" ]; then \
	  echo "test-agones: the real SDK server SKIPPED: none at $(AGONES_DIR)/sdk-server (docs/agones.md says where to get one; set AGONES_DIR)"; \
	  exit 0; fi; \
	bash tests/agones/test_agones.sh --adapter $(BUILD)/lumdra_agones --testclient $(BUILD)/lumdra_testclient --agones "$(AGONES_DIR)"

# What lumdra_agones costs in a game of 2, 3 and 4 players (bench/README.md).
.PHONY: bench-agones

bench-agones: build
	for n in 2 3 4; do \
	  /usr/bin/python3 bench/agones_cost.py --adapter $(BUILD)/lumdra_agones --testclient $(BUILD)/lumdra_testclient \
	    --players $$n --adapter-args "--health 2.5 --no-show 60 --lobby 300 --drain 900" || exit 1; done

# The "agones" image as a GameServer pod runs it: the SDK server (the
# stand-in, and the real one where AGONES_DIR holds it) in a second
# container sharing its network, a game played through the published port
# (Ready, Allocated, Shutdown, exit 0). Needs podman and root, like
# test-package.
.PHONY: test-agones-image

test-agones-image: package
	bash tests/agones/test_image.sh --server-deb $(DEB) --agones-deb $(AGONES_DEB) \
	  --testclient $(PKG_BUILD)/lumdra_testclient --api $(AGONES_API)/api
	@if [ ! -f "$(AGONES_DIR)/sdk-server" ]; then \
	  echo "test-agones-image: the real SDK server SKIPPED: none at $(AGONES_DIR)/sdk-server"; exit 0; fi; \
	bash tests/agones/test_image.sh --server-deb $(DEB) --agones-deb $(AGONES_DEB) \
	  --testclient $(PKG_BUILD)/lumdra_testclient --agones "$(AGONES_DIR)"
