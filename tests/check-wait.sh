#!/usr/bin/env bash
# A script's wait and quit keep their order with the plug-in's push, on a
# private bus.
#
# wait: a script waits for the streamer and then changes a channel. When the
# host says the streamer is there, the streamer must hold the whole push of
# the host's values already; the change then comes after it. The streamer
# answers each write late (DELAY_MS), so that a wait that read on before the
# push was over shows, in every run, as a push not taken in yet: the host's
# watch is called back before the plug-in's, which then begins its push.
# Played WAIT_RUNS times (default 2) against a streamer already there and as
# many against one started with the host.
#
# quit: a quit, or the end of the commands, read before the plug-in has had
# the streamer's appearance ends the host only once the push is over: its
# streamer holds every value.
set -euo pipefail

# shellcheck source=tools-on-private-bus.sh
. "$(dirname "$0")/tools-on-private-bus.sh" "$@"

runs=${WAIT_RUNS:-2}
delay_ms=${DELAY_MS:-300}
tmp=$(mktemp -d)
stub_pid=
host_pid=
trap '[ -z "$host_pid" ] || kill "$host_pid" 2>/dev/null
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

# start_stub [OPTION...]: a streamer, with OPTIONs, ready to take writes.
# Its output is emptied here, before it starts: the background process's
# own redirection may come only after the wait has read the lines of the
# one before, and taken them for its own.
start_stub() {
	: >"$tmp/stub.out"
	"${stub[@]}" "$@" >>"$tmp/stub.out" 2>&1 &
	stub_pid=$!
	wait_for "$tmp/stub.out" '^ready: ' || { echo "FAIL: the streamer did not start"; cat "$tmp/stub.out"; exit 1; }
}

# What the streamer holds once the host says it is there, and what it takes
# in all: the push of the host's values, then the change; and the host's own
# lines in that order too.
pushed='1=0 2=90 3=180 4=270'
pushed_then_set="$pushed 2=45"
ready_line='host: com.tesk.Streamer is on the system bus'
host_lines=$'host: com.tesk.Streamer is on the system bus\nhost: set channel 2: current-rotation = 45\nhost: quit'

# play_wait WHAT FROM: one run of the waiting script, fed a line at a time;
# the streamer's writes from line FROM of its output on.
play_wait() {
	local status=0 at_ready got
	rm -f "$tmp/in"
	mkfifo "$tmp/in"
	: >"$tmp/host.out"
	timeout "$limit" "${host[@]}" <"$tmp/in" >>"$tmp/host.out" 2>&1 &
	host_pid=$!
	exec 3>"$tmp/in"
	echo 'wait 10' >&3
	if wait_for "$tmp/host.out" -x "$ready_line"; then
		at_ready=$(writes "$tmp/stub.out" "$2")
	else
		at_ready="no \"$ready_line\""
	fi
	printf 'set 2 45\nquit\n' >&3
	exec 3>&-
	wait "$host_pid" || status=$?
	host_pid=
	got=$(writes "$tmp/stub.out" "$2")
	if [ "$at_ready" != "$pushed" ]; then
		got="$got (when the host said it was there: ${at_ready:-nothing})"
	fi
	if [ "$(grep -x -e "$ready_line" -e 'host: set channel 2: .*' \
	        -e 'host: quit' "$tmp/host.out")" != "$host_lines" ]; then
		got="$got (the host's lines out of order)"
	fi
	check "$1" "$status" "$got" "$pushed_then_set"
}

start_stub --delay-ms "$delay_ms"
for ((run = 0; run < runs; run++)); do
	play_wait "wait, the streamer already there, run $run" "$(($(wc -l <"$tmp/stub.out") + 1))"
done
stop_stub
there_failures=$failures

for ((run = 0; run < runs; run++)); do
	: >"$tmp/stub.out"
	"${stub[@]}" --delay-ms "$delay_ms" >>"$tmp/stub.out" 2>&1 &
	stub_pid=$!
	play_wait "wait, the streamer started with the host, run $run" 1
	stop_stub
done
wait_failures=$failures

# The script, run against a streamer already there, and what the streamer
# then holds: the host reads the script's end before the plug-in has had the
# streamer's appearance, which comes later than the host's own (see
# watch_streamer), and must still end only after its push.
quit_cases=(
	'quit\n|1=0 2=90 3=180 4=270'
	'set 2 45\n|1=0 2=45 3=180 4=270'
)
start_stub
for case in "${quit_cases[@]}"; do
	IFS='|' read -r script wanted <<<"$case"
	from=$(($(wc -l <"$tmp/stub.out") + 1))
	status=0
	printf '%b' "$script" | timeout "$limit" "${host[@]}" >"$tmp/host.out" 2>&1 || status=$?
	label=${script%\\n}
	check "the script \"${label//\\n/; }\" read at once" "$status" \
		"$(writes "$tmp/stub.out" "$from")" "$wanted"
done
stop_stub

if [ "$failures" != 0 ]; then
	echo "FAIL: $there_failures of $runs waits with the streamer there," \
		"$((wait_failures - there_failures)) of $runs with it starting," \
		"$((failures - wait_failures)) of ${#quit_cases[@]} quits"
	exit 1
fi
echo "ok: $runs waits each with the streamer there and starting, each after the push, then the change;" \
	"${#quit_cases[@]} scripts that end at once, each ending after the push"
