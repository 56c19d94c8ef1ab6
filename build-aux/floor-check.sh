#!/usr/bin/env bash
# make floor-check: the oldest base the build supports, Debian 11 (GLib 2.66,
# meson 0.56, GCC 10, GoogleTest 1.10), as a fresh minbase root under OUT/
# (build-aux/roots.sh) with the project's tracked files in it, and the
# project's make check, warnings as errors, run there. The suite's meson logs
# are copied to OUT/bullseye-check/meson-logs/ for build-aux/test-summary.sh.
#
# Debian no longer supports bullseye, and its archive may stop serving it.
# Then the check is skipped: it says so and why, and leaves a skipped test in
# that log, so that the summary counts it as skipped, not passed. The GLib
# version macros and the meson version in meson.build hold the floor on every
# base all the same.
#
# Usage: floor-check.sh OUT
set -euo pipefail

out=${1:?usage: floor-check.sh OUT}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"
enter_namespaces "$out"

suite=bullseye
name=$suite-check
log=$out/$name/meson-logs/testlog.json
# The mirror debootstrap uses when given none, as it names it.
archive=$(sed -n 's/^DEF_MIRROR="\(.*\)"$/\1/p' "$(command -v debootstrap)")
[ -n "$archive" ] || { say "cannot tell debootstrap's default mirror"; exit 1; }
# What make check needs there. The base root has the bus daemon, which
# Debian 11's dbus package holds.
packages=(make meson ninja-build pkg-config g++ binutils libglib2.0-dev
	libglib2.0-bin libgtest-dev)

# served SUITE: false when the archive answers that it has no release file
# for SUITE; any other trouble is left to debootstrap to report.
served() {
	python3 - "$archive/dists/$1/Release" <<'PY'
import sys, urllib.error, urllib.request
try:
    urllib.request.urlopen(urllib.request.Request(sys.argv[1], method="HEAD"), timeout=60)
except urllib.error.HTTPError as error:
    sys.exit(1 if error.code in (404, 410) else 0)
except OSError:
    pass
PY
}

# verdict NAME OK|FAIL|SKIP: the check's own line in the suite's log.
verdict() {
	mkdir -p "${log%/*}"
	result "$log" "$suite: $1" "$2"
}

rm -rf "${out:?}/$name"
if ! served "$suite"; then
	say "SKIP $suite: $archive/dists/$suite/Release is not found: the archive no longer serves it"
	verdict "make check with warnings as errors" SKIP
	exit 0
fi

say "$suite: a fresh root with what make check needs"
if ! source_root "$suite" "$suite" "${packages[@]}"; then
	verdict "a root with what make check needs" FAIL
	exit 1
fi
status=0
make_check_in_root "$name" || status=1
[ -f "$log" ] || verdict "make check ran its suite" FAIL
close_root
exit "$status"
