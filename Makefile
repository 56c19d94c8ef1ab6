# Entry points for people and CI; meson and ninja do the building.
#   make demo    the plug-in at work, end to end, on a private bus
#   make check   build and run every test
#   make lint, make clang-check, make cross-check, make sanitize-check,
#   make memcheck, make install-check, make arm64-install-check,
#   make repro-check, make sdk-check, make fresh-check, make boot-check,
#   make autopkgtest, make floor-check
#                the gates CI runs after make check (see docs/testing.md, "Gates")
#   make cross-check ARCH=armhf|riscv64|i386   the cross gate for another board
#   make ci-deps   every package the gates of .ci/run need, in one apt-get
#   make deb [ARCH=arm64|armhf]   the Debian packages, in build-deb/
#   make bench   the benchmark, its report in build-bench/benchmarks.md
#   make bench-update   the same, and its report into docs/benchmarks.md
#   make soak [SECONDS=N]   the storm suite with new seeds for N seconds
#   make         build build/ (configured on first use)
#   make clean   remove build/ and the gates' build folders, build-deb/ and
#                the packages in it included
#   make help    this list

BUILD ?= build
MESON_OPTIONS ?=
# meson test runs as many tests at once as the machine has cores, even where
# this process may use fewer (CI pinned to 2 of them): as many as it may use.
export MESON_TESTTHREADS ?= $(shell nproc)
ENSURE = build-aux/ensure-packages.sh

# What every test needs: dbus-system-bus-common has the system bus's own
# configuration, which the install test reads (Debian 11's dbus holds it);
# dpkg-dev has dpkg-architecture, which meson asks for Debian's multiarch
# libdir (without it, meson picks lib64, and the plug-in lands elsewhere);
# libsystemd-dev has sd-bus, for the tests' streamer on it.
PACKAGES = meson ninja-build pkg-config g++ binutils libglib2.0-dev libglib2.0-bin \
	libgtest-dev dbus-daemon dbus-system-bus-common libdbus-1-dev dpkg-dev libsystemd-dev

.PHONY: all deps check demo clean help

all: $(BUILD)/build.ninja
	meson compile -C $(BUILD)
	@echo "make: built $(BUILD)/; make help lists what else make does"

# The list at the top of this file.
help:
	@sed -n '/^#   /s/^#   //p; /^$$/q' $(firstword $(MAKEFILE_LIST))

deps:
	@$(ENSURE) $(PACKAGES)

# meson setup, also over a folder that an interrupted setup left.
SETUP = build-aux/setup.sh

$(BUILD)/build.ninja:
	@$(ENSURE) $(PACKAGES)
	$(SETUP) $(BUILD) $(MESON_OPTIONS)

# Under CI (CI=true) a skipped test fails the run: on a machine that has all
# PACKAGES, nothing is skipped. $(call NO_SKIPS,LOG) counts the skips of the
# run that wrote LOG, not those of another run's log in the same folder.
NO_SKIPS = $(if $(filter true,$(CI)),build-aux/test-summary.sh --no-skips $(1))

check: deps $(BUILD)/build.ninja
	meson test -C $(BUILD) --print-errorlogs
	$(call NO_SKIPS,$(BUILD)/meson-logs/testlog.json)

demo: deps $(BUILD)/build.ninja
	meson compile -C $(BUILD)
	tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# The gates. Each has a build folder of its own but memcheck, which runs the
# suite of $(BUILD) under valgrind. MESON_OPTIONS applies to cross-check,
# sanitize-check, memcheck and sdk-check; the package and other-release checks
# configure builds of their own.

# make cross-check [ARCH=arm64|armhf|riscv64|i386]: the build for ARCH, by
# dpkg's name (arm64 when no ARCH is given), with its cross file,
# cross/TRIPLET.ini, in CROSS_BUILD; its GNU triplet and the machine that
# readelf names in its objects' headers:
CROSS_TRIPLET_arm64 = aarch64-linux-gnu
CROSS_MACHINE_arm64 = AArch64
CROSS_TRIPLET_armhf = arm-linux-gnueabihf
CROSS_MACHINE_armhf = ARM
CROSS_TRIPLET_riscv64 = riscv64-linux-gnu
CROSS_MACHINE_riscv64 = RISC-V
CROSS_TRIPLET_i386 = i686-linux-gnu
CROSS_MACHINE_i386 = Intel 80386
CROSS_ARCHES = arm64 armhf riscv64 i386
CROSS_ARCH = $(if $(filter command line environment override,$(origin ARCH)),$(ARCH),arm64)
CROSS_BUILD_arm64 = build-aarch64
cross_build = $(or $(CROSS_BUILD_$(1)),build-$(1))
# A run in a root (below) has the root's release in its folder's name.
CROSS_BUILD ?= $(call cross_build,$(CROSS_ARCH))$(if $(CROSS_ROOT),-$(CROSS_ROOT))
# The gates that build for arm64 whatever ARCH says.
arm64-install-check repro-check: CROSS_ARCH = arm64
# What makes the TRIPLET-pkg-config wrapper. On Debian 11 it is pkg-config
# (through a dpkg hook, once the architecture is added), which conflicts with
# pkgconf:ARCH: there, make cross-check CROSS_PKG_CONFIG=pkg-config.
CROSS_PKG_CONFIG ?= pkgconf:$(CROSS_ARCH)
# An x86-64 machine runs i386 programs itself; the others run under qemu.
CROSS_NATIVE = i386
CROSS_PACKAGES = crossbuild-essential-$(CROSS_ARCH) $(CROSS_PKG_CONFIG) \
	$(if $(filter $(CROSS_NATIVE),$(CROSS_ARCH)),,qemu-user-static) \
	$(foreach p,libglib2.0-dev libgtest-dev libstdc++6 libdbus-1-dev libsystemd-dev,$(p):$(CROSS_ARCH))
# How many times slower the suite may run under emulation.
CROSS_SLOWDOWN = $(if $(filter $(CROSS_NATIVE),$(CROSS_ARCH)),1,5)
# Debian has riscv64 from Debian 13 on: its cross-check runs in a fresh
# Debian 13 root under CROSS_BUILD (build-aux/cross-check-root.sh), whose
# make installs what it needs there. CROSS_ROOT=SUITE runs any ARCH's in a
# root of SUITE (bullseye, the oldest base, with CROSS_PKG_CONFIG=pkg-config);
# CROSS_ROOT= (empty) runs riscv64's on the machine, where its release has it.
CROSS_ROOT_riscv64 = trixie
CROSS_ROOT ?= $(CROSS_ROOT_$(CROSS_ARCH))
# What make in the root is given besides ARCH and MESON_OPTIONS.
CROSS_ROOT_MAKE = $(if $(filter command line environment,$(origin CROSS_PKG_CONFIG)),CROSS_PKG_CONFIG=$(CROSS_PKG_CONFIG))

SANITIZE_BUILD ?= build-sanitize
# Any report fails the test that made it, with a stack. A leak's stack may
# skip the frame that called into GLib (built without frame pointers); for
# the full one add fast_unwind_on_malloc=0, which makes the suite much slower.
#
# intercept_tls_get_addr=0: GCC 12's runtime (Debian 12's libasan8) notes
# each thread's block of a loaded module's thread_local variables (the
# plug-in's) and guesses its range by a rule for glibc 2.19 to 2.24: a block
# that starts 16 bytes past a page boundary, as one of the sanitizer's heap
# chunks does now and then, is taken to follow a header, and the "header" it
# reads is the chunk's own, which yields a range from an allocation's stack
# id on. The leak check at exit then scans that range, and its tracer dies on
# the first word ("Tracer caught signal 11"). Any other block it notes with
# no size, as glibc allocates them with malloc since 2.25; the check reaches
# the blocks from each thread's own TLS, with or without the option.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:print_stacktrace=1:intercept_tls_get_addr=0 \
	UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

.PHONY: cross-deps cross-check sanitize-check memcheck clean-gates

cross-deps:
	@$(ENSURE) $(PACKAGES) $(CROSS_PACKAGES)

$(CROSS_BUILD)/build.ninja:
	@$(ENSURE) $(PACKAGES) $(CROSS_PACKAGES)
	$(SETUP) $(CROSS_BUILD) --cross-file cross/$(CROSS_TRIPLET_$(CROSS_ARCH)).ini \
		-Dexpected_machine="$(CROSS_MACHINE_$(CROSS_ARCH))" $(MESON_OPTIONS)

# The suite 'install' makes builds of its own from the source, with the
# build machine's compiler and meson's defaults: under a cross or sanitizer
# build they are make check's again, and those gates leave the suite out.
NO_NATIVE_SUITES = --no-suite install

# The build for ARCH, its artefact checked and its suite run under qemu
# (i386: natively), less NO_NATIVE_SUITES.
ifeq ($(CROSS_ROOT),)
cross-check: cross-arch cross-deps $(CROSS_BUILD)/build.ninja
	TEST_TIMEOUT_MULTIPLIER=$(CROSS_SLOWDOWN) meson test -C $(CROSS_BUILD) $(NO_NATIVE_SUITES) \
		--timeout-multiplier $(CROSS_SLOWDOWN) --print-errorlogs
	$(call NO_SKIPS,$(CROSS_BUILD)/meson-logs/testlog.json)
else
cross-check: cross-arch
	@$(ENSURE) debootstrap debian-archive-keyring
	build-aux/cross-check-root.sh $(CROSS_BUILD) $(CROSS_ROOT) ARCH=$(CROSS_ARCH) \
		MESON_OPTIONS="$(MESON_OPTIONS)" $(CROSS_ROOT_MAKE)
endif

.PHONY: cross-arch clean-cross
cross-arch:
	$(if $(CROSS_TRIPLET_$(CROSS_ARCH)),,$(error make cross-check: no cross file for ARCH=$(CROSS_ARCH); ARCH is one of $(CROSS_ARCHES)))

clean-gates: clean-cross
clean-cross:
	rm -rf $(foreach arch,$(CROSS_ARCHES),$(call cross_build,$(arch)) $(call cross_build,$(arch))-*)

$(SANITIZE_BUILD)/build.ninja:
	@$(ENSURE) $(PACKAGES)
	$(SETUP) $(SANITIZE_BUILD) -Db_sanitize=address,undefined -Db_lundef=false \
		$(MESON_OPTIONS)

# The suite built with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer, less NO_NATIVE_SUITES.
sanitize-check: deps $(SANITIZE_BUILD)/build.ninja
	$(SANITIZE_ENV) meson test -C $(SANITIZE_BUILD) $(NO_NATIVE_SUITES) --print-errorlogs
	$(call NO_SKIPS,$(SANITIZE_BUILD)/meson-logs/testlog.json)

# Every test executable under valgrind (the 'valgrind' setup in
# tests/meson.build); the shell checks load no plug-in.
MEMCHECK_PACKAGES = valgrind
memcheck: deps $(BUILD)/build.ninja
	@$(ENSURE) $(MEMCHECK_PACKAGES)
	meson test -C $(BUILD) --setup=valgrind --no-suite script --print-errorlogs
	$(call NO_SKIPS,$(BUILD)/meson-logs/testlog-valgrind.json)

clean: clean-gates
clean-gates:
	rm -rf $(CROSS_BUILD) $(SANITIZE_BUILD) $(BENCH_BUILD) $(DEB_OUT) $(INSTALL_BUILD) $(SDK_BUILD)

# make clang-check: make check built with Clang (CC=clang CXX=clang++) in
# $(CLANG_BUILD)/, with MESON_OPTIONS as make check has them.
CLANG_BUILD ?= build-clang

.PHONY: clang-check clean-clang
clang-check:
	@$(ENSURE) $(PACKAGES) clang
	$(MAKE) check BUILD=$(CLANG_BUILD) CC=clang CXX=clang++

clean-gates: clean-clang
clean-clang:
	rm -rf $(CLANG_BUILD)

# make lint: clang-tidy over src/ and tools/ with the checks of .clang-tidy and
# the compile database of a Clang setup in $(LINT_BUILD)/ (nothing is built),
# and shellcheck over every shell script (build-aux/lint.sh); any finding
# fails it.
LINT_BUILD ?= build-lint
LINT_PACKAGES = clang clang-tidy shellcheck

.PHONY: lint clean-lint
$(LINT_BUILD)/build.ninja:
	@$(ENSURE) $(PACKAGES) $(LINT_PACKAGES)
	CC=clang CXX=clang++ $(SETUP) $(LINT_BUILD) $(MESON_OPTIONS)

lint: $(LINT_BUILD)/build.ninja
	@$(ENSURE) $(PACKAGES) $(LINT_PACKAGES)
	build-aux/lint.sh $(LINT_BUILD)

clean-gates: clean-lint
clean-lint:
	rm -rf $(LINT_BUILD)

# make bench: the benchmark, built optimised in a folder of its own (assertions
# stay on), its runs each in a fresh process on a private bus, each phase shown
# as it goes; its report goes to $(BENCH_BUILD)/benchmarks.md. make
# bench-update runs it and also writes the report into the tracked
# docs/benchmarks.md.
BENCH_BUILD ?= build-bench
BENCH_RUN = $(BENCH_BUILD)/bench/rotation-bench \
	--plugin=$(BENCH_BUILD)/librotation-service-plugin-streamer.so \
	--streamer=$(BENCH_BUILD)/tools/streamer-stub \
	--bus-config=tests/system-bus.conf --output=$(BENCH_BUILD)/benchmarks.md

.PHONY: bench bench-update bench-build
bench: bench-build
	$(BENCH_RUN)

bench-update: bench-build
	$(BENCH_RUN) --output=docs/benchmarks.md

bench-build: deps $(BENCH_BUILD)/build.ninja
	meson compile -C $(BENCH_BUILD) rotation-bench rotation-service-plugin-streamer streamer-stub

$(BENCH_BUILD)/build.ninja:
	@$(ENSURE) $(PACKAGES)
	meson setup --buildtype=release $(BENCH_BUILD)

# make deb: the Debian packages for the build machine's architecture, or
# cross-built for ARCH (make deb ARCH=arm64, ARCH=armhf) with the packages
# that make cross-check ARCH=... installs, from the tracked files, left in
# $(DEB_OUT)/ and checked by lintian (any error or warning fails; as root,
# which lintian warns of, --allow-root: the packages are this tree's own).
DEB_OUT ?= build-deb
# build-essential is what dpkg-buildpackage checks for besides Build-Depends.
DEB_PACKAGES = dpkg-dev debhelper lintian build-essential
BUILD_ARCH := $(shell dpkg --print-architecture)
ARCH ?= $(BUILD_ARCH)

.PHONY: deb
deb:
	@$(ENSURE) $(PACKAGES) $(DEB_PACKAGES) $(if $(filter $(BUILD_ARCH),$(ARCH)),,$(CROSS_PACKAGES))
	build-aux/build-deb.sh $(DEB_OUT) $(ARCH)
	lintian --fail-on error,warning $(if $(filter 0,$(shell id -u)),--allow-root) $(DEB_OUT)/*_$(ARCH).deb

# $(call current_debs,ARCH): make deb ARCH=ARCH, unless the packages in
# $(DEB_OUT)/ are newer than every tracked file.
define current_debs
@deb=$$(ls $(DEB_OUT)/rotation-service-plugin-streamer-tools_*_$(1).deb 2>/dev/null); \
if [ -n "$$deb" ] && newer=$$(build-aux/newer-source.sh "$$deb") && [ -z "$$newer" ]; then \
	echo "$@: the packages in $(DEB_OUT)/ are newer than every file of the source"; \
else \
	$(MAKE) deb ARCH=$(1); \
fi
endef

# make install-check: the native packages installed with apt-get into fresh
# Debian 12 and 13 roots under $(INSTALL_BUILD)/ and checked on each root's
# own system bus (build-aux/install-check.sh); the Debian 13 packages are
# built, and make check run, in a Debian 13 root.
INSTALL_BUILD ?= build-install
# What the installed checks need besides the packages' build (named at once).
INSTALL_PACKAGES = $(PACKAGES) $(DEB_PACKAGES) debootstrap debian-archive-keyring python3

.PHONY: install-check arm64-install-check
install-check:
	@build-aux/can-make-roots.sh $@
	@$(ENSURE) $(INSTALL_PACKAGES)
	$(MAKE) deb ARCH=$(BUILD_ARCH)
	build-aux/install-check.sh $(INSTALL_BUILD) $(DEB_OUT)

# make arm64-install-check: the arm64 packages (make deb ARCH=arm64) installed
# with apt-get into a fresh Debian 12 arm64 root under $(INSTALL_BUILD)/ and
# checked there as by make install-check, on the root's own arm64
# dbus-daemon, every AArch64 program run through qemu-aarch64-static in a
# user namespace of the check's own (build-aux/arm64-install-check.sh).
arm64-install-check:
	@build-aux/can-make-roots.sh $@
	@$(ENSURE) $(INSTALL_PACKAGES) $(CROSS_PACKAGES)
	$(MAKE) deb ARCH=arm64
	build-aux/arm64-install-check.sh $(INSTALL_BUILD) $(DEB_OUT)

# make boot-check [ARCH=arm64]: the packages on a booted Debian 12 system
# under qemu, systemd as PID 1 (build-aux/boot-check.sh): an image made in
# $(BOOT_BUILD)/ from the base that make install-check keeps in
# $(INSTALL_BUILD)/base/, the packages of $(DEB_OUT)/ installed at first
# boot and checked as services. The packages are built first unless those
# in $(DEB_OUT)/ are newer than every file of the source (the tracked ones
# in a git work tree; build-aux/newer-source.sh).
BOOT_BUILD ?= build-boot
BOOT_PACKAGES = debootstrap debian-archive-keyring python3 e2fsprogs \
	$(if $(filter arm64,$(ARCH)),qemu-system-arm qemu-user-static,qemu-system-x86)

.PHONY: boot-check clean-boot
boot-check:
	@build-aux/can-make-roots.sh $@
	@$(ENSURE) $(PACKAGES) $(DEB_PACKAGES) $(BOOT_PACKAGES) \
		$(if $(filter $(BUILD_ARCH),$(ARCH)),,$(CROSS_PACKAGES))
	$(call current_debs,$(ARCH))
	build-aux/boot-check.sh $(BOOT_BUILD) $(DEB_OUT) $(INSTALL_BUILD) $(ARCH)

clean-gates: clean-boot
clean-boot:
	rm -rf $(BOOT_BUILD)

# make autopkgtest [BACKEND=qemu]: the packages' own test (debian/tests/control)
# run by autopkgtest, as Debian's CI runs it, against the source package and
# the native packages of $(DEB_OUT)/ (built first unless they are newer than
# every tracked file), under $(AUTOPKGTEST_BUILD)/ (build-aux/autopkgtest.sh):
# on the unshare backend, from a Debian 12 tarball kept there; or, by hand,
# BACKEND=qemu, on a Debian 12 image kept there, booted emulated, its system
# bus running. A test that does not PASS fails it.
AUTOPKGTEST_BUILD ?= build-autopkgtest
BACKEND ?= unshare
AUTOPKGTEST_PACKAGES = autopkgtest mmdebstrap uidmap python3 \
	$(if $(filter qemu,$(BACKEND)),debootstrap debian-archive-keyring)

.PHONY: autopkgtest clean-autopkgtest
autopkgtest:
	@$(ENSURE) $(PACKAGES) $(DEB_PACKAGES) $(AUTOPKGTEST_PACKAGES)
	$(call current_debs,$(BUILD_ARCH))
	build-aux/autopkgtest.sh $(AUTOPKGTEST_BUILD) $(DEB_OUT) $(BACKEND)

clean-gates: clean-autopkgtest
clean-autopkgtest:
	rm -rf $(AUTOPKGTEST_BUILD)

# make sdk-check: the build a device SDK makes, against an arm64 sysroot
# extracted from Debian 12's packages into $(SDK_BUILD)/ (kept), with
# cross/aarch64-sysroot.ini and PKG_CONFIG_SYSROOT_DIR, installed with
# DESTDIR and its staged tree checked; then that tree laid onto a fresh
# Debian 12 arm64 root under $(INSTALL_BUILD)/ (the arm64 base of make
# arm64-install-check) and checked there as the packages are
# (build-aux/sdk-check.sh).
SDK_BUILD ?= build-sdk
SDK_PACKAGES = $(PACKAGES) mmdebstrap crossbuild-essential-arm64 qemu-user-static \
	debootstrap debian-archive-keyring python3

.PHONY: sdk-check
sdk-check:
	@build-aux/can-make-roots.sh $@
	@$(ENSURE) $(SDK_PACKAGES)
	build-aux/sdk-check.sh $(SDK_BUILD) $(INSTALL_BUILD) $(MESON_OPTIONS)

# make repro-check: the packages of both architectures built a second time,
# from a checkout at another path, with another umask, time zone, locale and
# home, a later clock and nocheck, must be byte-identical to the first build;
# a difference is shown by diffoscope (build-aux/repro-check.sh), under
# $(REPRO_BUILD)/. REPRO_FIRST names a folder of packages that make deb built
# from this same tree (CI's DEB_OUT), to take as the first build for the
# architectures it holds; without it both builds are made here.
REPRO_BUILD ?= build-repro
REPRO_FIRST ?=
REPRO_PACKAGES = faketime diffoscope-minimal locales tzdata

.PHONY: repro-check clean-repro
repro-check:
	@$(ENSURE) $(PACKAGES) $(DEB_PACKAGES) $(CROSS_PACKAGES) $(REPRO_PACKAGES)
	build-aux/repro-check.sh $(REPRO_BUILD) $(REPRO_FIRST)

clean-gates: clean-repro
clean-repro:
	rm -rf $(REPRO_BUILD)

# make floor-check: the README's quick start, make check with warnings as
# errors, in a fresh Debian 11 minbase root under $(FLOOR_BUILD)/, the oldest
# base the build supports (build-aux/release-check.sh); skipped, with a line
# saying why, once Debian's archive no longer serves it.
FLOOR_BUILD ?= build-floor
# make fresh-check: the README's quick start as printed, on the README's own
# platform: a fresh Debian 12 minbase root under $(FRESH_BUILD)/, from the
# base that make install-check keeps in $(INSTALL_BUILD)/. A skipped test
# fails it.
FRESH_BUILD ?= build-fresh
RELEASE_CHECK_PACKAGES = debootstrap debian-archive-keyring python3

.PHONY: floor-check fresh-check clean-floor
floor-check:
	@build-aux/can-make-roots.sh $@
	@$(ENSURE) $(RELEASE_CHECK_PACKAGES)
	build-aux/release-check.sh $(FLOOR_BUILD) $(FLOOR_BUILD) bullseye -Dwerror=true

fresh-check:
	@build-aux/can-make-roots.sh $@
	@$(ENSURE) $(RELEASE_CHECK_PACKAGES)
	build-aux/release-check.sh $(FRESH_BUILD) $(INSTALL_BUILD) bookworm

clean-gates: clean-floor
clean-floor:
	rm -rf $(FLOOR_BUILD) $(FRESH_BUILD)

# make soak SECONDS=N: the storm's schedules with new seeds for N seconds
# (default 60), in one process against the plug-in of $(BUILD); ends with
# "N schedules, M events, 0 divergences" (build-aux/soak.sh).
SECONDS ?= 60

.PHONY: soak
soak: deps $(BUILD)/build.ninja
	meson compile -C $(BUILD) test-storm rotation-service-plugin-streamer streamer-stub
	build-aux/soak.sh $(BUILD) $(SECONDS)

# make ci-deps: every package that the gates of .ci/run install, in one
# apt-get (build-aux/ensure-packages.sh), so that none of them, run side by
# side there, waits for another's; the cross gates' for each architecture
# CI builds for, which are added to dpkg's with one update.
CI_CROSS_ARCHES = arm64 armhf

.PHONY: ci-deps
ci-deps:
	@$(ENSURE) $(sort $(PACKAGES) $(LINT_PACKAGES) $(MEMCHECK_PACKAGES) $(DEB_PACKAGES) \
		$(INSTALL_PACKAGES) $(BOOT_PACKAGES) $(AUTOPKGTEST_PACKAGES) $(SDK_PACKAGES) \
		$(REPRO_PACKAGES) $(RELEASE_CHECK_PACKAGES) \
		$(foreach CROSS_ARCH,$(CI_CROSS_ARCHES),$(CROSS_PACKAGES)))
