#!/usr/bin/env bash
# make install-check: the packages as a device gets them, in throwaway Debian
# roots under OUT/ (debootstrap, minbase):
#   - Debian 12: the packages of DEBS (make deb) installed with apt-get into
#     a fresh root, then tests/installed-system.sh there;
#   - Debian 13: the packages built in a fresh root of their own (with the
#     project's make check, warnings as errors, run there too), then
#     installed into another fresh root and checked the same way.
# The downloaded base roots are kept as tarballs in OUT/base/ and each run
# unpacks fresh copies; downloaded packages are kept in OUT/apt-cache/.
# Nothing is done to the machine itself: it runs in mount and process
# namespaces of its own, every mount is undone and every process ended on
# the way out. Each check leaves a line in OUT/meson-logs/testlog-*.json,
# and the Debian 13 suite's log is copied to OUT/trixie-check/meson-logs/,
# for build-aux/test-summary.sh.
#
# Usage: install-check.sh OUT DEBS
set -euo pipefail

out=${1:?usage: install-check.sh OUT DEBS}
debs=${2:?usage: install-check.sh OUT DEBS}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
debs=$(cd "$debs" && pwd)

if [ -z "${INSTALL_CHECK_NAMESPACES:-}" ]; then
	# A process that outlives the run dies with the namespace's first
	# process, and a mount with the namespace.
	INSTALL_CHECK_NAMESPACES=1 exec unshare --mount --propagation private --pid --fork \
		"$0" "$out" "$debs"
fi
unset DBUS_SYSTEM_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

mounts=()
pids=()

cleanup() {
	local pid i
	for pid in "${pids[@]}"; do
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
		umount "${mounts[i]}" || umount --lazy "${mounts[i]}" || true
	done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() {
	echo "install-check: $*"
}

# Runs a command in the background, noted so that it is ended on the way out,
# and waits for it.
run() {
	"$@" &
	pids+=($!)
	local status=0
	wait "$!" || status=$?
	unset 'pids[-1]'
	return "$status"
}

# base SUITE: the tarball of a minbase root of SUITE with the system bus
# daemon, downloaded once (and the archive's signature checked by
# debootstrap against debian-archive-keyring).
base() {
	local suite=$1 tarball=$out/base/$1.tar
	if [ ! -f "$tarball" ]; then
		say "debootstrap $suite"
		rm -rf "$out/base/$suite.tmp"
		mkdir -p "$out/base"
		run debootstrap --variant=minbase --include=dbus \
			--keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
			"$suite" "$out/base/$suite.tmp" >"$out/base/$suite.log" 2>&1 ||
			{ tail -n 20 "$out/base/$suite.log"; return 1; }
		tar -C "$out/base/$suite.tmp" -cf "$tarball.tmp" .
		mv "$tarball.tmp" "$tarball"
		rm -rf "$out/base/$suite.tmp"
	fi
}

# fresh_root SUITE NAME: a new root in OUT/NAME from SUITE's base, with /proc
# and the kept packages mounted, daemons kept from starting by package
# scripts, and package lists up to date. Prints nothing; sets $root.
fresh_root() {
	local suite=$1
	root=$out/$2
	base "$suite"
	rm -rf "$root"
	mkdir -p "$root" "$out/apt-cache/$suite"
	tar -C "$root" -xf "$out/base/$suite.tar"
	cp /etc/resolv.conf "$root/etc/resolv.conf"
	printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
	chmod +x "$root/usr/sbin/policy-rc.d"
	mount -t proc proc "$root/proc"
	mounts+=("$root/proc")
	mount --bind "$out/apt-cache/$suite" "$root/var/cache/apt/archives"
	mounts+=("$root/var/cache/apt/archives")
	mkdir -p "$root/var/cache/apt/archives/partial"
	in_root apt-get update -q >"$root.log" 2>&1 || { cat "$root.log"; return 1; }
}

in_root() {
	run chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
		DEBIAN_FRONTEND=noninteractive HOME=/root "$@"
}

# Unmounts what fresh_root mounted in $root.
close_root() {
	local i
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
		case "${mounts[i]}" in
		"$root"/*)
			umount "${mounts[i]}"
			unset 'mounts[i]'
			;;
		esac
	done
	mounts=("${mounts[@]}")
}

# result LOG NAME OK|FAIL: one line of a meson-like test log.
result() {
	python3 -c 'import json, sys; print(json.dumps({"name": sys.argv[1], "result": sys.argv[2]}))' \
		"$2" "$3" >>"$1"
}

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
		libglib2.0-bin libgtest-dev dbus-daemon python3
}

# Debian 13: the packages built there, make check run there.
trixie() {
	local status=0
	say "trixie: building the packages in a fresh root"
	fresh_root trixie build-trixie
	local build_root=$root
	in_root apt-get install -y -q --no-install-recommends $(build_root_packages) \
		>"$build_root.apt.log" 2>&1 || { cat "$build_root.apt.log"; return 1; }
	mkdir -p "$build_root/src"
	(cd "$source_dir" && git ls-files -z | tar -c --null --no-recursion -T - -f -) |
		tar -x -C "$build_root/src"
	in_root dpkg-checkbuilddeps /src/debian/control
	in_root sh -c 'cd /src && build-aux/build-deb.sh /out' >"$out/build-trixie.deb.log" 2>&1 ||
		{ tail -n 40 "$out/build-trixie.deb.log"; return 1; }
	rm -rf "$out/debs-trixie"
	mkdir -p "$out/debs-trixie"
	cp "$build_root"/out/*.deb "$out/debs-trixie/"

	say "trixie: make check with warnings as errors (GLib $(in_root pkg-config --modversion glib-2.0))"
	rm -rf "$out/trixie-check"
	in_root make -C /src check BUILD=/build-check MESON_OPTIONS=-Dwerror=true \
		>"$out/trixie-check.log" 2>&1 || status=1
	tail -n 12 "$out/trixie-check.log"
	mkdir -p "$out/trixie-check"
	cp -r "$build_root/build-check/meson-logs" "$out/trixie-check/" 2>/dev/null ||
		{ cat "$out/trixie-check.log"; status=1; }
	close_root

	installed_system trixie "$out/debs-trixie" || status=1
	return "$status"
}

status=0
installed_system bookworm "$debs" || status=1
trixie || status=1
exit "$status"
