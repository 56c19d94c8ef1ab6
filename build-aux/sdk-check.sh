#!/usr/bin/env bash
# make sdk-check: the build a device SDK makes, and its staged tree on an
# AArch64 device. Under OUT/:
#   - an arm64 sysroot extracted from Debian 12's arm64 packages by
#     mmdebstrap (nothing run, nothing emulated; kept for the next run);
#   - the cross build against it with cross/aarch64-sysroot.ini (the compiler
#     with --sysroot, the sys_root property, pkg-config reading the sysroot's
#     .pc files only, PKG_CONFIG_SYSROOT_DIR set), --prefix=/usr, the tools
#     on, the suite left to its default, installed with DESTDIR into
#     OUT/stage;
#   - the checks of the staged tree: the policy, the plug-in and the tools
#     where the device reads them, no path holding the sysroot's, no file
#     holding the sysroot's path, its debug sections included, and none
#     holding the build folder's or the source folder's path outside them.
# Then, under ROOTS/ (that of make arm64-install-check, whose arm64 base it
# shares), the staged tree laid onto a fresh Debian 12 arm64 root, as an
# image build does, the run-time libraries installed with apt-get, and
# tests/installed-system.sh run there on the root's own dbus-daemon, with
# the users created before it starts, every AArch64 program emulated
# (build-aux/roots.sh). Each check is a line of
# ROOTS/meson-logs/testlog-installed-sdk-bookworm-arm64.json.
#
# Usage: sdk-check.sh OUT ROOTS [MESON_OPTION...]
set -euo pipefail

usage="usage: sdk-check.sh OUT ROOTS [MESON_OPTION...]"
sdk=${1:?$usage}
out=${2:?$usage}
shift 2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
arch=arm64
name=sdk-$suite-$arch
plugin_name=librotation-service-plugin-streamer.so
policy=/usr/share/dbus-1/system.d/com.tesk.Streamer.conf
# What the sysroot holds: what the build links against, the C and C++
# libraries, and systemd for the folder its systemd.pc names for units.
sysroot_packages=libglib2.0-dev,libdbus-1-dev,libc6-dev,libstdc++-12-dev,systemd
# What the staged programs need on the device besides the root's minbase.
runtime_packages=(libglib2.0-0)

# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"

if [ "${1:-}" = --in-user-namespace ]; then
	# The root's half, in the user namespace, on the root unpacked below.
	namespace_environment
	plugin=$2
	log=$out/meson-logs/testlog-installed-$name.json
	root=$out/installed-$name
	open_root "$suite" "installed-$name" ||
		{ step_failed "$log" "$name: the root's package lists update"; exit 1; }
	say "$name: installing the run-time libraries: ${runtime_packages[*]}"
	in_root apt-get install -y -q --no-install-recommends "${runtime_packages[@]}" \
		>"$out/installed-$name.apt.log" 2>&1 ||
		{ step_failed "$log" "$name: the run-time libraries install with apt-get" \
			"$out/installed-$name.apt.log"; exit 1; }
	missing=
	while read -r library; do
		[ -e "$root/lib/aarch64-linux-gnu/$library" ] ||
			[ -e "$root/usr/lib/aarch64-linux-gnu/$library" ] || missing="$missing $library"
	done <"$root/tmp/check/needed.list"
	[ -z "$missing" ] || { step_failed "$log" "$name: the run-time libraries install with apt-get"
		say "not in the root:$missing (add its package to runtime_packages)"; exit 1; }
	result "$log" "$name: the run-time libraries install with apt-get" OK
	check_installed_system "$log" "$name" dbus-daemon \
		STAGED_FILES=/tmp/check/staged.list PLUGIN="$plugin"
	exit
fi

mkdir -p "$sdk" "$out"
sdk=$(cd "$sdk" && pwd)
out=$(cd "$out" && pwd)
enter_namespaces "$sdk" "$out" "$@"

log=$out/meson-logs/testlog-installed-$name.json
mkdir -p "$out/meson-logs"
rm -f "$log"
status=0
# check NAME CONDITION...: a line of the log, and a failure noted.
check() {
	local what=$1
	shift
	if "$@"; then
		result "$log" "$name: $what" OK
		say "ok: $what"
	else
		result "$log" "$name: $what" FAIL
		say "FAIL: $what"
		status=1
	fi
}
# A step the rest needs: its failure ends the check.
step() {
	local what=$1
	shift
	"$@" || { result "$log" "$name: $what" FAIL; say "FAIL: $what"; exit 1; }
	result "$log" "$name: $what" OK
	say "ok: $what"
}

# The sysroot, made once: another list of packages makes a new one. The
# packages' absolute symbolic links (libz.so -> /lib/...) would lead the
# linker to the build machine's files: they are made relative, as SDKs do.
sysroot=$sdk/sysroot
make_sysroot() {
	[ "$(cat "$sysroot/.packages" 2>/dev/null)" = "$sysroot_packages" ] && return
	say "sysroot: extracting Debian $suite's $arch packages $sysroot_packages"
	rm -rf "$sysroot" "$sysroot.tmp"
	run mmdebstrap --quiet --variant=extract --architectures="$arch" \
		--include="$sysroot_packages" "$suite" "$sysroot.tmp" >"$sdk/sysroot.log" 2>&1 ||
		{ cat "$sdk/sysroot.log"; return 1; }
	local link target
	find "$sysroot.tmp" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
		target=$(readlink "$link")
		ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot.tmp$target")" "$link"
	done
	echo "$sysroot_packages" >"$sysroot.tmp/.packages"
	mv "$sysroot.tmp" "$sysroot"
}
step "an arm64 sysroot from Debian $suite's packages" make_sysroot

# The build as an SDK makes it, from nothing each time.
build=$sdk/build
stage=$sdk/stage
sdk_build() {
	rm -rf "$build" "$stage"
	printf "[constants]\nsysroot = '%s'\n" "$sysroot" >"$sdk/sysroot.ini"
	say "meson setup: $* --prefix=/usr -Dtools=true"
	PKG_CONFIG_SYSROOT_DIR=$sysroot run meson setup "$build" "$source_dir" \
		--cross-file "$source_dir/cross/aarch64-sysroot.ini" --cross-file "$sdk/sysroot.ini" \
		--prefix=/usr -Dtools=true "$@" >"$sdk/setup.log" 2>&1 ||
		{ cat "$sdk/setup.log"; return 1; }
	grep 'System-bus policy:' "$sdk/setup.log" || true
	say "meson compile"
	run meson compile -C "$build" >"$sdk/compile.log" 2>&1 || { cat "$sdk/compile.log"; return 1; }
	say "DESTDIR=$stage meson install"
	DESTDIR=$stage run meson install -C "$build" --no-rebuild >"$sdk/install.log" 2>&1 ||
		{ cat "$sdk/install.log"; return 1; }
	(cd "$stage" && find . -type f -o -type l | sed 's:^\.::' | sort) >"$sdk/staged.list"
	sed 's/^/    /' "$sdk/staged.list"
}
step "the sysroot build sets up, compiles and installs into a staging folder" sdk_build "$@"

summary_policy() {
	local said
	said=$(sed -n 's/^ *System-bus policy: *//p' "$sdk/setup.log")
	[ "$said" = "$policy" ] || { say "the summary says ${said:-nothing}, not $policy"; return 1; }
}
check "the summary shows the device's policy path" summary_policy

# Without -Dtests=false the suite is left out where GoogleTest is not found,
# as in this sysroot.
no_suite() {
	grep -q '^ *Test suite *: NO$' "$sdk/setup.log" || { say "the summary says $(grep 'Test suite' "$sdk/setup.log")"; return 1; }
}
check "the summary shows no test suite, GoogleTest not in the sysroot" no_suite

no_sysroot_path() {
	! grep -F "$sysroot" "$sdk/staged.list"
}
check "no staged path holds the sysroot's" no_sysroot_path

# The plug-in goes to the default folder for the prefix (in a cross build
# meson's libdir is lib), which the installed host loads it from.
libdir=$(meson introspect --buildoptions "$build" |
	python3 -c 'import json, sys; print(*[o["value"] for o in json.load(sys.stdin) if o["name"] == "libdir"])')
plugin=/usr/$libdir/rotation-service/plugins/$plugin_name
where_the_device_reads() {
	local file missing=0
	for file in "$policy" "$plugin" /usr/bin/rotation-host /usr/bin/streamer-stub \
		/lib/systemd/system/rotation-host.service /lib/systemd/system/streamer-stub.service; do
		grep -qxF "$file" "$sdk/staged.list" || { say "not staged: $file"; missing=1; }
	done
	grep -qaF "$plugin" "$stage/usr/bin/rotation-host" ||
		{ say "/usr/bin/rotation-host does not hold $plugin"; missing=1; }
	return "$missing"
}
check "the policy, the plug-in and the tools are where the device reads them" where_the_device_reads

# No staged file holds the sysroot's path, its debug sections included (the
# build maps it off the headers' paths there), and none holds a path of the
# build folder or the source outside its debug sections, where the
# compiler's working folder is recorded.
no_build_machine_path() {
	local file copy=$sdk/file.nodebug found=0 path
	while read -r file; do
		if grep -qaF "$sysroot" "$stage$file"; then
			say "$file holds $sysroot: $(strings -a "$stage$file" | grep -F "$sysroot" | head -n 1)"
			found=1
			continue
		fi
		cp "$stage$file" "$copy"
		aarch64-linux-gnu-objcopy --remove-section='.debug*' "$copy" 2>/dev/null || true
		for path in "$build" "$source_dir"; do
			if grep -qaF "$path" "$copy"; then
				say "$file holds $path: $(strings -a "$copy" | grep -F "$path" | head -n 1)"
				found=1
				break
			fi
		done
	done <"$sdk/staged.list"
	rm -f "$copy"
	return "$found"
}
check "no staged file holds the sysroot's path, nor, outside its debug sections, the build folder's or the source's" \
	no_build_machine_path

# What docs/integrating.md says the plug-in's debug sections hold: the
# headers by their paths on the device, and the build folder as the
# compiler's working folder (DW_AT_comp_dir), which nothing here maps.
debug_paths() {
	local comp_dirs
	comp_dirs=$(aarch64-linux-gnu-readelf --debug-dump=info "$stage$plugin" |
		sed -n 's/.*DW_AT_comp_dir.*: //p' | sort -u)
	[ "$comp_dirs" = "$build" ] || { say "the working folders recorded: ${comp_dirs:-none}, not $build"; return 1; }
	aarch64-linux-gnu-readelf --debug-dump=line "$stage$plugin" | grep ' /usr/include/glib-2.0/glib$' >/dev/null ||
		{ say "no /usr/include/glib-2.0/glib among the plug-in's source folders"; return 1; }
}
check "the plug-in's debug sections name the headers by their device paths, and the build folder" debug_paths

# The staged tree laid onto a fresh root by the machine's root (the root's
# device nodes with it), then the root's half in a user namespace.
lay_out() {
	unpack_root "$suite" "installed-$name" "$arch" || return 1
	cp -a "$stage/." "$root/"
	mkdir -p "$root/tmp/check"
	cp "$sdk/staged.list" "$root/tmp/check/staged.list"
	# The libraries the staged programs and plug-in link against.
	aarch64-linux-gnu-readelf -d "$stage/usr/bin/"* "$stage$plugin" |
		sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u >"$root/tmp/check/needed.list"
}
step "a fresh Debian $suite $arch root with the staged tree" lay_out
in_user_namespace "$0" "$sdk" "$out" --in-user-namespace "$plugin" || status=1
exit "$status"
