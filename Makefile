# The two commands of a fresh machine: `make run` and `make test`. Both install what is
# missing first (scripts/install-deps, Debian packages only).
.PHONY: deps build run test test-long bench asan clean

deps:
	scripts/install-deps

build: deps
	cmake --preset dev
	cmake --build --preset dev

# The agent against the local development cloud (scripts/devcloud).
run: build
	scripts/devcloud run

# Everything CI runs: warnings as errors, unit and black-box tests, fuzz smoke runs and the
# compile check of the Windows-only sources.
test: deps
	scripts/run-tests

# Long fuzz runs under ASan + UBSan (FUZZ_SECONDS each, default 600); not part of `make test`.
test-long: deps
	scripts/run-tests --long-fuzz

# Speed and memory measurements, printed as ratios against a reference run.
bench: deps
	scripts/run-benchmarks

# The unit tests under AddressSanitizer + UndefinedBehaviorSanitizer.
asan: deps
	cmake --preset asan
	cmake --build build-asan
	ctest --test-dir build-asan -L unit -j2 --output-on-failure

clean:
	rm -rf build build-asan build-release build-fuzz
