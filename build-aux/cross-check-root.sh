#!/usr/bin/env bash
# make cross-check on another Debian release than the build machine's: for
# an architecture that the machine's release does not have (riscv64 before
# Debian 13), or on the oldest base. The project's tracked files go into a
# fresh minbase root of SUITE under OUT/ (build-aux/roots.sh), and make
# cross-check runs there with the given make arguments (ARCH=riscv64,
# MESON_OPTIONS=...). The root's make installs the cross toolchain, the
# emulator and the architecture's multiarch libraries itself, as on a
# machine of that release; the target's programs run under qemu-user through
# meson's exe_wrapper, as everywhere, so no binfmt_misc is needed. The
# suite's meson logs are copied to OUT/meson-logs/ for
# build-aux/test-summary.sh, and the root removed; its base and the packages
# downloaded are kept for the next run.
#
# Usage: cross-check-root.sh OUT SUITE [MAKE_ARGUMENT...]
set -euo pipefail

usage="usage: cross-check-root.sh OUT SUITE [MAKE_ARGUMENT...]"
out=${1:?$usage}
suite=${2:?$usage}
shift 2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"
enter_namespaces "$out" "$suite" "$@"

name=$suite-root
rm -rf "${out:?}/meson-logs"
say "$suite: a fresh root"
source_root "$suite" "$name" make
status=0
say "$suite: make cross-check $*, its output also in $out/$name.log"
# CROSS_ROOT= runs it in the root itself.
in_root make -C /src cross-check CROSS_ROOT= CROSS_BUILD=/build-cross "$@" 2>&1 |
	tee "$out/$name.log" || status=1
cp -r "$root/build-cross/meson-logs" "$out/" || status=1
close_root
# The next run makes a fresh one: the base and the packages are kept.
rm -rf "$root"
exit "$status"
