#!/usr/bin/env bash
# make install-check: the packages as a device gets them, in throwaway Debian
# roots under OUT/ (debootstrap, minbase):
#   - Debian 12: the packages of DEBS (make deb) installed with apt-get into
#     a fresh root, then tests/installed-system.sh there;
#   - Debian 13: the packages built in a fresh root of their own (with the
#     project's make check, warnings as errors, run there too), then
#     installed into another fresh root and checked the same way.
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

# installed_system SUITE DEBS: the packages in DEBS installed with apt-get
# into a fresh SUITE root, and the installed system checked there.
installed_system() {
	local suite=$1 from=$2 log=$out/meson-logs/testlog-installed-$1.json
	rm -f "$log"
	mkdir -p "$out/meson-logs"
	say "$suite: installing the packages into a fresh root"
	fresh_root "$suite" "installed-$suite"
	mkdir -p "$root/tmp/debs"
	local deb packages=()
	for deb in "$from"/rotation-service-plugin-streamer{,-tools}_*_"$(dpkg --print-architecture)".deb; do
		cp "$deb" "$root/tmp/debs/"
		packages+=("/tmp/debs/${deb##*/}")
	done
	local status=0
	in_root apt-get install -y -q --no-install-recommends "${packages[@]}" \
		>"$out/installed-$suite.apt.log" 2>&1 || status=$?
	if [ "$status" != 0 ]; then
		cat "$out/installed-$suite.apt.log"
		result "$log" "$suite: the packages install with apt-get" FAIL
		close_root
		return 1
	fi
	result "$log" "$suite: the packages install with apt-get" OK
	say "$suite: checking the installed system"
	mkdir -p "$root/tmp/check/tests" "$root/tmp/check/tools"
	cp "$source_dir/tests/installed-system.sh" "$root/tmp/check/tests/"
	cp "$source_dir/tools/events.sh" "$root/tmp/check/tools/"
	in_root /tmp/check/tests/installed-system.sh | tee "$out/installed-$suite.log" || status=$?
	sed -n "s/^install-check: \(PASS\|FAIL\): \(.*\)/\1 \2/p" "$out/installed-$suite.log" |
		while read -r verdict name; do
			[ "$verdict" = PASS ] && verdict=OK
			result "$log" "$suite: ${name%%: *}" "$verdict"
		done
	[ "$status" = 0 ] || result "$log" "$suite: the installed-system check ran to its end" FAIL
	close_root
	return "$status"
}

# The build dependencies of debian/control, less those of the nocheck
# profile's tests, and what make check uses besides.
build_root_packages() {
	echo build-essential debhelper dpkg-dev fakeroot \
		meson ninja-build pkgconf pkg-config libglib2.0-dev libglib2.0-dev-bin \
		libglib2.0-bin libgtest-dev dbus-daemon python3 libdbus-1-dev dbus-system-bus-common
}

# Debian 13: the packages built there, make check run there.
trixie() {
	local status=0
	say "trixie: building the packages in a fresh root"
	source_root trixie build-trixie $(build_root_packages) || return 1
	local build_root=$root
	in_root dpkg-checkbuilddeps /src/debian/control
	in_root sh -c 'cd /src && build-aux/build-deb.sh /out' >"$out/build-trixie.deb.log" 2>&1 ||
		{ tail -n 40 "$out/build-trixie.deb.log"; return 1; }
	rm -rf "$out/debs-trixie"
	mkdir -p "$out/debs-trixie"
	cp "$build_root"/out/*.deb "$out/debs-trixie/"

	make_check_in_root trixie-check || status=1
	close_root

	installed_system trixie "$out/debs-trixie" || status=1
	return "$status"
}

status=0
installed_system bookworm "$debs" || status=1
trixie || status=1
exit "$status"
