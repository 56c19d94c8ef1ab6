#!/usr/bin/env bash
# A script that waits for the streamer, sets a channel and quits leaves the
# streamer holding every value of the host, whether the streamer was there
# before the host or starts at the same moment: wait returns only once the
# plug-in has had the streamer's appearance and pushed, and quit cuts no
# push short. Each way is played WAIT_RUNS times (default 50), on a private
# bus: the host's watch and the plug-in's are called back in either order.
set -euo pipefail

# shellcheck source=tools-on-private-bus.sh
. "$(dirname "$0")/tools-on-private-bus.sh" "$@"

runs=${WAIT_RUNS:-50}
tmp=$(mktemp -d)
stub_pid=
trap '[ -z "$stub_pid" ] || kill "$stub_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
host=("${wrapper[@]}" "$ROTATION_HOST" --plugin "$ROTATION_PLUGIN" 0 90 180 270)
stub=("${wrapper[@]}" "$STREAMER_STUB" --channels 4)
script='wait 10\nset 2 45\nquit\n'
# What the streamer holds after it, channels 1 to 4.
wanted='0 45 180 270'
failures=0

# play WAY FILE FROM: one run of the script; the streamer's writes in FILE
# from line FROM on must leave it holding the host's values.
play() {
	local status=0 held
	printf "$script" | timeout "$limit" "${host[@]}" >"$tmp/host.out" 2>&1 || status=$?
	held=$(tail -n +"$3" "$2" | sed -n 's/^channel \([1-4]\): Rotation = \(-*[0-9]*\)$/\1 \2/p' |
		awk '{ last[$1] = $2 } END { print last[1], last[2], last[3], last[4] }')
	if [ "$status" != 0 ] || [ "$held" != "$wanted" ]; then
		failures=$((failures + 1))
		if [ "$failures" -le 3 ]; then
			echo "FAIL: $1: status $status, the streamer holds ${held// /, } (wanted ${wanted// /, })"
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

# Already there: one streamer, ready before each host starts.
"${stub[@]}" >"$tmp/there.out" 2>&1 &
stub_pid=$!
wait_for "$tmp/there.out" '^ready: ' || { echo "FAIL: the streamer did not start"; cat "$tmp/there.out"; exit 1; }
for ((run = 0; run < runs; run++)); do
	play "streamer already there, run $run" "$tmp/there.out" "$(($(wc -l <"$tmp/there.out") + 1))"
done
stop_stub
there_failures=$failures

# Started with the host: a new streamer for each run.
for ((run = 0; run < runs; run++)); do
	"${stub[@]}" >"$tmp/with.out" 2>&1 &
	stub_pid=$!
	play "streamer started with the host, run $run" "$tmp/with.out" 1
	stop_stub
done

if [ "$failures" != 0 ]; then
	echo "FAIL: $there_failures of $runs runs with the streamer there, $((failures - there_failures)) of $runs with it starting"
	exit 1
fi
echo "ok: $runs runs each, the streamer there and starting, each ending with the host's values"
