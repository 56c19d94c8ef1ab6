#!/usr/bin/env bash
# make install-check: the packages as a device gets them, in throwaway Debian
# roots under OUT/ (debootstrap, minbase):
#   - Debian 12: the packages of DEBS (make deb) installed with apt-get into
#     a fresh root, then tests/installed-system.sh there; then the same in
#     a fresh root whose system bus is dbus-broker in place of dbus-daemon;
#   - Debian 13: the packages built in a fresh root of their own, GCC's
#     warnings as errors (the project's make check, built with Clang,
#     warnings as errors, run there too), then installed into another fresh
#     root and checked the same way.
# The roots come from build-aux/roots.sh. Each check leaves a line in
# OUT/meson-logs/testlog-*.json, and the Debian 13 suite's log is copied to
# OUT/trixie-check/meson-logs/, for build-aux/test-summary.sh.
#
# Usage: install-check.sh OUT DEBS
set -euo pipefail

out=${1:?usage: install-check.sh OUT DEBS}
debs=${2:?usage: install-check.sh OUT DEBS}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
debs=$(cd "$debs" && pwd)

# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"
enter_namespaces "$out" "$debs"

# The build dependencies of debian/control, less those of the nocheck
# profile's tests, and what make check uses besides (Clang, there).
build_root_packages=(build-essential debhelper dpkg-dev fakeroot
	meson ninja-build pkgconf pkg-config libglib2.0-dev libglib2.0-dev-bin
	libglib2.0-bin libgtest-dev dbus-daemon python3 libdbus-1-dev dbus-system-bus-common
	libsystemd-dev clang)

# Debian 13: the packages built there, make check run there. The packages'
# build, whose dh_auto_test runs the suite, holds GCC's warnings as errors;
# make check builds with Clang, so that one root runs the suite with both.
trixie() {
	local status=0
	say "trixie: building the packages in a fresh root, GCC's warnings as errors"
	source_root trixie build-trixie "${build_root_packages[@]}" || return 1
	local build_root=$root
	in_root dpkg-checkbuilddeps /src/debian/control
	in_root env DEB_CFLAGS_APPEND=-Werror DEB_CXXFLAGS_APPEND=-Werror \
		sh -c 'cd /src && build-aux/build-deb.sh /out' >"$out/build-trixie.deb.log" 2>&1 ||
		{ tail -n 40 "$out/build-trixie.deb.log"; return 1; }
	rm -rf "$out/debs-trixie"
	mkdir -p "$out/debs-trixie"
	cp "$build_root"/out/*.deb "$out/debs-trixie/"

	make_check_in_root trixie-check CC=clang CXX=clang++ || status=1
	close_root

	{ unpack_root trixie installed-trixie &&
		installed_system trixie trixie "$out/debs-trixie"; } || status=1
	return "$status"
}

status=0
{ unpack_root bookworm installed-bookworm &&
	installed_system bookworm bookworm "$debs"; } || status=1
{ unpack_root bookworm installed-bookworm-dbus-broker &&
	installed_system bookworm bookworm-dbus-broker "$debs" dbus-broker; } || status=1
trixie || status=1
exit "$status"
