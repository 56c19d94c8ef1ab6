#!/usr/bin/env bash
# make autopkgtest: the packages' own test (debian/tests/control) run by
# autopkgtest, as Debian's CI runs it, against the source package built here
# from the tracked files and the binary packages of DEBS (make deb).
#   - unshare (the default, in CI): autopkgtest-virt-unshare on a Debian 12
#     tarball made by mmdebstrap --variant=apt and kept in OUT/; the testbed
#     has no init and no system bus, so the test starts its own;
#   - qemu (by hand): autopkgtest-virt-qemu on a Debian 12 image with dbus,
#     made by mmdebstrap-autopkgtest-build-qemu and kept in OUT/image/,
#     booted emulated (the tool root has no /dev/kvm), systemd its PID 1 and
#     its system bus listening before the test, which uses it. Debian 13's
#     autopkgtest and mmdebstrap, which make such an image without loop
#     devices, run in a Debian 13 tool root under OUT/ (build-aux/roots.sh).
# The source package is checked by lintian first (any error or warning fails
# it). A test that does not PASS fails it, a SKIP too. The test's checks and
# autopkgtest's verdict are lines of OUT/meson-logs/testlog-autopkgtest-BACKEND.json.
#
# Usage: autopkgtest.sh OUT DEBS [unshare|qemu]
set -euo pipefail

usage="usage: autopkgtest.sh OUT DEBS [unshare|qemu]"
out=${1:?$usage}
debs=${2:?$usage}
backend=${3:-unshare}
case "$backend" in
unshare | qemu) ;;
*) echo "$usage" >&2; exit 1 ;;
esac
source_dir=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
arch=$(dpkg --print-architecture)
mkdir -p "$out"
out=$(cd "$out" && pwd)
debs=$(cd "$debs" && pwd)

# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"
enter_namespaces "$out" "$debs" "$backend"

log=$out/meson-logs/testlog-autopkgtest-$backend.json
mkdir -p "$out/meson-logs"
rm -f "$log"
started=$SECONDS
fail_step() {
	result "$log" "autopkgtest $backend: $1" FAIL
	say "FAIL: $1"
	exit 1
}

packages=()
for package in rotation-service-plugin-streamer rotation-service-plugin-streamer-tools; do
	deb=$(ls "$debs/${package}_"*"_$arch.deb" 2>/dev/null) ||
		fail_step "$package for $arch is in $debs (make deb)"
	packages+=("$deb")
done

# The source package, as the archive would hold it: debian/tests/ is read
# from it, tests/ and tools/ run from its unpacked tree.
say "the source package, checked by lintian"
name=$(cd "$source_dir" && dpkg-parsechangelog -S Source)
version=$(cd "$source_dir" && dpkg-parsechangelog -S Version)
rm -rf "$out/source"
tracked_files "$out/source/$name-$version"
(cd "$out/source" && dpkg-source -b "$name-$version") >"$out/source.log" 2>&1 ||
	{ cat "$out/source.log"; fail_step "the source package builds"; }
dsc=$out/source/${name}_$version.dsc
lintian --fail-on error,warning "$dsc" || fail_step "lintian passes the source package"
result "$log" "autopkgtest $backend: lintian passes the source package" OK

# Subordinate ids for root, as /etc/subuid and /etc/subgid give them, bound
# over those files in this mount namespace only: the machine's are left
# alone.
subordinate_ids() {
	echo "root:$1:$2" >"$out/subordinate-ids"
	local file
	for file in /etc/subuid /etc/subgid; do
		mount --bind "$out/subordinate-ids" "$file"
		mounts+=("$file")
	done
}

# The ids of the user namespace that autopkgtest runs in (see below), and
# those it hands on to the testbed's.
gate_ids=1000000
testbed_ids=100000

# unshare_testbed: the testbed's tarball, made once; sets $testbed, the
# backend's command line.
unshare_testbed() {
	local tarball=$out/$suite-$arch.tar
	if [ ! -f "$tarball" ]; then
		say "the testbed's tarball: mmdebstrap --variant=apt $suite"
		# Its package scripts run as the root of a user namespace whose ids
		# are subordinate ones, where they cannot act on the machine.
		TMPDIR=$out run mmdebstrap --mode=unshare --variant=apt --format=tar "$suite" "$tarball.tmp" \
			>"$out/mmdebstrap.log" 2>&1 ||
			{ tail -n 20 "$out/mmdebstrap.log"; fail_step "mmdebstrap makes the testbed's tarball"; }
		mv "$tarball.tmp" "$tarball"
	fi
	# Packages downloaded once, into a folder that the testbed's root owns.
	mkdir -p "$out/apt-cache/partial"
	chown "$gate_ids:$gate_ids" "$out/apt-cache" "$out/apt-cache/partial"
	testbed=(unshare --tarball "$tarball" --bind "$out/apt-cache" /var/cache/apt/archives)
}

# What the qemu backend runs on this machine, from Debian 13: its autopkgtest,
# and mmdebstrap-autopkgtest-build-qemu, which makes an image as a plain file
# (mke2fs -d, sfdisk, mtools) where Debian 12's needs loop devices.
qemu_tools=(autopkgtest mmdebstrap uidmap dpkg-dev binutils-x86-64-linux-gnu dosfstools
	e2fsprogs fdisk mtools libarchive13 systemd-boot-efi qemu-system-x86 qemu-utils ovmf)

# tool_root: the Debian 13 root OUT/tools-trixie with qemu_tools, made once
# (its recipe kept beside it) and opened, with the image's and the run's
# folders in it at /image and /run-autopkgtest; sets $root. Its package
# scripts run as the machine's root: they see container=, a policy-rc.d that
# refuses, and /proc/sys read-only, as in every root that open_root opens.
tool_root() {
	local key
	key=$(echo "${qemu_tools[*]}" | sha256sum | cut -d' ' -f1)
	if [ "$(cat "$out/tools-trixie.key" 2>/dev/null)" != "$key" ]; then
		say "the tool root: Debian 13 with ${qemu_tools[*]}"
		rm -f "$out/tools-trixie.key"
		unpack_root trixie tools-trixie || fail_step "the tool root unpacks"
	fi
	open_root trixie tools-trixie || fail_step "the tool root's package lists update"
	if [ ! -f "$out/tools-trixie.key" ]; then
		in_root container=autopkgtest apt-get install -y -q --no-install-recommends \
			"${qemu_tools[@]}" >"$out/tools-trixie.apt.log" 2>&1 ||
			{ tail -n 20 "$out/tools-trixie.apt.log"; fail_step "the tool root gets its packages"; }
		# mmdebstrap's unshare mode maps the image's ids to these.
		echo "root:$testbed_ids:65536" | tee "$root/etc/subuid" >"$root/etc/subgid"
		echo "$key" >"$out/tools-trixie.key"
	fi
	local from to
	for from in "$out/image" "$run_dir"; do
		to=$root/$([ "$from" = "$run_dir" ] && echo run-autopkgtest || echo image)
		mkdir -p "$to"
		mount --bind "$from" "$to"
		mounts+=("$to")
	done
}

# qemu_testbed: the image, made once, and the tool root it runs from; sets
# $testbed.
qemu_testbed() {
	mkdir -p "$out/image" "$run_dir"
	tool_root
	local image=$suite-$arch.img
	# dbus in the image, as in the images Debian's CI boots: its socket is
	# listening from the boot on, where installing dbus with the test's
	# dependencies would leave it stopped until the next boot.
	local recipe=(--boot=efi "$suite" "/image/$image.tmp" -- --include=dbus)
	if [ ! -f "$out/image/$image" ] ||
		[ "$(cat "$out/image/$image.key" 2>/dev/null)" != "${recipe[*]}" ]; then
		say "the testbed's image: mmdebstrap-autopkgtest-build-qemu ${recipe[*]}"
		rm -f "$out/image/$image" "$out/image/$image.key"
		# Its package scripts run as the root of a user namespace whose ids
		# are subordinate ones (mmdebstrap's unshare mode).
		in_root container=autopkgtest TMPDIR=/image mmdebstrap-autopkgtest-build-qemu \
			"${recipe[@]}" >"$out/image.log" 2>&1 ||
			{ tail -n 20 "$out/image.log"; fail_step "mmdebstrap-autopkgtest-build-qemu makes the image"; }
		mv "$out/image/$image.tmp" "$out/image/$image"
		echo "${recipe[*]}" >"$out/image/$image.key"
	fi
	testbed=(qemu --boot=efi --cpus=2 --ram-size=2048 "/image/$image")
}

# What autopkgtest writes, owned by the gate namespace's root.
run_dir=$out/$backend
rm -rf "$run_dir"
mkdir -p "$run_dir/tmp" "$run_dir/packages"
# autopkgtest links the packages it is given, which one may link only to
# files one owns.
cp "${packages[@]}" "$out/source/${name}_$version"* "$run_dir/packages/"
chown -R "$gate_ids:$gate_ids" "$run_dir"

ignore=()
setup=()
case "$backend" in
unshare)
	subordinate_ids "$gate_ids" $((testbed_ids + 65536))
	unshare_testbed
	# The testbed runs in user, mount, pid, ipc and uts namespaces of its own,
	# in a root of its own: the bus the test starts there, at the root's
	# /run/dbus, is the testbed's alone. The backend still declares no
	# isolation-container, which it takes to mean an init, and without this
	# the test is skipped.
	ignore=(--ignore-restrictions=isolation-container)
	# The testbed's root, whose package scripts run there, is no one on the
	# machine: it may not write /proc/sys, where the machine's root may.
	setup=(--setup-commands='! test -w /proc/sys/kernel/hostname ||
		{ echo "the root of the testbed may write /proc/sys: it is the root of the machine" >&2; exit 1; }')
	launch=(in_gate_namespace env TMPDIR="$run_dir/tmp")
	at=$run_dir
	;;
qemu)
	qemu_testbed
	launch=(in_root container=autopkgtest TMPDIR=/run-autopkgtest/tmp)
	at=/run-autopkgtest
	;;
esac

# in_gate_namespace COMMAND...: COMMAND as the root of a user namespace of
# its own, whose ids are subordinate ones, with the testbed's ids as that
# namespace's /etc/subuid and /etc/subgid. autopkgtest's unshare backend maps
# the testbed's root to the user that runs it: run by the machine's root, the
# testbed's package scripts would be the machine's root too, /proc/sys
# writable to them. Here they are no one on the machine, as for an ordinary
# user. Its output goes through a pipe of the namespace's own, which the
# testbed may open again as /dev/stdout (a file of the machine's root it
# may not).
# shellcheck disable=SC2016
in_gate_namespace() {
	run unshare --map-users="$gate_ids,0,$((testbed_ids + 65536))" \
		--map-groups="$gate_ids,0,$((testbed_ids + 65536))" --setuid 0 --setgid 0 \
		--mount --propagation private --pid --fork --mount-proc --kill-child -- \
		bash -c 'echo "root:$1:65536" >"$2/subordinate-ids" &&
			mount --bind "$2/subordinate-ids" /etc/subuid &&
			mount --bind "$2/subordinate-ids" /etc/subgid && shift 2 &&
			set -o pipefail && "$@" 2>&1 | cat' \
		gate-namespace "$testbed_ids" "$run_dir" "$@"
}

say "autopkgtest on $backend, $suite ($((SECONDS - started)) s so far)"
status=0
"${launch[@]}" autopkgtest --output-dir="$at/output" --summary-file="$at/summary" \
	"${setup[@]}" --setup-commands='apt-get update' "${ignore[@]}" \
	"$at/packages/${dsc##*/}" "${packages[@]/#*\//$at/packages/}" -- "${testbed[@]}" ||
	status=$?

# The test's own checks, as it printed them, and autopkgtest's verdict.
while read -r verdict check; do
	[ "$verdict" = PASS ] && verdict=OK
	result "$log" "autopkgtest $backend: ${check%%: *}" "$verdict"
done < <(sed -n 's/^install-check: \(PASS\|FAIL\): \(.*\)/\1 \2/p' \
	"$run_dir/output/installed-system-stdout" 2>/dev/null)
verdicts=0
while read -r test verdict _; do
	verdicts=$((verdicts + 1))
	case "$verdict" in
	PASS) result "$log" "autopkgtest $backend: $test" OK ;;
	SKIP) result "$log" "autopkgtest $backend: $test" SKIP; status=1 ;;
	*) result "$log" "autopkgtest $backend: $test" FAIL; status=1 ;;
	esac
done < <(cat "$run_dir/summary" 2>/dev/null)
[ "$verdicts" -gt 0 ] || fail_step "autopkgtest ran a test (exit status $status)"
say "$([ "$status" = 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s:"
sed 's/^/    /' "$run_dir/summary"
exit "$status"
