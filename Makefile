# Two entry points for a fresh Debian 12 machine (as root, or with sudo):
#   make run   install what is missing, build, start a server in ./run/
#   make test  install what is missing, build with sanitizers, run every test
# and, to run it as a service:
#   make install  [PREFIX=/usr/local] [DESTDIR=...]
#   make deb      the Debian packages in build-deb/
# and, while working on the code:
#   make check T=<regex>  the sanitizer build of make test, running only the matching tests
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# libssl-dev: cpp-httplib's header pulls in OpenSSL for the web
# administration's HTTPS; openssl: the tests make a throw-away certificate.
# python3: tools/check_layers.py, which "make test" runs.
# libsystemd-dev: the readiness notices of the service unit (optional for the
# build itself); dpkg-dev: dpkg-shlibdeps and dpkg-buildflags for "make deb".
PACKAGES := g++ cmake make pkg-config python3 iproute2 util-linux libsqlite3-dev libmariadb-dev libcpp-httplib-dev \
            libssl-dev libcurl4-openssl-dev zlib1g-dev libsodium-dev libsimpleini-dev \
            libgtest-dev libgmock-dev libbenchmark-dev openssl libsystemd-dev dpkg-dev \
            libgtk-3-dev libayatana-appindicator3-dev
# Only the tests need these: mariadb-server gives the tests a private,
# throw-away database server of their own (the MySQL backend's tests);
# chromium is the real browser the web pages are tested in, driven from
# Node.js by playwright-core (tests/browser; it never downloads a browser);
# systemd brings systemd-analyze to verify the unit, lintian checks the
# package, logrotate rotates the log of an installed test server;
# xvfb, xdotool, xclip and imagemagick run the desktop shell on a virtual
# display, click and type into its windows, read what they copy and save
# screenshots of them.
# clang and libclang-rt-dev (libFuzzer and the sanitizer runtimes of
# Debian's default clang) build the fuzz targets of tests/fuzz.
FUZZ_PACKAGES := clang libclang-rt-dev
TEST_PACKAGES := mariadb-server chromium systemd lintian logrotate xvfb xdotool xclip imagemagick $(FUZZ_PACKAGES)
# Node.js and npm come from Debian, unless the machine has them already
# (another Node.js installation brings its own npm, which Debian's npm
# package would conflict with).
TEST_PACKAGES += $(if $(shell command -v node),,nodejs) $(if $(shell command -v npm),,npm)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps test-deps browser-deps build run install deb test check check-layers test-tsa test-asan test-tsan test-deb \
        bench bench-soak bench-idle bench-busy clean fuzz fuzz-build test-fuzz

# Installs only what is missing: nothing is updated when everything is there.
deps:
	@$(MAKE) --no-print-directory install-missing LIST="$(PACKAGES)"

# The tests start their own MariaDB server and never use a system one, so a
# MariaDB service that this step has just installed is stopped and kept from
# starting at boot (where the machine runs services at all).
test-deps: deps
	@newly=$$(dpkg-query -W -f='$${Status}\n' mariadb-server 2>/dev/null | grep -q '^install ok installed' || echo yes); \
	$(MAKE) --no-print-directory install-missing LIST="$(TEST_PACKAGES)"; \
	if [ -n "$$newly" ]; then \
	  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then \
	    $(SUDO) systemctl disable --now mariadb >/dev/null 2>&1 || true; \
	  elif command -v service >/dev/null 2>&1; then \
	    $(SUDO) service mariadb stop >/dev/null 2>&1 || true; \
	  fi; \
	fi

# playwright-core at the version pinned in tests/browser/package-lock.json;
# its install scripts are not run (they would fetch nothing we need).
browser-deps: test-deps
	cd tests/browser && npm ci --no-audit --no-fund --ignore-scripts

.PHONY: install-missing
install-missing:
	@missing=$$(for p in $(LIST); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=OFF -DVX_BENCH=OFF >/dev/null
	cmake --build build -j $(JOBS)

# ./run/ holds the executable with its scripts, pages and help files beside
# it, where the default paths look for them; server.ini, server.log and
# server.dbs are created there on the first start.
run: build
	mkdir -p run
	cp build/voxtrel-server run/
	rm -rf run/sqlite_sql run/mysql_sql run/httpdocs run/tcpquerydocs
	mkdir -p run/httpdocs run/tcpquerydocs
	cp -r sql/sqlite_sql run/sqlite_sql
	cp -r sql/mysql_sql run/mysql_sql
	cp -r httpdocs/. run/httpdocs/
	cp -r tcpquerydocs/. run/tcpquerydocs/
	cd run && exec ./voxtrel-server

# The layout is described in packaging/packaging.cmake. A repeated install
# keeps configuration files that exist already.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# Built apart from build/ with Debian's hardening flags; only the two server
# binaries are compiled for it. Two packages: voxtrel-server (the headless
# service) and voxtrel-server-desktop (the desktop front end).
deb: deps
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=OFF -DVX_BENCH=OFF \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
	  -DCMAKE_CXX_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) \
	                     $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)" >/dev/null
	cmake --build build-deb -j $(JOBS) --target voxtrel-server voxtrel-server-headless
	rm -f build-deb/voxtrel-server_*.deb build-deb/voxtrel-server-desktop_*.deb
	cd build-deb && cpack -G DEB

test: test-deps browser-deps check-layers test-tsa test-asan test-tsan test-deb test-fuzz

# No subsystem includes a header of a layer above it or beside it.
check-layers:
	python3 tools/check_layers.py

# The lock annotations (src/base/thread_annotations.h) checked by Clang's
# thread-safety analysis: every library source is compiled with
# -fsyntax-only in build-tsa/ (no objects, nothing linked), and a member
# used without its lock, a REQUIRES function called without it or a lock
# left held fails the build. The desktop shell, which takes none of these
# locks, is left out.
test-tsa: deps
	@$(MAKE) --no-print-directory install-missing LIST="clang"
	CC=clang CXX=clang++ cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DVX_THREAD_SAFETY=ON \
	  -DVX_TESTS=OFF -DVX_BENCH=OFF -DVX_WITH_DESKTOP=OFF >/dev/null
	cmake --build build-tsa -j $(JOBS) --target thread_safety

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer in
# build-test/ (the benchmarks, which no test runs, are left out).
ASAN_TREE := cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON -DVX_WERROR=ON -DVX_BENCH=OFF
ASAN_RUN := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-asan:
	$(ASAN_TREE) >/dev/null
	cmake --build build-test -j $(JOBS)
	cd build-test && $(ASAN_RUN)

# Only the tests whose names match T, a CTest regular expression over
# "Suite.Test" (e.g. make check T=PacketBuffer.Silence, or
# T='^VirtualServerTest\.'), in the same tree as test-asan; their fixtures
# (the MariaDB template) come along. No match is an error.
check:
	@[ -n "$(T)" ] || { echo "usage: make check T='<test name regex>'"; exit 2; }
	$(ASAN_TREE) >/dev/null
	cmake --build build-test -j $(JOBS)
	cd build-test && $(ASAN_RUN) --no-tests=error -R '$(T)'

# The threaded parts (the tests labelled "threaded", see tests/CMakeLists.txt)
# run once more under ThreadSanitizer; only the test sources that hold them
# are built, into executables of their own (target threaded_tests).
test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVX_TSAN=ON -DVX_WERROR=ON -DVX_BENCH=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS) --target threaded_tests
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threaded

# The package: its layout, control data and lintian; then installed, run,
# removed and purged in a throw-away overlay of this machine's root (skipped
# where namespaces or overlays are not allowed).
test-deb: test-deps deb
	deb=$$(ls build-deb/voxtrel-server_*_$$(dpkg --print-architecture).deb) && \
	desktop=$$(ls build-deb/voxtrel-server-desktop_*_$$(dpkg --print-architecture).deb) && \
	sh tests/packaging/check_deb.sh $$deb $$desktop && \
	{ sh tests/packaging/deb_lifecycle_test.sh $$deb $$desktop || [ $$? -eq 77 ]; }

# The fuzz targets of tests/fuzz, built by Clang with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/ (only they and the libraries
# they link). "make fuzz" runs each for FUZZ_SECONDS on a scratch copy of its
# seeds in build-fuzz/corpus/, so what it finds never lands in the
# repository; a crash leaves its input as build-fuzz/crash-<name>-* and
# fails the run. "make test" runs each for a few seconds so none can rot.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := transport_receive_fuzz connection_datagrams_fuzz command_handlers_fuzz login_request_fuzz \
                query_line_fuzz ini_file_fuzz command_line_fuzz

fuzz-build: deps
	@$(MAKE) --no-print-directory install-missing LIST="$(FUZZ_PACKAGES)"
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_FUZZ=ON \
	  -DVX_TESTS=OFF -DVX_BENCH=OFF -DVX_WITH_DESKTOP=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  rm -rf build-fuzz/corpus/$$t && mkdir -p build-fuzz/corpus/$$t && \
	  cp tests/fuzz/corpus/$$t/* build-fuzz/corpus/$$t/ && \
	  echo "== $$t: $(FUZZ_SECONDS) s" && \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  build-fuzz/tests/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/crash-$$t- build-fuzz/corpus/$$t \
	    >build-fuzz/$$t.log 2>&1 || { tail -60 build-fuzz/$$t.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units' build-fuzz/$$t.log | sed "s/^/$$t /"; \
	done

test-fuzz: test-deps
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=5

# Voice relay figures (not part of "make test"): a Release build of its own
# in build-bench/, the real server started afresh for each scenario in a
# temporary folder, one table at the end. BENCH_SECONDS is the voice time per
# scenario. Meaningful only on a quiet machine.
BENCH_SECONDS ?= 30
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=OFF -DVX_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target voxtrel-server voxtrel-loadgen voxtrel-client bench_transport_throughput
	python3 bench/run_bench.py --build-dir build-bench --seconds $(BENCH_SECONDS)

# The memory soak: voice, query and web churn at once, resident memory
# printed every minute (see bench/run_bench.py).
SOAK_MINUTES ?= 30
bench-soak: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=OFF -DVX_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target voxtrel-server voxtrel-loadgen voxtrel-client
	python3 bench/run_bench.py --build-dir build-bench --soak $(SOAK_MINUTES)

# Many idle virtual servers in one process (BENCH_SERVERS of them, added
# through the query): idle CPU, wake-ups per second, threads, memory per
# server, and the time of the additions, of a stop and of a restart.
BENCH_SERVERS ?= 1000
bench-idle: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=OFF -DVX_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target voxtrel-server
	python3 bench/run_bench.py --build-dir build-bench --scenario idle-servers --servers $(BENCH_SERVERS)

# The 1,000-player, 20-speaker load on one of BENCH_SERVERS servers (first
# alone, then beside the others idle), and on 4 servers in one process at
# once beside each one alone. 10,000 servers need the host's pid_max and
# max_map_count raised (docs/scaling.md).
bench-busy: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=OFF -DVX_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target voxtrel-server voxtrel-loadgen voxtrel-client
	python3 bench/run_bench.py --build-dir build-bench --scenario busy-among-idle --servers $(BENCH_SERVERS) \
	  --seconds $(BENCH_SECONDS)
	python3 bench/run_bench.py --build-dir build-bench --scenario busy-servers --busy 4 --seconds $(BENCH_SECONDS)

clean:
	rm -rf build build-test build-tsan build-tsa build-deb build-fuzz build-bench
