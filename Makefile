# Set-up, build and test in one step each; see the README.
#   make run    installs what is missing, builds, starts the voting shell
#   make test   installs what is missing, builds, runs every test

BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# Debian packages the build needs, with a file each one provides.
PACKAGES := \
	cmake:/usr/bin/cmake \
	pkg-config:/usr/bin/pkg-config \
	g++:/usr/bin/g++ \
	libsdl2-dev:/usr/include/SDL2/SDL.h \
	libpng-dev:/usr/include/png.h \
	libgif-dev:/usr/include/gif_lib.h \
	libavformat-dev:/usr/include/x86_64-linux-gnu/libavformat/avformat.h \
	libavcodec-dev:/usr/include/x86_64-linux-gnu/libavcodec/avcodec.h \
	libswscale-dev:/usr/include/x86_64-linux-gnu/libswscale/swscale.h \
	libavutil-dev:/usr/include/x86_64-linux-gnu/libavutil/avutil.h \
	ffmpeg:/usr/bin/ffprobe \
	ffmpeg:/usr/bin/ffmpeg \
	util-linux:/usr/bin/taskset \
	libgtest-dev:/usr/include/gtest/gtest.h \
	googletest:/usr/src/googletest \
	libbenchmark-dev:/usr/include/benchmark/benchmark.h \
	console-data:/usr/share/consolefonts/default8x16.psf.gz \
	tmux:/usr/bin/tmux \
	clang-format:/usr/bin/clang-format \
	xvfb:/usr/bin/Xvfb \
	xdotool:/usr/bin/xdotool \
	openbox:/usr/bin/openbox \
	wmctrl:/usr/bin/wmctrl \
	x11-utils:/usr/bin/xwininfo \
	libx11-dev:/usr/include/X11/Xlib.h \
	libcpp-httplib-dev:/usr/include/httplib.h \
	libcurl4-openssl-dev:/usr/include/x86_64-linux-gnu/curl/curl.h \
	nlohmann-json3-dev:/usr/include/nlohmann/json.hpp \
	libboost-dev:/usr/include/boost/beast.hpp \
	brotli:/usr/bin/brotli \
	libsqlite3-dev:/usr/include/sqlite3.h \
	libsodium-dev:/usr/include/sodium.h \
	libqrencode-dev:/usr/include/qrencode.h \
	libpqxx-dev:/usr/include/pqxx/pqxx \
	postgresql:/usr/lib/postgresql/15/bin/initdb \
	nginx:/usr/sbin/nginx \
	scdoc:/usr/bin/scdoc \
	desktop-file-utils:/usr/bin/desktop-file-validate \
	man-db:/usr/bin/man \
	jq:/usr/bin/jq

# The fuzz targets: clang and its libFuzzer runtime.
FUZZ_PACKAGES := \
	clang:/usr/bin/clang++ \
	libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a

# The browser build: Emscripten, and Chromium driven through Selenium for its tests.
WEB_PACKAGES := \
	emscripten:/usr/bin/emcc \
	chromium:/usr/bin/chromium \
	chromium-driver:/usr/bin/chromedriver \
	python3-selenium:/usr/lib/python3/dist-packages/selenium/__init__.py \
	nodejs:/usr/bin/node \
	npm:/usr/bin/npm

# The Debian packages (make package, make package-check): the tools that
# build them (their build dependencies come from debian/control) and check them.
DEB_PACKAGES := \
	dpkg-dev:/usr/bin/dpkg-buildpackage \
	debhelper:/usr/bin/dh \
	fakeroot:/usr/bin/fakeroot \
	devscripts:/usr/bin/mk-build-deps \
	equivs:/usr/bin/equivs-build \
	lintian:/usr/bin/lintian \
	systemd:/usr/bin/systemd-analyze \
	apt-file:/usr/bin/apt-file \
	mmdebstrap:/usr/bin/mmdebstrap \
	appstream:/usr/bin/appstreamcli \
	desktop-file-utils:/usr/bin/desktop-file-validate \
	jq:/usr/bin/jq

MISSING = $(foreach p,$(PACKAGES),$(if $(wildcard $(word 2,$(subst :, ,$(p)))),,$(word 1,$(subst :, ,$(p)))))

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := entry_list script command_line dos_path shared_block ballot_file box_request box_answer

# make test also runs each fuzz target over its corpus and 3 s more, so that
# they stay built and their seeds stay clean; make sanitize leaves that out.
FUZZ_CHECK ?= yes
# ... and builds the page and drives it in headless Chromium against the
# native programs (make sanitize leaves that out too).
WEB_CHECK ?= yes

WEB_BUILD ?= build-web
# Debian's Emscripten finds its JavaScript modules here; its build tools run
# under node, which must not be told about threads it no longer knows.
WEB_ENV := NODE_PATH=/usr/share/nodejs

.PHONY: all deps build run test format format-check install uninstall install-check bench gallery sanitize fuzz fuzz-build fuzz-check web web-check serve clean \
	install package package-check

all: build

deps:
	@missing="$(strip $(MISSING))"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then sudo=""; \
	  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then sudo="sudo"; \
	  else echo "Missing packages: $$missing"; \
	       echo "Install them with: sudo apt-get install -y --no-install-recommends $$missing"; exit 1; fi; \
	  echo "Installing $$missing"; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing \
	  || { $$sudo apt-get update && $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; }; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/bin/ballot ]; then cd pack && ../$(BUILD)/bin/ballot; else $(BUILD)/bin/stagger; fi

test: build format-check
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@if [ "$(FUZZ_CHECK)" = yes ]; then $(MAKE) --no-print-directory fuzz-check; fi
	@if [ "$(WEB_CHECK)" = yes ]; then $(MAKE) --no-print-directory web-check BUILD=$(BUILD); fi

# Every C++ file of the tree in the house style (.clang-format): make format
# puts them in it, make test checks.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || \
  find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
format-check: deps
	@clang-format --dry-run -Werror $(FORMAT_FILES) || \
	  { echo "make format puts these files in the house style" >&2; exit 1; }
format: deps
	clang-format -i $(FORMAT_FILES)

# The kernels' figures are medians of 5 runs, interleaved, since a shared
# machine's speed drifts; the window's CPU readings run once (5 s each).
BENCH_REPEAT = --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true

bench: build web
	for b in $(BUILD)/bench/*_bench; do \
	  case $$b in *window_bench|*ballotbox_bench|*capture_bench) $$b ;; *) $$b $(BENCH_REPEAT) ;; esac; done
	/usr/bin/python3 bench/web_bench.py --web $(WEB_BUILD) --bin $(BUILD)/bin

# The first 20 s of every program of the registry as video, in $(BUILD)/gallery/
# with an index.html that plays them (see "Capturing video" in the README).
# The names come from the build's programs.json, written when it is configured.
gallery: build
	sh tools/gallery.sh $(BUILD)/bin . $(BUILD)/gallery $$(jq -r '.programs[].name' $(BUILD)/programs.json)

# The test suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) test BUILD=build-sanitize FUZZ_CHECK=no WEB_CHECK=no \
	  CMAKE_FLAGS="-DSTARFIELD_SANITIZE=ON -DSTARFIELD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug"

# The fuzz targets with clang, the libraries instrumented too, so that
# libFuzzer sees their coverage.
fuzz-build:
	$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) $(FUZZ_PACKAGES)"
	CXX=clang++ CC=clang cmake -S . -B $(FUZZ_BUILD) -DSTARFIELD_FUZZ=ON -DSTARFIELD_SANITIZE=ON \
	  -DSTARFIELD_BENCHMARKS=OFF \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$(CURDIR)/fuzz/coverage_ignore.txt"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz-check: fuzz-build
	cd $(FUZZ_BUILD) && ctest --output-on-failure -L fuzz

# Each fuzz target for FUZZ_SECONDS, one after the other on one core, from a
# copy of its corpus in $(FUZZ_BUILD). Crash inputs land in $(FUZZ_BUILD)/fuzz.
fuzz: fuzz-build
	@failed=""; out=$(CURDIR)/$(FUZZ_BUILD)/fuzz; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $$out/corpus/$$t && cp -R fuzz/corpus/$$t/. $$out/corpus/$$t/; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s (log: $$out/$$t.log)"; \
	  $$out/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=$$out/ $$out/corpus/$$t > $$out/$$t.log 2>&1 \
	  || { failed="$$failed $$t"; grep -E "invariant broken|SUMMARY|Test unit written" $$out/$$t.log; }; \
	  runs=$$(sed -n 's/^stat::number_of_executed_units: *//p' $$out/$$t.log); \
	  speed=$$(sed -n 's/^stat::average_exec_per_sec: *//p' $$out/$$t.log); \
	  echo "$$t: $${runs:-?} executions, $${speed:-?} a second"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzzing found a problem in:$$failed"; exit 1; fi

# The whole pack as one page: $(WEB_BUILD)/index.html, starfield.js and .wasm.
web:
	$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) $(WEB_PACKAGES)"
	$(WEB_ENV) emcmake cmake -S . -B $(WEB_BUILD) -DSTARFIELD_WEB=ON -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/node;--no-experimental-fetch"
	$(WEB_ENV) cmake --build $(WEB_BUILD) -j $(JOBS)

# The page in headless Chromium: every program's dumps against the native
# build's, the shell driven by real events, a reload keeping the ballot;
# axe-core from npm (tests/web/package-lock.json) checks it in the page;
# then the organisers' live view of four boxes on one store.
web-check: web
	cd tests/web && npm ci --no-audit --no-fund --ignore-scripts
	/usr/bin/python3 tests/web/web_test.py --web $(WEB_BUILD) --bin $(BUILD)/bin
	/usr/bin/python3 tests/web/organiser_test.py --bin $(BUILD)/bin

# The page served by a ballot box on this machine, with the bundled list and
# a store under the build folder; prints a few voting links, each with a new key.
SERVE_DIR = $(BUILD)/serve
SERVE_PORT ?= 8080
serve: build web
	@mkdir -p $(SERVE_DIR)
	@cd $(SERVE_DIR) && if [ ! -s token ]; then (umask 077; head -c 24 /dev/urandom | base64 > token); fi
	@echo "Vote at one of these links, a key each:"
	@cd $(SERVE_DIR) && ../bin/ballotbox keys --count 4 --link http://127.0.0.1:$(SERVE_PORT)/ \
	  --sheet vote-keys-$$(date +%Y%m%d-%H%M%S).html | sed 's|.*|  http://127.0.0.1:$(SERVE_PORT)/#key=&|'
	@echo "The organisers' token is in $(SERVE_DIR)/token; the store is $(SERVE_DIR)/box.sqlite."
	cd $(SERVE_DIR) && ../bin/ballotbox serve --list $(CURDIR)/pack/nxv.dat --web $(CURDIR)/$(WEB_BUILD) \
	  --listen 127.0.0.1:$(SERVE_PORT) --token-file token

# make install: the programs, the pack, the page, manual pages and menu
# entries under PREFIX (in DESTDIR when given), built in $(INSTALL_BUILD) with
# the hardening flags Debian's packages have and installed stripped;
# INSTALL_WEB=no leaves the page out, and with it Emscripten. make uninstall
# takes away what it installed.
PREFIX ?= /usr/local
INSTALL_WEB ?= yes
INSTALL_BUILD ?= build-install
WEB_BUILD_ONLY := WEB_PACKAGES=emscripten:/usr/bin/emcc
install: deps
	@$(MAKE) --no-print-directory deps PACKAGES="dpkg-dev:/usr/bin/dpkg-buildflags"
	@if [ "$(INSTALL_WEB)" = yes ]; then $(MAKE) --no-print-directory web $(WEB_BUILD_ONLY); fi
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DSTARFIELD_BENCHMARKS=OFF -DSTARFIELD_FUZZ=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
	  -DSTARFIELD_WEB_DIR=$(if $(filter yes,$(INSTALL_WEB)),$(CURDIR)/$(WEB_BUILD))
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target install_parts
	DESTDIR=$(DESTDIR) cmake --install $(INSTALL_BUILD) --strip

# The manifest names every file as installed, under PREFIX; of the
# folders only the pack's own go, once empty.
uninstall:
	@[ -f $(INSTALL_BUILD)/install_manifest.txt ] || \
	  { echo "make uninstall: $(INSTALL_BUILD) installed nothing; run make install first" >&2; exit 1; }
	@while read -r f || [ -n "$$f" ]; do rm -f "$(DESTDIR)$$f"; done <$(INSTALL_BUILD)/install_manifest.txt
	@awk '{ d = $$0; sub("/[^/]*$$", "", d); while (d ~ /(starfield|ballotbox)[^\/]*(\/|$$)/) { print d; sub("/[^/]*$$", "", d) } }' \
	  $(INSTALL_BUILD)/install_manifest.txt | sort -ru | while read -r d; do rmdir "$(DESTDIR)$$d" 2>/dev/null || true; done
	@echo "removed $$(wc -l <$(INSTALL_BUILD)/install_manifest.txt) files"

# make package: the source package and the three binary packages from it
# (starfield-pack, ballotbox, starfield-pack-web), in $(PKG_BUILD)/, built by
# dpkg-buildpackage from a copy of the tree in $(PKG_BUILD)/source; only the
# build dependencies debian/control names are installed for it.
PKG_BUILD ?= build-pkg
package:
	@$(MAKE) --no-print-directory deps PACKAGES="$(DEB_PACKAGES)"
	rm -rf $(PKG_BUILD)/source $(PKG_BUILD)/starfield-pack* $(PKG_BUILD)/ballotbox* && mkdir -p $(PKG_BUILD)/source
	tar -c --exclude-vcs --anchored --exclude=./build --exclude='./build-*' --exclude=./$(PKG_BUILD) \
	  --exclude=./tests/web/node_modules -f - . | tar -x -C $(PKG_BUILD)/source
	@if [ "$$(id -u)" = 0 ]; then sudo=""; \
	elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then sudo="sudo"; \
	else echo "make package installs the build dependencies: run it as root or with sudo" >&2; exit 1; fi; \
	cd $(PKG_BUILD) && $$sudo env DEBIAN_FRONTEND=noninteractive mk-build-deps --install --remove \
	  --tool 'apt-get -y --no-install-recommends' source/debian/control >mk-build-deps.log 2>&1 || \
	  { tail -20 mk-build-deps.log; exit 1; }; \
	rm -f starfield-pack-build-deps_*
	cd $(PKG_BUILD)/source && DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS)" dpkg-buildpackage -us -uc
	@ls -l $(PKG_BUILD)/*.dsc $(PKG_BUILD)/*.deb

# The packages as Debian builds them and as an organiser meets them (as
# root): built again from the source package in a clean bookworm chroot,
# linted, installed with apt into another, run, removed and purged
# (tests/package_test.sh); make install and uninstall too.
package-check: package install-check $(BUILD)/CMakeCache.txt
	JOBS=$(JOBS) sh tests/package_test.sh $(PKG_BUILD) $(BUILD)/programs.json

# make install and make uninstall as a user runs them, into a scratch DESTDIR.
install-check: deps
	sh tests/make_install_test.sh

clean:
	rm -rf build build-sanitize $(PKG_BUILD) $(FUZZ_BUILD) $(WEB_BUILD) $(INSTALL_BUILD)
