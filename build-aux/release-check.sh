#!/usr/bin/env bash
# make fresh-check and make floor-check: the README's quick start, as printed,
# on a fresh minbase root of a Debian release under OUT/ (build-aux/roots.sh):
# the README's apt-get line for make and git, as root; a git clone of the
# project's tracked files; and make check in the clone, with OPTIONS added to
# it (make floor-check: warnings as errors). make check installs what it
# needs there itself, as the README says. Then, in the clone, the commands
# that docs/integrating.md shows first, as printed there: the build and
# install of its "Building and installing", and the tools meeting on a
# private bus. A test that fails or is skipped fails the check. The suite's
# meson logs are copied to OUT/SUITE-check/meson-logs/, beside the check's
# own lines (testlog-quick-start.json: a line for each of the page's
# commands, and for each step that failed), for build-aux/test-summary.sh.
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
options=${4:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out" "$cache"
out=$(cd "$out" && pwd)
cache=$(cd "$cache" && pwd)

# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"
enter_namespaces "$out" "$cache" "$suite" "$options"

name=$suite-check
# The check's own lines; the suite's log, copied beside it, keeps its name.
log=$out/$name/meson-logs/testlog-quick-start.json
# The mirror debootstrap uses when given none, as it names it.
archive=$(sed -n 's/^DEF_MIRROR="\(.*\)"$/\1/p' "$(command -v debootstrap)")
[ -n "$archive" ] || { say "cannot tell debootstrap's default mirror"; exit 1; }
# The README's line that gets make and git, as printed there.
readme_line=$(sed -n 's/^\(apt-get update && apt-get install .* make git\)$/\1/p' \
	"$source_dir/README.md")
[ -n "$readme_line" ] || { say "README.md has no apt-get line for make and git"; exit 1; }
clone=/root/rotation-service-plugin-streamer

# page_block TEXT: the first sh block of docs/integrating.md that holds TEXT.
page_block() {
	python3 - "$source_dir/docs/integrating.md" "$1" <<'PY'
import re, sys
page = open(sys.argv[1]).read()
blocks = [b for b in re.findall(r"^```sh\n(.*?)^```$", page, re.S | re.M) if sys.argv[2] in b]
if not blocks:
    sys.exit(f"docs/integrating.md has no sh block with {sys.argv[2]}")
print(blocks[0], end="")
PY
}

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

# step NAME COMMAND...: one step of the quick start in the root, its output
# in OUT/SUITE-check.STEP.log; a failure shows the log's end and is a FAIL line.
step() {
	local step=$1 step_log=$out/$name.$1.log
	shift
	say "$suite: $*"
	in_root "$@" >"$step_log" 2>&1 && return
	tail -n 30 "$step_log"
	verdict "$step" FAIL
	return 1
}

rm -rf "${out:?}/$name" "$out/$name".*.log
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

# The tracked files, as a repository to clone once git is there.
tracked_files "$root/srv/origin"

status=0
step make-and-git sh -c "$readme_line" &&
	step clone sh -c "cd /srv/origin && git init -q && git add -A &&
		git -c user.name=check -c user.email=check@localhost commit -q -m tracked &&
		git clone -q /srv/origin $clone" &&
	step make-check make -C "$clone" check ${options:+MESON_OPTIONS="$options"} ||
	status=1
[ "$status" = 0 ] || [ -f "$root/$clone/build/meson-logs/testlog.json" ] ||
	{ close_root; exit 1; }
tail -n 12 "$out/$name.make-check.log"
mkdir -p "$out/$name"
cp -r "$root/$clone/build/meson-logs" "$out/$name/" ||
	{ verdict "make check ran its suite" FAIL; status=1; }

# page_step NAME TEXT [STDIN [AFTER]]: the page's block that holds TEXT run
# in the clone, STDIN given to it and the command AFTER run after it; a line
# of the suite's log.
page_step() {
	local block
	block=$(page_block "$2") || { verdict "docs/integrating.md: $1" FAIL; return 1; }
	printf 'set -e\ncd %s\n%s\n%s\n' "$clone" "$block" "${4:-}" >"$root/srv/page.sh"
	printf '%b' "${3:-}" >"$root/srv/page.in"
	say "$suite: docs/integrating.md: $1"
	echo "== $1" >>"$out/$name.page.log"
	if in_root bash -c 'bash /srv/page.sh </srv/page.in' >>"$out/$name.page.log" 2>&1; then
		verdict "docs/integrating.md: $1" OK
	else
		tail -n 30 "$out/$name.page.log"
		verdict "docs/integrating.md: $1" FAIL
		return 1
	fi
}
if [ "$status" = 0 ]; then
	page_step "building and installing" "meson setup build-plugin" || status=1
	# The host takes the page's commands; the streamer it writes to says so.
	# The streamer and the bus are ended as the page says after the block,
	# once the streamer is ready.
	# shellcheck disable=SC2016
	if page_step "the tools on a private bus" "rotation-host --debug" 'set 2 180\nquit\n' \
		'for _ in $(seq 100); do grep -q ^ready: /tmp/streamer.log && break; sleep 0.1; done
kill %1; kill $(cat /tmp/rotation-bus.pid)' &&
		! grep -q '^ready: com.tesk.Streamer with 4 channels$' "$root/tmp/streamer.log"; then
		cat "$root/tmp/streamer.log"
		verdict "docs/integrating.md: the streamer of the tools' example started" FAIL
		status=1
	fi
fi
close_root
# A skip is a test that did not run: the quick start promises every test.
"$source_dir/build-aux/test-summary.sh" --no-skips "$out/$name" || status=1
exit "$status"
