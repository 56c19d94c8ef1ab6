# Throwaway Debian roots for the checks of the installed system and of other
# Debian releases, sourced by build-aux/install-check.sh and its kin. The
# caller sets $out, the folder the roots live in, and $source_dir, the
# project's, and calls enter_namespaces first: nothing is done to the
# machine itself, every mount made here is undone and every process started
# here ended on the way out.
#
# The downloaded base roots are kept as tarballs in $out/base/ and each root
# is a fresh copy of one; downloaded packages are kept in $out/apt-cache/.
# shellcheck shell=bash

# enter_namespaces "$@": runs the calling script again, with the same
# arguments, in mount and process namespaces of its own, unless it already
# runs in them. A process that outlives the run dies with the namespace's
# first process, and a mount with the namespace.
enter_namespaces() {
	if [ -z "${ROOTS_NAMESPACES:-}" ]; then
		ROOTS_NAMESPACES=1 exec unshare --mount --propagation private --pid --fork \
			"$0" "$@"
	fi
	unset DBUS_SYSTEM_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS
	export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
}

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

# What each line the script prints starts with.
say_as=${say_as:-$(basename "$0" .sh)}
say() {
	echo "$say_as: $*"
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

# source_root SUITE NAME PACKAGES...: a fresh root (as fresh_root) with
# PACKAGES installed and the project's tracked files in /src.
source_root() {
	local suite=$1 name=$2
	shift 2
	fresh_root "$suite" "$name"
	in_root apt-get install -y -q --no-install-recommends "$@" \
		>"$root.apt.log" 2>&1 || { cat "$root.apt.log"; return 1; }
	mkdir -p "$root/src"
	(cd "$source_dir" && git ls-files -z | tar -c --null --no-recursion -T - -f -) |
		tar -x -C "$root/src"
}

# make_check_in_root NAME: the project's make check, warnings as errors, in
# the root that source_root made; its meson logs are copied to $out/NAME/.
make_check_in_root() {
	local name=$1 status=0
	say "$name: make check with warnings as errors (GLib $(in_root pkg-config --modversion glib-2.0))"
	rm -rf "${out:?}/$name"
	in_root make -C /src check BUILD=/build-check MESON_OPTIONS=-Dwerror=true \
		>"$out/$name.log" 2>&1 || status=1
	tail -n 12 "$out/$name.log"
	mkdir -p "$out/$name"
	cp -r "$root/build-check/meson-logs" "$out/$name/" 2>/dev/null ||
		{ cat "$out/$name.log"; status=1; }
	return "$status"
}
