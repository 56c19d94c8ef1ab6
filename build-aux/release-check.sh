#!/usr/bin/env bash
# make fresh-check and make floor-check: the pages' commands, as printed, in
# the order a reader meets them, on a fresh minbase root of a Debian release
# under OUT/ (build-aux/roots.sh), as root: the README's quick start (its
# apt-get line for make and git, a git clone of the project's tracked files,
# make demo and make check in the clone, which install what they need
# there themselves), then every command block of docs/integrating.md and of
# docs/testing.md, in one session as in a reader's terminal
# (build-aux/page-blocks.py); a block that needs what the root cannot have
# (a device's packages, an SDK's sysroot) is named, with why, and skipped.
# OPTIONS are meson options for the quick start's build, given to make as
# MESON_OPTIONS in the environment (make floor-check: warnings as errors).
# A block that fails, or that does not print what the page shows, and a test
# that fails or is skipped, of make check or of a block that runs tests of
# the quick start's build, fail the check. Those blocks' test logs are copied
# to OUT/SUITE-check/meson-logs/ (testlog-block-N.testlog.json), beside the
# check's own lines (testlog-quick-start.json: a line for each block), for
# build-aux/test-summary.sh.
#
# The roots are made from the base tarballs kept in CACHE (build-aux/roots.sh;
# make fresh-check's is make install-check's), less what the base has
# besides a minbase (the system bus), so that the root is what debootstrap
# --variant=minbase makes.
#
# A release that Debian's archive no longer serves (the floor, Debian 11, one
# day) is skipped: the check says so and why, and leaves a skipped test in
# that log, so that the summary counts it as skipped, not passed.
#
# Usage: release-check.sh OUT CACHE SUITE [OPTIONS]
set -euo pipefail

usage="usage: release-check.sh OUT CACHE SUITE [OPTIONS]"
out=${1:?$usage}
cache=${2:?$usage}
suite=${3:?$usage}
meson_options=${4:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out" "$cache"
out=$(cd "$out" && pwd)
cache=$(cd "$cache" && pwd)

# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"
enter_namespaces "$out" "$cache" "$suite" "$meson_options"

name=$suite-check
# The check's own lines; the suite's log, copied beside it, keeps its name.
log=$out/$name/meson-logs/testlog-quick-start.json
# The mirror debootstrap uses when given none, as it names it.
archive=$(sed -n 's/^DEF_MIRROR="\(.*\)"$/\1/p' "$(command -v debootstrap)")
[ -n "$archive" ] || { say "cannot tell debootstrap's default mirror"; exit 1; }
clone=/root/rotation-service-plugin-streamer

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

# end_root_processes: ends, by their pids, the processes that run in $root
# (this pid namespace's, which /proc shows), and waits until they are gone.
end_root_processes() {
	local process pids=() i
	for process in /proc/[0-9]*; do
		[ "$(readlink "$process/root" 2>/dev/null)" = "$root" ] && pids+=("${process#/proc/}")
	done
	[ "${#pids[@]}" -gt 0 ] || return 0
	kill "${pids[@]}" 2>/dev/null || true
	for ((i = 0; i < 50; i++)); do
		kill -0 "${pids[@]}" 2>/dev/null || return 0
		sleep 0.1
	done
	kill -KILL "${pids[@]}" 2>/dev/null || true
}

rm -rf "${out:?}/$name"
if ! served "$suite"; then
	say "SKIP $suite: $archive/dists/$suite/Release is not found: the archive no longer serves it"
	verdict "the README's quick start" SKIP
	exit 0
fi

say "$suite: a fresh minbase root"
unpack_root "$suite" "$name-root"
open_root "$suite" "$name-root" || { verdict "the root's package lists update" FAIL; exit 1; }
# Every package but those debootstrap's minbase has (the required ones, and
# apt) goes: the base's system bus, and what came with it.
# shellcheck disable=SC2016
in_root sh -c 'apt-mark auto $(dpkg-query -W -f "\${Package} \${Priority}\n" |
		awk "\$2 != \"required\" { print \$1 }") >/dev/null &&
	apt-mark manual apt >/dev/null &&
	apt-get autoremove --purge -y -q' >"$out/$name.minbase.log" 2>&1 ||
	{ cat "$out/$name.minbase.log"; verdict "the base made a minbase root" FAIL; exit 1; }

# The tracked files, made a repository to clone once the README's line has
# brought git.
tracked_files "$root/srv/origin"

# The pages' blocks, in the order a reader meets them, in one session
# (build-aux/page-blocks.py): the README's apt-get line, the clone, and in
# it every other block of the README, docs/integrating.md and
# docs/testing.md, as printed; what block N printed stays in
# OUT/SUITE-check-root/srv/pages/N.out.
mkdir -p "$root/srv/pages"
(cd "$source_dir" && build-aux/page-blocks.py script "$root/srv/pages" "$clone" \
	README.md docs/integrating.md docs/testing.md) ||
	{ verdict "the pages' blocks" FAIL; close_root; exit 1; }
{ in_root ${meson_options:+env MESON_OPTIONS="$meson_options"} bash /srv/pages/session.sh 2>&1 || true; } |
	while IFS= read -r line; do say "$suite: $line"; done
# What the blocks left running in the root (a bus, a streamer) ends with it.
end_root_processes
status=0
mkdir -p "${log%/*}"
"$source_dir/build-aux/page-blocks.py" verify "$root/srv/pages" "$log" "$suite" |
	while IFS= read -r line; do say "$suite: $line"; done || status=1
# The test logs of the blocks that ran tests, make check's first.
logs=("$root"/srv/pages/*.testlog.json)
[ -e "${logs[0]}" ] || { verdict "make check ran its suite" FAIL; status=1; }
for test_log in "${logs[@]}"; do
	[ -e "$test_log" ] || continue
	cp "$test_log" "$out/$name/meson-logs/testlog-block-${test_log##*/}"
done
close_root
# A skip is a test that did not run: the quick start promises every test.
"$source_dir/build-aux/test-summary.sh" --no-skips "$out/$name" || status=1
exit "$status"
