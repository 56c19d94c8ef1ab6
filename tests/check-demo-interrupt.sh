#!/usr/bin/env bash
# A Ctrl-C in make demo, which reaches every process of the demo at once,
# ends it with status 130 and leaves nothing behind: no process, no bus
# socket, and nothing in its TMPDIR, where the demo makes its folder. Cut
# short at its start, in the middle of the streamer's first push, and as it
# compares the streamer's values with the host's at the end.
# Usage: check-demo-interrupt.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check-demo-interrupt.sh BUILD_DIR}
demo=$(cd "$(dirname "$0")/.." && pwd)/tools/demo.sh
limit=$((10 * ${TEST_TIMEOUT_MULTIPLIER:-1}))

tmp=$(mktemp -d)
group=
cleanup() {
	[ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true
	rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# interrupt_after PATTERN: the demo cut short once it printed a line that
# matches PATTERN (an extended regular expression).
interrupt_after() {
	local pattern=$1 line socket status=0
	rm -rf "$tmp/tmpdir" "$tmp/out"
	mkdir "$tmp/tmpdir"
	mkfifo "$tmp/out"
	# A process group of its own, as a terminal's foreground job, and SIGINT
	# handled as in a terminal (a background job of a script ignores it).
	TMPDIR=$tmp/tmpdir env --default-signal=INT setsid "$demo" "$build" >"$tmp/out" 2>&1 &
	group=$!
	exec 3<"$tmp/out"
	IFS= read -r -t "$limit" -u 3 line || { fail "$pattern: the demo said nothing"; return; }
	# demo: a private bus daemon stands in for the system bus: unix:path=P,guid=G
	socket=${line#*unix:path=}
	socket=${socket%%,*}
	if [ "$socket" = "$line" ] || [ ! -S "$socket" ]; then
		fail "$pattern: no bus socket in: $line"
		return
	fi
	until [[ $line =~ $pattern ]]; do
		IFS= read -r -t "$limit" -u 3 line || { fail "$pattern: the demo never said it"; return; }
	done
	kill -INT -- "-$group"
	wait "$group" || status=$?
	cat <&3 >/dev/null || true
	exec 3<&-
	[ "$status" = 130 ] || fail "$pattern: the demo ended with $status, not 130"
	if [ -e "$socket" ]; then
		fail "$pattern: the bus socket $socket is left behind"
		rm -f "$socket"
	fi
	for _ in $(seq 50); do
		kill -0 -- "-$group" 2>/dev/null || break
		sleep 0.1
	done
	if kill -0 -- "-$group" 2>/dev/null; then
		fail "$pattern: processes of the demo are left behind"
		kill -KILL -- "-$group" 2>/dev/null || true
	fi
	group=
	local left
	left=$(ls -A "$tmp/tmpdir")
	[ -z "$left" ] || fail "$pattern: left in its TMPDIR: $left"
}

interrupt_after '^demo: a private bus daemon'
interrupt_after '^streamer: channel 1: Rotation = 0$'
interrupt_after '^host: channel 4: current-rotation'
[ "$failures" = 0 ] && echo "ok: interrupted at each point, with nothing left behind"
exit "$failures"
