#!/usr/bin/env bash
# A script's wait and quit keep their order with the plug-in's push, on a
# private bus.
#
# wait: a script waits for the streamer and then changes a channel. The
# streamer must get the whole push of the host's values first and the change
# after it: had wait returned before the push was over, the change would be
# dropped (the plug-in does not have the streamer yet) and the push would
# carry it instead. Played WAIT_RUNS times (default 50) against a streamer
# already there and as many against one started with the host. The host's
# watch and the plug-in's are called back in either order, as GLib's threads
# happen to run; a wait that returns early shows in every run where the
# host's comes first.
#
# quit: a quit, or the end of the commands, read while the bus daemon is held
# stopped (as a busy one may be at boot) ends the host only once the push it
# then learns is due is over: its streamer holds every value.
set -euo pipefail

# shellcheck source=tools-on-private-bus.sh
. "$(dirname "$0")/tools-on-private-bus.sh" "$@"

runs=${WAIT_RUNS:-50}
tmp=$(mktemp -d)
stub_pid=
daemon=
trap '[ -z "$daemon" ] || kill -CONT "$daemon" 2>/dev/null
	[ -z "$stub_pid" ] || kill "$stub_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
host=("${wrapper[@]}" "$ROTATION_HOST" --plugin "$ROTATION_PLUGIN" 0 90 180 270)
stub=("${wrapper[@]}" "$STREAMER_STUB" --channels 4)
failures=0

# writes FILE FROM: the writes the streamer took, from line FROM of its
# output on, in their order: "CHANNEL=DEGREES ...".
writes() {
	tail -n +"$2" "$1" | sed -n 's/^channel \([0-9]*\): Rotation = \(-*[0-9]*\)$/\1=\2/p' | paste -sd ' '
}

# check WHAT STATUS GOT WANTED: one run's outcome; the first few failures
# show the host's output.
check() {
	if [ "$2" != 0 ] || [ "$3" != "$4" ]; then
		failures=$((failures + 1))
		if [ "$failures" -le 3 ]; then
			echo "FAIL: $1: status $2, the streamer took: ${3:-nothing} (wanted: $4)"
			sed 's/^/    /' "$tmp/host.out"
		fi
	fi
}

# stop_stub: ends the streamer and waits for it, so that the name is free.
stop_stub() {
	kill "$stub_pid" 2>/dev/null || true
	wait "$stub_pid" || true
	stub_pid=
}

start_stub() {
	"${stub[@]}" >"$tmp/stub.out" 2>&1 &
	stub_pid=$!
	wait_for "$tmp/stub.out" '^ready: ' || { echo "FAIL: the streamer did not start"; cat "$tmp/stub.out"; exit 1; }
}

# The push of the host's values, then the change; and the host's own lines in
# that order too.
pushed_then_set='1=0 2=90 3=180 4=270 2=45'
host_lines=$'host: com.tesk.Streamer is on the system bus\nhost: set channel 2: current-rotation = 45\nhost: quit'

# play_wait WHAT FROM: one run of the waiting script; the streamer's writes
# from line FROM of its output on.
play_wait() {
	local status=0 got
	printf 'wait 10\nset 2 45\nquit\n' | timeout "$limit" "${host[@]}" >"$tmp/host.out" 2>&1 || status=$?
	got=$(writes "$tmp/stub.out" "$2")
	if [ "$(grep -x -e 'host: com.tesk.Streamer is on the system bus' -e 'host: set channel 2: .*' \
	        -e 'host: quit' "$tmp/host.out")" != "$host_lines" ]; then
		got="$got (the host's lines out of order)"
	fi
	check "$1" "$status" "$got" "$pushed_then_set"
}

start_stub
for ((run = 0; run < runs; run++)); do
	play_wait "wait, the streamer already there, run $run" "$(($(wc -l <"$tmp/stub.out") + 1))"
done
stop_stub
there_failures=$failures

for ((run = 0; run < runs; run++)); do
	"${stub[@]}" >"$tmp/stub.out" 2>&1 &
	stub_pid=$!
	play_wait "wait, the streamer started with the host, run $run" 1
	stop_stub
done
wait_failures=$failures

# The bus daemon's process, as the bus itself tells.
daemon=$(gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
	--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.DBus </dev/null |
	sed -n 's/^(uint32 \([0-9]*\),)$/\1/p')
[ -n "$daemon" ] || { echo "FAIL: the bus daemon does not tell its process"; exit 1; }

# The script, the host's line that says it has read the script's end, and
# what the streamer then holds.
quit_cases=(
	'quit\n|host: quit|1=0 2=90 3=180 4=270'
	'set 2 45\n|host: end of commands|1=0 2=45 3=180 4=270'
)
start_stub
for case in "${quit_cases[@]}"; do
	IFS='|' read -r script line wanted <<<"$case"
	from=$(($(wc -l <"$tmp/stub.out") + 1))
	kill -STOP "$daemon"
	printf '%b' "$script" | timeout "$limit" "${host[@]}" >"$tmp/host.out" 2>&1 &
	host_pid=$!
	tries=$((limit * 20))
	until grep -qx -- "$line" "$tmp/host.out" || ! kill -0 "$host_pid" 2>/dev/null; do
		tries=$((tries - 1))
		[ "$tries" -gt 0 ] || break
		sleep 0.05
	done
	kill -CONT "$daemon"
	status=0
	wait "$host_pid" || status=$?
	label=${script%\\n}
	check "the script \"${label//\\n/; }\" read with the bus stopped, up to \"$line\"" "$status" \
		"$(writes "$tmp/stub.out" "$from")" "$wanted"
done
stop_stub

if [ "$failures" != 0 ]; then
	echo "FAIL: $there_failures of $runs waits with the streamer there," \
		"$((wait_failures - there_failures)) of $runs with it starting," \
		"$((failures - wait_failures)) of ${#quit_cases[@]} quits"
	exit 1
fi
echo "ok: $runs waits each with the streamer there and starting, the push then the change;" \
	"${#quit_cases[@]} quits read with the bus stopped, each after the push"
