# The two commands of a fresh machine: `make run` and `make test`. Both install what is
# missing first (scripts/install-deps, Debian packages only).
.PHONY: deps build arm windows windows-package run test test-arm test-long soak bench asan package package-arm install-user docs clean

deps:
	scripts/install-deps

build: deps
	cmake --preset dev
	cmake --build --preset dev

# The Raspberry Pi programs, cross-built with Debian's cross compilers as `make build` builds
# this machine's (test hooks on, tests built, no desktop shell): build-arm64/valdry (64-bit
# Raspberry Pi OS, Pi 3/4/5) and build-armhf/valdry (32-bit, ARMv7 and later: Pi 2/3/4,
# Zero 2). `ctest --test-dir build-arm64` runs their tests under qemu-user (scripts/qemu-run).
arm: deps
	cmake --preset arm64
	cmake --build --preset arm64
	cmake --preset armhf
	cmake --build --preset armhf

# The Windows program (build-windows/valdry.exe) and its unit tests, cross-built with mingw-w64;
# `ctest --test-dir build-windows` runs the tests under wine64.
windows: deps
	cmake --preset windows
	cmake --build --preset windows

# The Windows installer for release, build-windows-release/package/valdry-<version>.msi: the
# release program (no test hooks) packed by scripts/make-msi with wixl. Per-user by default,
# ALLUSERS=1 installs it for the machine, NOSTART=1 does not start it (README, "Installing").
# Signed when VALDRY_SIGN_PKCS12 and VALDRY_SIGN_PASSWORD_FILE (VALDRY_SIGN_TIMESTAMP_URL
# optional) are set, in the environment or on make's command line: make hands both to the
# commands, and scripts/make-msi reads them as the target runs (README, "Signing a release").
windows-package: deps
	cmake --preset windows-release
	cmake --build --preset windows-release --target windows_package

# The agent against the local development cloud (scripts/devcloud).
run: build
	scripts/devcloud run

# What `make test` leaves out for time (it runs the arm64 program's tests): the armhf program's
# unit tests and black-box tests under qemu-arm, and the packages of `make package-arm`
# with their tests (lintian, fields, the extracted program run as its unit says).
test-arm: deps
	scripts/run-tests --arm

# Everything CI runs: warnings as errors, unit and black-box tests, fuzz smoke runs, the
# Windows program cross-built with its unit and black-box tests run under wine64, and the arm64
# program cross-built with its unit and black-box tests run under qemu-aarch64.
test: deps
	scripts/run-tests

# Long fuzz runs under ASan + UBSan (FUZZ_SECONDS each, default 600) from the seed corpora,
# with a line of coverage figures per target at the end; not part of `make test`.
test-long: deps
	scripts/run-tests --long-fuzz

# A job runs once through 100 broker restarts and 20 kills of the agent: 10,000 QoS 2 messages
# (about ten minutes); `make test` runs a short version. Prints the figures at the end.
soak: build
	VALDRY_SOAK_MESSAGES=10000 VALDRY_SOAK_RESTARTS=100 VALDRY_SOAK_KILLS=20 \
	  VALDRY_BUILD_DIR=$(CURDIR)/build /usr/bin/python3 -m pytest -q -s -p no:cacheprovider \
	  tests/e2e/test_soak.py

# Speed and memory measurements, printed as ratios against a reference run.
bench: deps
	scripts/run-benchmarks

# The unit tests under AddressSanitizer + UndefinedBehaviorSanitizer.
asan: deps
	cmake --preset asan
	cmake --build build-asan
	ctest --test-dir build-asan -L unit -j2 --output-on-failure

# The Debian packages (build-package/package/): valdry_<version>_<arch>.deb, the program in
# /usr/bin and the systemd user unit (no Qt), and valdry-desktop_<version>_<arch>.deb, the
# desktop shell's module, desktop and autostart entries, icon; updates reported only.
package: deps
	cmake --preset package
	cmake --build --preset package
	cd build-package && cpack

# The Raspberry Pi packages: build-package-arm64/package/valdry_<version>_arm64.deb with
# valdry-desktop_<version>_arm64.deb, and build-package-armhf/package/valdry_<version>_armhf.deb
# (headless only: the desktop of the Pi 3/4/5 is 64-bit Raspberry Pi OS, and the boards that need
# armhf have too little memory for the web view).
package-arm: deps
	scripts/install-deps --arm-packages
	cmake --preset package-arm64
	cmake --build --preset package-arm64
	cd build-package-arm64 && cpack
	cmake --preset package-armhf
	cmake --build --preset package-armhf
	cd build-package-armhf && cpack

# The agent for this user alone, under ~/.local, with self-update on; then
#   systemctl --user daemon-reload && systemctl --user enable --now valdry   (no display)
install-user: deps
	cmake -S . -B build-user -G Ninja -DCMAKE_BUILD_TYPE=Release -DVALDRY_TESTS=OFF \
	  -DVALDRY_SHELL_MODULE=OFF -DCMAKE_INSTALL_PREFIX="$(HOME)/.local"
	cmake --build build-user
	cmake --install build-user

# The architecture picture from its text source (needs Graphviz: apt-get install graphviz).
docs:
	dot -Tsvg docs/architecture.dot -o docs/architecture.svg

clean:
	rm -rf build build-windows build-windows-release build-asan build-release build-fuzz build-package build-user \
	  build-arm64 build-armhf build-package-arm64 build-package-armhf
