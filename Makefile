# Developer entry points. `make test` is what CI runs.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

JOBS ?= $(shell nproc)

.PHONY: phases-start deps layers test test-all test-release test-asan test-dev test-tsan bench run play clean

deps:
	@bash scripts/timed.sh deps bash scripts/install-deps.sh

# Every #include against the layers of cmake/layers.txt: an include that climbs fails here,
# before either build starts.
layers:
	@bash scripts/timed.sh layers python3 scripts/check_layers.py

# Two builds: the optimised GCC build runs every test (the golden float values hold
# there) and every benchmark file's benchmarks once for a moment, and the sanitized clang
# Debug build runs the tests again together with each fuzz target for a fixed number of
# inputs.
test: phases-start deps layers test-release test-asan
	@bash scripts/timed.sh --report

# Adds the unsanitised GCC Debug build.
test-all: test test-dev

test-release test-asan test-dev: test-%:
	@bash scripts/timed.sh "$* configure" cmake --preset $* >/dev/null
	@bash scripts/timed.sh "$* build" cmake --build --preset $* --parallel $(JOBS)
	@bash scripts/timed.sh "$* tests" ctest --preset $* --parallel $(JOBS)

# `make test` prints the time of each phase at its end (build/phase-times.txt).
phases-start:
	@bash scripts/timed.sh --start

# The server tests (the async runtime's primitives above all) under ThreadSanitizer.
# Separate from `make test`: a third full configuration would slow CI down.
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan --parallel $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 external_symbolizer_path=$$(command -v llvm-symbolizer)" \
	  ctest --preset tsan --parallel $(JOBS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --parallel $(JOBS) --target benchmarks
	@for b in build/release/bench/bench_*; do echo "== $$b"; "$$b" || exit 1; done

# Serves the world of examples/server.toml (under run/, git-ignored) on 127.0.0.1:47811;
# Ctrl-C stops it and saves the world.
run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --parallel $(JOBS) --target server
	@mkdir -p run
	exec build/release/server --config examples/server.toml

# Plays a local world with the example mods: the client starts its own engine on the world
# folder play/data/worlds/examples, with the settings of play/client.toml (both under
# play/, git-ignored). Closing the window saves the world.
play: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --parallel $(JOBS) --target client
	@mkdir -p play/data/worlds
	@printf 'menu = false\nserver = "embedded"\nmods_path = "%s"\nworld_path = "%s"\ndata_path = "%s"\n' \
	  "$(CURDIR)/examples/mods" "$(CURDIR)/play/data/worlds/examples" "$(CURDIR)/play/data" \
	  >play/client.toml
	cd play && exec ../build/release/client

clean:
	rm -rf build
