# Set-up, build, tests and a local daemon on a fresh Debian 12 machine.
# Four trees: the tests run under AddressSanitizer and UndefinedBehaviorSanitizer, `run` uses an
# optimised build, `tsan` runs the suite under ThreadSanitizer, `fuzz` runs the fuzz targets
# under libFuzzer (clang).
TEST_BUILD ?= build/asan
RUN_BUILD  ?= build/release
TSAN_BUILD ?= build/tsan
FUZZ_BUILD ?= build/fuzz
JOBS     ?= $(shell nproc)
TOOLS_DIR := $(CURDIR)/.tools
# What the programs need to be built and to run (`make run`)...
RUN_PACKAGES := build-essential cmake ninja-build pkg-config ccache git \
            nlohmann-json3-dev libsimdjson-dev libsqlite3-dev libspdlog-dev libfmt-dev \
            libcurl4-openssl-dev libssl-dev libicu-dev libre2-dev \
            libpng-dev libjpeg62-turbo-dev libwebp-dev libboost-dev \
            libgtk-3-dev libwebkit2gtk-4.1-dev \
            openssl sqlite3 curl util-linux procps tzdata ffmpeg \
            bubblewrap socat python3 openssh-client
# ...and what only the tests use: their frameworks, display, browsers, servers and compilers.
TEST_PACKAGES := libgtest-dev libgmock-dev xvfb xauth dbus-daemon libxtst-dev \
            python3-websockets nginx openssh-server iproute2 \
            chromium-headless-shell webkit2gtk-driver \
            clang-19 libclang-rt-19-dev
# The full Chromium: the headless shell loads no extension, and the extension's tests need one.
TEST_PACKAGES += chromium
# The node the pinned CLIs declare (claude: node >= 22; Debian 12's own is older), from the npm
# registry's `node` package, which ships the binary. It comes first on PATH for every command
# below: the CLIs' installs, the page's toolchain, the tests and `make run`.
NODE_PKG := node@22.24.0
NODE_DIR := $(TOOLS_DIR)/node
NODE_BIN := $(NODE_DIR)/node_modules/.bin
export PATH := $(NODE_BIN):$(PATH)
# The pinned Claude Code CLI: the tests drive it against their own model server, and `make run`
# uses it when no other claude is found.
CLAUDE_PKG := @anthropic-ai/claude-code@2.1.328
TOOLS      := $(TOOLS_DIR)
CLAUDE_BIN := $(TOOLS)/node_modules/.bin/claude
# The pinned Codex CLI: the Codex engine's tests run its app-server offline against their own
# Responses-API server.
CODEX_PKG  := @openai/codex@0.169.0
CODEX_BIN  := $(TOOLS)/node_modules/.bin/codex
# The Chrome DevTools MCP server a chat is given when the home folder has no wrapper of its own:
# installed once, at this version, where the app looks for it (its data root); a chat never
# fetches it.
DEVTOOLS_PKG := chrome-devtools-mcp@1.11.0
DEVTOOLS_DIR := $(HOME)/.kestrune/tools
DEVTOOLS_BIN := $(DEVTOOLS_DIR)/node_modules/.bin/chrome-devtools-mcp
# Node packages pinned by their lockfiles: the window page's toolchain (its bundler, its tests and
# their WebDriver client), the MCP SDK client the tests drive our tool server with, and the
# reference MCP server the cold-start benchmark compares with. Installed again whenever the
# lockfile is newer than what npm last installed.
RUN_NODE_LOCKED := web/app
TEST_NODE_LOCKED := tests/mcp_sdk bench/node

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
, := ,

.PHONY: all deps deps-run build bench-smallest test tsan fuzz run clean

all: build

# $(call apt,packages): installs those not installed yet.
apt = missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi
# $(call npm_ci,folders): npm ci where the lockfile is newer than what npm last installed.
npm_ci = for d in $(1); do \
	  [ -f $$d/node_modules/.package-lock.json ] && [ ! $$d/package-lock.json -nt $$d/node_modules/.package-lock.json ] || \
	  npm ci --prefix $$d --no-audit --no-fund || exit 1; \
	done

# What `run` needs: the programs' packages, the pinned claude, the page's toolchain and the
# pinned DevTools server.
deps-run:
	@$(call apt,$(RUN_PACKAGES))
	@command -v npm >/dev/null || { SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); $$SUDO apt-get install -y --no-install-recommends npm; }
	@[ "$$($(NODE_BIN)/node --version 2>/dev/null)" = v$(lastword $(subst @, ,$(NODE_PKG))) ] || \
	  npm install --prefix $(NODE_DIR) --no-audit --no-fund $(NODE_PKG)
	@[ "$$(node --version)" = v$(lastword $(subst @, ,$(NODE_PKG))) ] || { echo "node on PATH is $$(node --version), not $(NODE_PKG)" >&2; exit 1; }
	@[ -x $(CLAUDE_BIN) ] && $(CLAUDE_BIN) --version 2>/dev/null | grep -q '^$(lastword $(subst @, ,$(CLAUDE_PKG))) ' || \
	  npm install --prefix $(TOOLS) --no-audit --no-fund $(CLAUDE_PKG)
	@[ -x $(DEVTOOLS_BIN) ] && grep -q '"version": "$(lastword $(subst @, ,$(DEVTOOLS_PKG)))"' \
	  $(DEVTOOLS_DIR)/node_modules/chrome-devtools-mcp/package.json 2>/dev/null || \
	  npm install --prefix $(DEVTOOLS_DIR) --no-audit --no-fund $(DEVTOOLS_PKG)
	@$(call npm_ci,$(RUN_NODE_LOCKED))

# Everything: what `run` needs and the test lab.
deps: deps-run
	@$(call apt,$(TEST_PACKAGES))
	@[ -x $(CODEX_BIN) ] && $(CODEX_BIN) --version 2>/dev/null | grep -q ' $(lastword $(subst @, ,$(CODEX_PKG)))$$' || \
	  npm install --prefix $(TOOLS) --no-audit --no-fund $(CODEX_PKG)
	@$(call npm_ci,$(TEST_NODE_LOCKED))

# $(call tree,folder,cmake options): configure once, then build.
tree = { [ -f $(1)/build.ninja ] || cmake -S . -B $(1) -G Ninja $(2); } && cmake --build $(1) -j $(JOBS)

# Sanitized trees: -Og with line tables keeps reports readable and compiles the instrumented tree
# in two thirds of -O1's time; the headers every file includes are precompiled once per tree.
SAN_FLAGS := -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" -DKESTRUNE_BENCH=OFF -DKESTRUNE_PCH=ON

# Sanitizer reports fail the test that caused them. The app's start-up check of the engine
# programs never reaches the public npm registry from a test: it would update this machine's claude.
# TSan checks no memory access of the libraries not built for it (GLib, GTK, WebKit) in its
# interceptors, and still follows their locks: WebKit's copies of a window's messages, a race
# for every word of a few MB each, made a window's test take minutes.
SAN_ENV := KESTRUNE_NPM_REGISTRY=http://127.0.0.1:9 \
           ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
           TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$(CURDIR)/tests/tsan.supp

# A tree `run` made without its tests and benchmarks gets them back. No precompiled header: a
# file that misses an include fails here.
build: deps
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BENCH=ON -DKESTRUNE_TESTS=ON -DKESTRUNE_PCH=OFF && \
	  cmake --build $(RUN_BUILD) -j $(JOBS)

# Every benchmark of the release tree at its smallest size, after `build`: one that no longer runs
# (an error, a crash, a hang) fails, a goal missed at that size does not.
bench-smallest:
	bench/smallest.sh $(RUN_BUILD)

# A test that fails is run once more before the run fails, and a test that fails twice fails the
# run. One that passed only on its retry is a fault too: the run names them before its summary.
# The tests run as an ordinary user, as the owner runs the system: started as root, the tree is
# built and installed as root, then run by a user made for the suite (tests/as_owner.sh).
test: deps
	$(call tree,$(TEST_BUILD),$(SAN_FLAGS) -DKESTRUNE_SANITIZE=address$(,)undefined)
	$(SAN_ENV) tests/as_owner.sh $(TEST_BUILD) -j $(JOBS) --output-on-failure --timeout 300 --repeat until-pass:2

tsan: deps
	$(call tree,$(TSAN_BUILD),$(SAN_FLAGS) -DKESTRUNE_SANITIZE=thread)
	$(SAN_ENV) tests/as_owner.sh $(TSAN_BUILD) -j $(JOBS) --output-on-failure --timeout 600

# Every fuzz target under libFuzzer with ASan and UBSan, FUZZ_TIME seconds each, FUZZ_JOBS at once:
#   make fuzz FUZZ_TIME=600 FUZZ_JOBS=6 [FUZZ_TARGETS="http mcp"]
# Logs, grown corpora and crashing inputs stay in $(FUZZ_BUILD)/fuzz-work/<target>/.
FUZZ_CXX     ?= clang++-19
FUZZ_TIME    ?= 60
FUZZ_JOBS    ?= 4
FUZZ_TARGETS ?=
fuzz: deps
	{ [ -f $(FUZZ_BUILD)/build.ninja ] || cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKESTRUNE_FUZZ=ON -DKESTRUNE_BENCH=OFF; } && \
	  cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# The programs `run` starts, and only those: a window and its daemon need none of the tests.
RUN_TARGETS := kestrune-dudove kestrune-agent kestrune-mcp

# The daemon's own search for claude: PATH, then ~/.local/bin, ~/.claude/local, /opt/homebrew/bin
# and /usr/local/bin (a regular file is enough), else the pinned CLI `deps-run` installed. The
# window and the daemon both get the one found as KESTRUNE_CLAUDE_BIN, so they run the same claude.
# With a display, the window opens beside the daemon and closing it stops both; without one, the
# daemon is served as before.
run: deps-run
	{ [ -f $(RUN_BUILD)/build.ninja ] || cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BENCH=OFF -DKESTRUNE_TESTS=OFF; } && \
	  cmake --build $(RUN_BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@found=$${KESTRUNE_CLAUDE_BIN:-}; \
	if [ -z "$$found" ]; then \
	  IFS=:; for d in $$PATH; do [ -f "$${d:-.}/claude" ] && { found="$${d:-.}/claude"; break; }; done; unset IFS; \
	fi; \
	if [ -z "$$found" ]; then \
	  for f in "$(HOME)/.local/bin/claude" "$(HOME)/.claude/local/claude" /opt/homebrew/bin/claude /usr/local/bin/claude; do \
	    [ -f "$$f" ] && { found=$$f; break; }; \
	  done; \
	fi; \
	[ -n "$$found" ] || found=$(CLAUDE_BIN); \
	export KESTRUNE_CLAUDE_BIN="$$found"; \
	echo "claude: $$found"; \
	if [ -z "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then exec $(RUN_BUILD)/dudove/kestrune-dudove serve; fi; \
	$(RUN_BUILD)/dudove/kestrune-dudove serve & daemon=$$!; \
	trap 'kill $$daemon 2>/dev/null; wait $$daemon' EXIT INT TERM; \
	$(RUN_BUILD)/app/kestrune-agent

clean:
	rm -rf build
