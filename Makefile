# Developer entry points. `make test` is what CI runs.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Precompiled test headers are only cacheable with these.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

JOBS ?= $(shell nproc)

.PHONY: deps test test-all test-release test-asan test-dev bench clean

deps:
	@bash scripts/install-deps.sh

# Two builds: the optimised GCC build runs every test (the golden float values hold
# there), and the sanitized clang Debug build runs them again together with each fuzz
# target for a fixed number of inputs.
test: deps test-release test-asan

# Adds the unsanitised GCC Debug build.
test-all: test test-dev

test-release test-asan test-dev: test-%:
	cmake --preset $* >/dev/null
	cmake --build --preset $* --parallel $(JOBS)
	ctest --preset $* --parallel $(JOBS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --parallel $(JOBS) --target benchmarks
	@for b in build/release/bench/bench_*; do echo "== $$b"; "$$b" || exit 1; done

clean:
	rm -rf build
