# The README's commands. Each installs what is missing, then builds.
BUILD      ?= build
ASAN_BUILD ?= build-asan
WIN_BUILD  ?= build-windows
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)

.PHONY: deps build build-asan build-windows build-fuzz test test-suites run bench fuzz format clean package package-windows

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DVELQUIN_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DVELQUIN_WERROR=ON -DVELQUIN_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# The Windows program and its tests, cross-built with mingw-w64; ctest runs
# them under Wine.
build-windows: deps
	@cmake -S . -B $(WIN_BUILD) -G Ninja -DVELQUIN_WERROR=ON \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(CMAKE_ARGS) >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)

# The whole suite: the normal build, then the same suites under ASan/UBSan,
# then the Windows tests under Wine (whose wineserver is stopped even when
# a test fails). The agent's default port is held meanwhile, as a user's own
# agent would hold it (scripts/hold-port), so no test may lean on it.
test: build build-asan build-windows build-fuzz
	@scripts/check-format
	@scripts/hold-port 47821 $(MAKE) --no-print-directory test-suites

test-suites:
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS); status=$$?; \
	  $(CURDIR)/scripts/wine-run --stop .; exit $$status

# The Debian packages velquin-backup and velquin-devserver, built by
# debhelper from debian/ and the CMake install rules, into dist/.
DEB_VERSION = $(shell dpkg-parsechangelog -SVersion)
DEB_ARCH    = $(shell dpkg --print-architecture)
package: deps
	@mkdir -p dist
	@dpkg-buildpackage -b -us -uc -j$(JOBS) \
	  --buildinfo-option=-u$(CURDIR)/dist --changes-option=-u$(CURDIR)/dist \
	  --buildinfo-file=dist/velquin-backup_$(DEB_VERSION)_$(DEB_ARCH).buildinfo \
	  --changes-file=dist/velquin-backup_$(DEB_VERSION)_$(DEB_ARCH).changes
	@ls dist/*.deb

# The Windows installer, Velquin-Backup-Setup-<version>.exe, made with
# Debian's makensis from packaging/windows/, into dist/.
package-windows: build-windows
	@mkdir -p dist
	@cp $(WIN_BUILD)/Velquin-Backup-Setup-*.exe dist/
	@ls dist/Velquin-Backup-Setup-*.exe

run: build
	@scripts/run

# The Windows figures compare build-windows' programs under Wine.
bench: build build-windows
	@scripts/install-deps --bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bench/run-all

# The libFuzzer targets, built with clang into build-fuzz and not run: the
# test command's check that none of them broke (their seeds are replayed by
# the normal suite).
build-fuzz: deps
	@fuzz/run --build-only

fuzz: deps
	@fuzz/run

format:
	@find agent devserver tools tests bench fuzz -name '*.cpp' -o -name '*.h' 2>/dev/null \
	  | xargs -r clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD) build-bench build-fuzz dist
