# The set-up commands: `make run` and `make test`; `make install` and `make uninstall` for a user.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
# `make install` puts the bundle "Varnel OS" into PREFIX and the desktop entry and icon into the
# user's data folders.
PREFIX ?= $(HOME)/.local/opt
DATA_HOME ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)

.PHONY: run test deps build build-test bench clean install uninstall

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target keldrin keldrin-web

run: build
	@bash scripts/run $(BUILD)

build-test: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELDRIN_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

test: build-test
	@bash scripts/run-tests $(TEST_BUILD)

install: build
	@bash scripts/install install "$(BUILD)" "$(PREFIX)" "$(DATA_HOME)"

uninstall:
	@bash scripts/install uninstall "$(BUILD)" "$(PREFIX)" "$(DATA_HOME)"

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRIN_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench
