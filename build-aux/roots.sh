# Throwaway Debian roots for the checks of the installed system and of other
# Debian releases, sourced by build-aux/install-check.sh and its kin. The
# caller sets $out, the folder the roots live in, and $source_dir, the
# project's, and calls enter_namespaces first: nothing is done to the
# machine itself, every mount made here is undone and every process started
# here ended on the way out.
#
# The downloaded base roots are kept as tarballs in $cache/base/ and each
# root is a fresh copy of one; downloaded packages are kept in
# $cache/apt-cache/. $cache is $out unless the caller sets it, from a
# folder argument of its own (the CACHE of boot-check.sh and
# release-check.sh), so that two checks can share one download.
#
# Package scripts run in a root can reach the machine: in every root, and
# while a base is made, the environment says container=lxc, the root's
# policy-rc.d refuses every service start, and /proc/sys is read-only, so
# that a script that applies sysctl settings (procps's) cannot set the
# machine's.
# shellcheck shell=bash

# enter_namespaces "$@": runs the calling script again, with the same
# arguments, in mount and process namespaces of its own (/proc showing the
# latter), unless it already runs in them. A process that outlives the run
# dies with the namespace's first process, and a mount with the namespace.
enter_namespaces() {
	if [ -z "${ROOTS_NAMESPACES:-}" ]; then
		need_root_mount
		ROOTS_NAMESPACES=1 exec unshare --mount --propagation private --pid --fork \
			--mount-proc "$0" "$@"
	fi
	namespace_environment
}

namespace_environment() {
	unset DBUS_SYSTEM_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS
	export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
}

# A mount namespace's private propagation needs / to be a mount point: in a
# plain chroot it is not, and unshare fails with "cannot change root
# filesystem propagation". Tried once, to say so first.
need_root_mount() {
	local error
	error=$(unshare --mount --propagation private true 2>&1) && return
	case "$error" in
	*propagation*) say "needs / to be a mount point, as on a real machine or VM (not a plain chroot)" ;;
	*) say "$error" ;;
	esac
	exit 1
}

mounts=()
pids=()
user_namespace_pid=

cleanup() {
	local pid i
	# unshare ignores SIGTERM while it waits; the namespace's processes die
	# with it.
	if [ -n "$user_namespace_pid" ]; then
		kill -KILL "$user_namespace_pid" 2>/dev/null || true
		wait "$user_namespace_pid" 2>/dev/null || true
	fi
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

# base SUITE [ARCH]: the tarball of a minbase root of SUITE with the system bus
# daemon, for ARCH (by default the machine's own), downloaded once (and the
# archive's signature checked by debootstrap against debian-archive-keyring).
# It is made in two stages: the first, which only unpacks, here as the
# machine's root (device nodes included); the second, which runs the
# package scripts (debootstrap's own policy-rc.d refusing), in the root with
# its /proc mounted here, which debootstrap then keeps: for a foreign root in
# a user namespace, its programs emulated.
base() {
	local suite=$1 arch=${2:-$(dpkg --print-architecture)} name
	name=$(root_name "$suite" "$arch")
	local tarball=${cache:-$out}/base/$name.tar tmp=${cache:-$out}/base/$name.tmp
	local log=${cache:-$out}/base/$name.log
	[ -f "$tarball" ] && return
	rm -rf "$tmp"
	mkdir -p "${cache:-$out}/base"
	local debootstrap_options=(--variant=minbase --include=dbus
		--keyring=/usr/share/keyrings/debian-archive-keyring.gpg)
	say "debootstrap $suite $arch, first stage"
	run debootstrap "${debootstrap_options[@]}" --arch="$arch" --foreign "$suite" "$tmp" >"$log" 2>&1 ||
		{ tail -n 20 "$log"; return 1; }
	mount_proc "$tmp" || return 1
	local second_stage=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin container=lxc
		chroot "$tmp" /debootstrap/debootstrap --second-stage)
	if [ "$arch" = "$(dpkg --print-architecture)" ]; then
		say "debootstrap $suite $arch, second stage"
		run "${second_stage[@]}" >>"$log" 2>&1 || { tail -n 20 "$log"; return 1; }
	else
		say "debootstrap $suite $arch, second stage, emulated"
		# The second stage cannot make device nodes in a user namespace: as
		# in a container, it leaves them be. It cannot mount sysfs either,
		# and says so in a harmless warning.
		in_user_namespace "${second_stage[@]}" >>"$log" 2>&1 || { tail -n 20 "$log"; return 1; }
	fi
	unmount_in "$tmp"
	tar -C "$tmp" -cf "$tarball.tmp" .
	mv "$tarball.tmp" "$tarball"
	rm -rf "$tmp"
}

# root_name SUITE ARCH: SUITE for the machine's architecture, SUITE-ARCH
# for another.
root_name() {
	if [ "$2" = "$(dpkg --print-architecture)" ]; then
		echo "$1"
	else
		echo "$1-$2"
	fi
}

# fresh_root SUITE NAME: a new root in OUT/NAME from SUITE's base, with /proc
# and the kept packages mounted, daemons kept from starting by package
# scripts, and package lists up to date. Prints nothing; sets $root.
fresh_root() {
	unpack_root "$1" "$2"
	open_root "$1" "$2"
}

# unpack_root SUITE NAME [ARCH]: a new copy of SUITE's base for ARCH in
# OUT/NAME, made by the machine's root (device nodes included); sets $root.
unpack_root() {
	local suite=$1 arch=${3:-$(dpkg --print-architecture)}
	root=$out/$2
	base "$suite" "$arch"
	rm -rf "$root"
	mkdir -p "$root"
	tar -C "$root" -xf "${cache:-$out}/base/$(root_name "$suite" "$arch").tar"
	cp /etc/resolv.conf "$root/etc/resolv.conf"
	printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
	chmod +x "$root/usr/sbin/policy-rc.d"
}

# open_root SUITE NAME: the unpacked root OUT/NAME made a mount point of its
# own (so that a mount namespace can be made in it, as on a machine), /proc
# and the kept packages mounted in it, and its package lists brought up to
# date; sets $root. A
# list whose signature does not verify fails it (apt-get update alone would
# warn, and go on with the lists debootstrap left).
open_root() {
	local suite=$1
	root=$out/$2
	local kept=${cache:-$out}/apt-cache/$suite
	mkdir -p "$kept"
	mount --bind "$root" "$root"
	mounts+=("$root")
	mount_proc "$root" || return 1
	mount --bind "$kept" "$root/var/cache/apt/archives"
	mounts+=("$root/var/cache/apt/archives")
	mkdir -p "$root/var/cache/apt/archives/partial"
	# What a package script asks before it starts or stops a service.
	local refused=0
	in_root /usr/sbin/policy-rc.d any.service start || refused=$?
	if [ "$refused" != 101 ]; then
		say "$root/usr/sbin/policy-rc.d lets services start (status $refused, not 101)"
		return 1
	fi
	in_root apt-get update -q --error-on=any >"$root.update.log" 2>&1 ||
		{ cat "$root.update.log"; return 1; }
}

# mount_proc ROOT: a /proc for ROOT, /proc/sys in it read-only. A /proc that
# is a link to the machine's (debootstrap's first stage makes one where it
# finds /.dockerenv) becomes a folder first, as debootstrap's second stage
# would make it: mount would follow the link.
mount_proc() {
	if [ -L "$1/proc" ]; then
		rm "$1/proc"
		mkdir "$1/proc"
	fi
	mount -t proc proc "$1/proc"
	mounts+=("$1/proc")
	mount --bind "$1/proc/sys" "$1/proc/sys"
	mounts+=("$1/proc/sys")
	mount -o remount,bind,ro "$1/proc/sys"
	# test -w asks, and writes nothing.
	if [ -w "$1/proc/sys/kernel/hostname" ]; then
		say "$1/proc/sys is writable after its read-only mount"
		return 1
	fi
}

# AArch64 programs run through qemu-aarch64-static, registered in the
# binfmt_misc instance of a user namespace of the check's own: the machine's
# binfmt_misc is never touched. The flags: O passes the program as an open
# file, P keeps its argv[0], F opens the emulator once, here, so that it
# need not be in the root.
aarch64_binfmt=':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:OPF'

# What runs first in the user namespace: it waits for its ids to be mapped,
# mounts the namespace's own binfmt_misc (Linux 6.7 and later), registers
# the emulator and runs the command.
# shellcheck disable=SC2016
user_namespace_start='
read -r _ <"$1/go"
mkdir "$1/binfmt_misc"
mount -t binfmt_misc binfmt_misc "$1/binfmt_misc" 2>/dev/null || {
	echo "$2: needs a binfmt_misc instance of its own in a user namespace (Linux 6.7 or later; this is Linux $(uname -r))"
	exit 1
}
printf "%s" "$3" >"$1/binfmt_misc/register"
shift 3
exec "$@"'

# in_user_namespace COMMAND...: COMMAND run as the root of a user namespace
# of its own, with mount and pid namespaces of its own, and AArch64 programs
# emulated. Every uid and gid is mapped to itself, so that the users of a
# root are real ones and every file keeps its owner. The namespace's
# processes die with unshare (--kill-child), and its mounts with them.
in_user_namespace() {
	# /proc must show the pids of this namespace, as enter_namespaces has it.
	[ -n "${ROOTS_NAMESPACES:-}" ] || { say "in_user_namespace needs enter_namespaces first"; return 1; }
	local sync pid status=0
	sync=$(mktemp -d "$out/.user-namespace.XXXXXX")
	mkfifo "$sync/go"
	ROOTS_NAMESPACES=1 unshare --user --mount --propagation private --pid --kill-child -- \
		bash -c "$user_namespace_start" user-namespace "$sync" "$say_as" "$aarch64_binfmt" "$@" &
	pid=$!
	user_namespace_pid=$pid
	# The ids can be mapped once unshare is in the namespace.
	while kill -0 "$pid" 2>/dev/null &&
		[ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
		sleep 0.01
	done
	if kill -0 "$pid" 2>/dev/null &&
		{ echo '0 0 4294967295' >"/proc/$pid/uid_map" &&
			echo '0 0 4294967295' >"/proc/$pid/gid_map"; } 2>/dev/null; then
		echo >"$sync/go"
		wait "$pid" || status=$?
	else
		say "needs user namespaces whose ids the machine's root may map"
		kill -KILL "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
		status=1
	fi
	user_namespace_pid=
	rm -rf "$sync"
	return "$status"
}

# A command in $root with a clean environment, but for container=, how many
# storm schedules the suites there play (STORM_SCHEDULES, where set) and CI,
# under which a skipped test fails a suite there as it does here.
in_root() {
	run chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
		DEBIAN_FRONTEND=noninteractive HOME=/root container=lxc \
		${STORM_SCHEDULES:+STORM_SCHEDULES=$STORM_SCHEDULES} ${CI:+CI=$CI} "$@"
}

# Unmounts what open_root mounted in $root.
close_root() {
	unmount_in "$root"
}

# unmount_in DIR: unmounts what was mounted at and under DIR.
unmount_in() {
	local i
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
		case "${mounts[i]}" in
		"$1" | "$1"/*)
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
	tracked_files "$root/src"
}

# tracked_files DEST: the project's source files (build-aux/source-files.sh:
# the tracked ones, as they are in the work tree), copied into DEST and owned
# by whoever copies them (root's, in a root, as git there wants them).
tracked_files() {
	mkdir -p "$1"
	# shellcheck disable=SC2154 # the caller sets source_dir
	(cd "$source_dir" && build-aux/source-files.sh | tar -c --null --no-recursion -T - -f -) |
		tar -x --no-same-owner -C "$1"
}

# make_check_in_root NAME [VARIABLE=VALUE...]: the project's make check,
# warnings as errors, with the make VARIABLEs given (CC=clang CXX=clang++
# builds with Clang), in the root that source_root made; its meson logs are
# copied to $out/NAME/.
make_check_in_root() {
	local name=$1 status=0
	shift
	say "$name: make check $*${*:+ }with warnings as errors (GLib $(in_root pkg-config --modversion glib-2.0))"
	rm -rf "${out:?}/$name"
	in_root make -C /src check BUILD=/build-check MESON_OPTIONS=-Dwerror=true "$@" \
		>"$out/$name.log" 2>&1 || status=1
	tail -n 12 "$out/$name.log"
	mkdir -p "$out/$name"
	cp -r "$root/build-check/meson-logs" "$out/$name/" 2>/dev/null ||
		{ cat "$out/$name.log"; status=1; }
	return "$status"
}

# step_failed LOG STEP [OUTPUT]: OUTPUT shown, STEP a failed line of LOG, and
# the root closed.
step_failed() {
	[ -z "${3:-}" ] || cat "$3"
	result "$1" "$2" FAIL
	close_root
}

# installed_system SUITE NAME DEBS [BUS]: in the root OUT/installed-NAME,
# unpacked by unpack_root, the packages of DEBS for the root's architecture
# installed with apt-get and the installed system checked
# (tests/installed-system.sh) on BUS: the root's own dbus-daemon (the
# default), or dbus-broker, which then takes its place. Each check is a line
# of OUT/meson-logs/testlog-installed-NAME.json.
installed_system() {
	local suite=$1 name=$2 from=$3 bus=${4:-dbus-daemon}
	local log=$out/meson-logs/testlog-installed-$2.json arch status=0
	rm -f "$log"
	mkdir -p "$out/meson-logs"
	open_root "$suite" "installed-$name" ||
		{ step_failed "$log" "$name: the root's package lists update"; return 1; }
	arch=$(in_root dpkg --print-architecture)
	if [ "$bus" = dbus-broker ]; then
		say "$name: dbus-broker as the system bus, in place of dbus-daemon"
		{ in_root apt-get install -y -q --no-install-recommends dbus-broker systemd &&
			in_root apt-get purge -y -q dbus-daemon; } >"$out/installed-$name.bus.log" 2>&1 ||
			{ step_failed "$log" "$name: dbus-broker replaces dbus-daemon" \
				"$out/installed-$name.bus.log"; return 1; }
	fi
	say "$name: installing the packages into a fresh root"
	mkdir -p "$root/tmp/debs"
	local deb packages=()
	for deb in "$from"/rotation-service-plugin-streamer{,-tools}_*_"$arch".deb; do
		cp "$deb" "$root/tmp/debs/"
		packages+=("/tmp/debs/${deb##*/}")
	done
	in_root apt-get install -y -q --no-install-recommends "${packages[@]}" \
		>"$out/installed-$name.apt.log" 2>&1 ||
		{ step_failed "$log" "$name: the packages install with apt-get" \
			"$out/installed-$name.apt.log"; return 1; }
	result "$log" "$name: the packages install with apt-get" OK
	check_installed_system "$log" "$name" "$bus"
}

# check_installed_system LOG NAME BUS [VARIABLE=VALUE...]: tests/installed-system.sh
# run in $root, on BUS, with the VARIABLEs set; each check a line of LOG. The
# root is closed after it.
check_installed_system() {
	local log=$1 name=$2 bus=$3 status=0
	shift 3
	say "$name: checking the installed system"
	mkdir -p "$root/tmp/check/tests" "$root/tmp/check/tools"
	cp "$source_dir/tests/installed-system.sh" "$root/tmp/check/tests/"
	cp "$source_dir/tools/events.sh" "$root/tmp/check/tools/"
	in_root "$@" /tmp/check/tests/installed-system.sh "$bus" | tee "$out/installed-$name.log" ||
		status=$?
	sed -n "s/^install-check: \(PASS\|FAIL\): \(.*\)/\1 \2/p" "$out/installed-$name.log" |
		while read -r verdict check; do
			[ "$verdict" = PASS ] && verdict=OK
			result "$log" "$name: ${check%%: *}" "$verdict"
		done
	[ "$status" = 0 ] || result "$log" "$name: the installed-system check ran to its end" FAIL
	close_root
	return "$status"
}
