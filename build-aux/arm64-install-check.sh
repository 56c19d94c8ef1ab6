#!/usr/bin/env bash
# make arm64-install-check: the arm64 packages as an AArch64 device gets
# them. A fresh Debian 12 arm64 minbase root under OUT/ (debootstrap in two
# stages, its base kept as a tarball), the packages of DEBS (make deb
# ARCH=arm64) installed there with apt-get, then tests/installed-system.sh
# on the root's own arm64 dbus-daemon, every AArch64 program run through
# qemu-aarch64-static. The emulator is registered in the binfmt_misc
# instance of a user namespace of this check's own (Linux 6.7 and later), in
# which every uid and gid is mapped to itself: nothing changes on the
# machine. Each check is a line of OUT/meson-logs/testlog-installed-NAME.json,
# for build-aux/test-summary.sh.
#
# Usage: arm64-install-check.sh OUT DEBS
set -euo pipefail

out=${1:?usage: arm64-install-check.sh OUT DEBS}
debs=${2:?usage: arm64-install-check.sh OUT DEBS}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
arch=arm64
name=$suite-$arch

# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"

if [ "${3:-}" = --in-user-namespace ]; then
	# The second half, in the user namespace, on the root unpacked below.
	namespace_environment
	installed_system "$suite" "$name" "$debs"
	exit
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
debs=$(cd "$debs" && pwd)
enter_namespaces "$out" "$debs"

# The root is unpacked by the machine's root, which can make its device
# nodes; a failure before the checks is a line of the log all the same.
log=$out/meson-logs/testlog-installed-$name.json
rm -f "$log"
status=0
{ unpack_root "$suite" "installed-$name" "$arch" &&
	in_user_namespace "$0" "$out" "$debs" --in-user-namespace; } || status=$?
if [ "$status" != 0 ] && [ ! -s "$log" ]; then
	mkdir -p "$out/meson-logs"
	result "$log" "$name: a fresh root, its AArch64 programs emulated" FAIL
fi
exit "$status"
