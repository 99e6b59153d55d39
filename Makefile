# Developer entry points. `make test` is what CI runs.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps test test-dev test-release test-tsan bench clean

deps:
	@bash scripts/install-deps.sh

# Golden float values must hold in both the Debug and the optimised build; the fuzz
# targets run a fixed number of inputs under the sanitizers.
test: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev
	ctest --preset dev
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	ctest --preset fuzz
	cmake --preset release >/dev/null
	cmake --build --preset release
	ctest --preset release

# The server tests (the async runtime's primitives above all) under ThreadSanitizer.
# Separate from `make test`: a third full configuration would slow CI down.
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 external_symbolizer_path=$$(command -v llvm-symbolizer)" \
	  build/tsan/tests/orrvik_server_tests

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release
	@for b in build/release/bench/bench_*; do echo "== $$b"; "$$b" || exit 1; done

clean:
	rm -rf build
