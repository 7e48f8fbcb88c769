# Set-up, build, tests and a local daemon on a fresh Debian 12 machine.
BUILD    ?= build
JOBS     ?= $(shell nproc)
PACKAGES := build-essential cmake ninja-build pkg-config ccache git \
            nlohmann-json3-dev libsqlite3-dev libspdlog-dev libfmt-dev \
            libcurl4-openssl-dev libssl-dev libicu-dev libre2-dev \
            libgtest-dev libgmock-dev libbenchmark-dev \
            openssl sqlite3 curl util-linux procps tzdata
# The Claude Code CLI that `make run` installs when no claude is found.
CLAUDE_PKG := @anthropic-ai/claude-code@2.1.328
TOOLS      := $(CURDIR)/.tools

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build test run clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

run: build
	@bin="$${KESTRUNE_CLAUDE_BIN:-$$(command -v claude || true)}"; \
	if [ -z "$$bin" ] && [ -x $(HOME)/.claude/local/claude ]; then bin=$(HOME)/.claude/local/claude; fi; \
	if [ -z "$$bin" ]; then \
	  bin=$(TOOLS)/node_modules/.bin/claude; \
	  command -v npm >/dev/null || { SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); $$SUDO apt-get install -y --no-install-recommends npm; }; \
	  [ -x "$$bin" ] || npm install --prefix $(TOOLS) --no-audit --no-fund $(CLAUDE_PKG); \
	fi; \
	echo "claude: $$bin"; \
	KESTRUNE_CLAUDE_BIN="$$bin" exec $(BUILD)/dudove/kestrune-dudove serve

clean:
	rm -rf $(BUILD)
