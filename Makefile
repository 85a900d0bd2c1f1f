# Two entry points for a fresh Debian 12 machine (as root, or with sudo):
#   make run   install what is missing, build, start a server in ./run/
#   make test  install what is missing, build with sanitizers, run every test
JOBS ?= $(shell nproc)
PACKAGES := g++ cmake make pkg-config iproute2 util-linux libsqlite3-dev libmariadb-dev libcpp-httplib-dev \
            libcurl4-openssl-dev zlib1g-dev libsodium-dev libsimpleini-dev \
            libgtest-dev libgmock-dev libbenchmark-dev \
            libgtk-3-dev libayatana-appindicator3-dev
# Only the tests need these: mariadb-server gives the tests a private,
# throw-away database server of their own (the MySQL backend's tests);
# xvfb, xdotool, xclip and imagemagick run the desktop shell on a virtual
# display, click and type into its windows, read what they copy and save
# screenshots of them.
TEST_PACKAGES := mariadb-server xvfb xdotool xclip imagemagick
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps test-deps build run test test-asan test-tsan clean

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

test: test-deps test-asan test-tsan

test-asan:
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON >/dev/null
	cmake --build build-test -j $(JOBS)
	cd build-test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The threaded parts run once more under ThreadSanitizer.
test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVX_TSAN=ON -DVX_BENCH=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R 'Threaded|Concurrent'

clean:
	rm -rf build build-test build-tsan
