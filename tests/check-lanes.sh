#!/usr/bin/env bash
# CI's lanes (build-aux/lanes.sh), played with gates of a few lines: a
# failed gate fails the run, its log follows it whole and the gates after it
# still run; a gate that waits for another lane's starts after that one
# ended; the closing lines give each gate's end; a process a gate leaves
# running ends with its lane; and SIGINT (Ctrl-C) ends the run and every
# lane's processes at once. The lanes need pid and mount namespaces, as
# .ci/run, which runs as root: otherwise the test is skipped.
# Usage: check-lanes.sh SOURCE_DIR
set -euo pipefail

if [ "${1:-}" != --lane ] && [ "${1:-}" != --run ]; then
	source_dir=$(realpath "${1:?usage: check-lanes.sh SOURCE_DIR}")
	export LANES=$source_dir/build-aux/lanes.sh
	if ! unshare --pid --fork --kill-child --mount --mount-proc true 2>/dev/null; then
		echo "SKIP: no pid and mount namespaces of its own here (CI's lanes run as root)"
		exit 77
	fi
fi
# shellcheck source=../build-aux/lanes.sh
. "$LANES"

lane_first() {
	gate passes sh -c 'echo output | tr a-z A-Z; sleep 1'
	gate fails sh -c 'printf "first line\nlast line\n"; exit 3'
	gate after-a-failure true
	# Alive once its gate and lane are over, it writes the file only if
	# nothing ended it.
	gate leaves-a-process sh -c '{ sleep 1; touch "$0"; } >/dev/null 2>&1 &' "$LEFT_RUNNING"
}
# Its gate fails unless it starts once the other lane's has ended.
lane_second() {
	after fails
	gate waits sh -c 'test -e "$0/fails.status"' "$ci_logs"
}
# Its gate outlives a SIGINT of its own, as one that handles it may.
lane_long() {
	gate runs-long sh -c 'trap "" INT; sleep 2; touch "$0"' "$LEFT_RUNNING"
}
self=$(realpath "$0")
[ "${1:-}" != --lane ] || lane_main "$2"
# --run LOGS LANE...: a run of the LANEs, as .ci/run makes one.
if [ "${1:-}" = --run ]; then
	ci_logs=$2
	shift 2
	run_lanes "$self" "$@"
	exit
fi

tmp=$(mktemp -d)
group=
# An interrupted run that outlived its SIGINT ends here, by its group.
trap '[ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true; rm -rf "$tmp"' EXIT
fail() {
	echo "FAIL: $*"
	sed 's/^/    /' "$tmp/out"
	exit 1
}

export LEFT_RUNNING=$tmp/left-running
status=0
"$self" --run "$tmp/logs" first second >"$tmp/out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "the run with a failed gate ended with status $status, not 1"
sed -n '/fails: FAILED (status 3)/,/fails: end of its log/p' "$tmp/out" >"$tmp/failed"
[ "$(sed '1d;$d' "$tmp/failed")" = $'first line\nlast line' ] ||
	fail "the failed gate's log does not follow it whole"
for line in 'passes *first *[0-9]* s.*: passed' 'fails *first .*: FAILED (status 3)' \
	'after-a-failure *first .*: passed' 'leaves-a-process *first .*: passed' \
	'waits *second .*: passed'; do
	grep -q "^ci:   $line\$" "$tmp/out" || fail "no closing line $line"
done
[ "$(grep -c '^ci:   ' "$tmp/out")" = 5 ] || fail "not one closing line for each of the 5 gates"
grep -qx OUTPUT "$tmp/logs/passes.log" || fail "a passed gate's log is not in its file"
! grep -q OUTPUT "$tmp/out" || fail "a passed gate's log is on the console"
sleep 2
[ ! -e "$LEFT_RUNNING" ] || fail "a process that a gate left running outlived its lane"
echo "ok: a failed gate fails the run, its log whole, the other gates run and wait as told, and a process left running ends with its lane"

# A process group of its own, as a terminal's foreground job, which Ctrl-C
# sends SIGINT to whole, and SIGINT handled as in a terminal (a background
# job of a script ignores it).
env --default-signal=INT setsid "$self" --run "$tmp/logs-interrupted" long >"$tmp/out" 2>&1 &
group=$!
for _ in $(seq 100); do
	grep -q 'runs-long: started' "$tmp/out" && break
	sleep 0.1
done
kill -INT -- "-$group"
status=0
wait "$group" || status=$?
group=
[ "$status" = 130 ] || fail "the interrupted run ended with status $status, not 130"
grep -q '^ci: interrupted: the lanes ended$' "$tmp/out" || fail "the interrupted run does not say so"
sleep 3
[ ! -e "$LEFT_RUNNING" ] || fail "a gate's process outlived the interrupted run"
echo "ok: SIGINT, as Ctrl-C, ends the run and every process of its lanes"
