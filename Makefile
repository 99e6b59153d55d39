# Developer entry points. `make test` is what CI runs.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps test test-dev test-release bench clean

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

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release
	@for b in build/release/bench/bench_*; do echo "== $$b"; "$$b" || exit 1; done

clean:
	rm -rf build
