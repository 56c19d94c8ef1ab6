#!/usr/bin/env bash
# A Ctrl-C in the middle of make demo, which reaches every process of the
# demo at once, ends it with status 130 and leaves no process and no bus
# socket behind.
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

# A process group of its own, as a terminal's foreground job, and SIGINT
# handled as in a terminal (a background job of a script ignores it).
mkfifo "$tmp/out"
env --default-signal=INT setsid "$demo" "$build" >"$tmp/out" 2>&1 &
group=$!
exec 3<"$tmp/out"
IFS= read -r -t "$limit" -u 3 line || { echo "FAIL: the demo said nothing"; exit 1; }
# demo: a private bus daemon stands in for the system bus: unix:path=P,guid=G
socket=${line#*unix:path=}
socket=${socket%%,*}
if [ "$socket" = "$line" ] || [ ! -S "$socket" ]; then
	echo "FAIL: no bus socket in: $line"
	exit 1
fi
kill -INT -- "-$group"
status=0
wait "$group" || status=$?
cat <&3 >"$tmp/rest" || true
failures=0
[ "$status" = 130 ] || { echo "FAIL: the demo ended with $status, not 130"; failures=1; }
if [ -e "$socket" ]; then
	echo "FAIL: the bus socket $socket is left behind"
	rm -f "$socket"
	failures=1
fi
for _ in $(seq 50); do
	kill -0 -- "-$group" 2>/dev/null || break
	sleep 0.1
done
if kill -0 -- "-$group" 2>/dev/null; then
	echo "FAIL: processes of the demo are left behind"
	failures=1
fi
[ "$failures" = 0 ] && echo "ok: interrupted, with nothing left behind"
exit "$failures"
