#!/usr/bin/env bash
# make demo: the plug-in at work, end to end. A private bus daemon stands in
# for the system bus; the stand-in host (rotation-host) loads the built
# plug-in with 4 channels, and the stand-in streamer (streamer-stub), which
# publishes 3, comes late and restarts. Every line says who says it: demo,
# host, plugin or streamer.
#
# Usage: tools/demo.sh BUILD_DIR
# Exit status: 0 when every channel of the streamer ends equal to the host's,
# 1 otherwise or on any failure, 2 on bad usage, 130 when interrupted. Every process it
# starts is ended on the way out.
set -euo pipefail

if [ $# -ne 1 ]; then
	echo "usage: tools/demo.sh BUILD_DIR (make demo builds and plays it)" >&2
	exit 2
fi
build=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
host_exe=$build/tools/rotation-host
stub_exe=$build/tools/streamer-stub
bus_config=$source_dir/tests/system-bus.conf
# How long the next event may take to show.
timeout=$((10 * ${TEST_TIMEOUT_MULTIPLIER:-1}))
# Cross-built programs run under the emulator.
read -r -a wrapper <<<"${TEST_EXE_WRAPPER:-}"
# The same lines whoever starts it (meson test asks for GLib's debug lines).
unset G_MESSAGES_DEBUG

# shellcheck source=events.sh
. "$source_dir/tools/events.sh"

tmp=$(mktemp -d)
bus_pid=
host_pid=
stub_pid=
ask_pid=
# A gdbus of ask_bus () may be asking as the demo is cut short: it ignores
# the Ctrl-C, as a job in the background does.
trap 'kill "$ask_pid" 2>/dev/null || true; end_processes' EXIT
trap 'echo "demo: interrupted"; exit 130' INT TERM

fail() {
	echo "demo: FAIL: $*"
	exit 1
}

for exe in "$host_exe" "$stub_exe"; do
	[ -x "$exe" ] || fail "$exe is not built; run make demo"
done

# Every process writes its lines into one pipe, which the demo reads and
# prints in the order they came.
mkfifo "$tmp/events"
exec 3<>"$tmp/events"

declare -a host_rotation=()

# Notes a channel value the host shows.
on_event() {
	if [[ $event =~ ^host:\ channel\ ([0-9]+):\ current-rotation\ =\ (-?[0-9]+)$ ]]; then
		host_rotation[BASH_REMATCH[1]]=${BASH_REMATCH[2]}
	fi
}

# Narrates, after the lines that came before.
say() {
	echo "demo: $*" >&3
	expect "^demo: "
}

start_streamer() {
	"${wrapper[@]}" "$stub_exe" --channels 3 </dev/null \
		> >(exec sed -u 's/^/streamer: /' >&3) 2>&1 &
	stub_pid=$!
}

# Its socket goes into $tmp, which goes on the way out: a Ctrl-C also reaches
# the daemon, which then has no time to remove it.
exec {bus_output}< <(exec dbus-daemon --config-file="$bus_config" --address="unix:dir=$tmp" \
	--nofork --print-address=1 </dev/null 2>"$tmp/bus.log")
bus_pid=$!
IFS= read -r -t "$timeout" -u "$bus_output" address ||
	fail "the bus daemon did not start: $(cat "$tmp/bus.log")"
export DBUS_SYSTEM_BUS_ADDRESS=$address

say "a private bus daemon stands in for the system bus: $address"
say "the host starts with 4 channels at 0 90 180 270 while the streamer is absent"
mkfifo "$tmp/commands"
"${wrapper[@]}" "$host_exe" --debug 0 90 180 270 <"$tmp/commands" >&3 2>&3 &
host_pid=$!
exec 4>"$tmp/commands"
expect '^host: ready:' '^plugin: debug: com.tesk.Streamer disappeared'

say "a change while the streamer is absent is ignored"
send set 2 45
expect '^plugin: debug: property_notify called but streamer is not up'

say "the streamer starts with 3 channels and receives the full push;" \
	"channel 4 is not there, so its write fails with a warning"
start_streamer
expect '^streamer: ready:' \
	'^streamer: channel 1: Rotation = 0$' \
	'^streamer: channel 2: Rotation = 45$' \
	'^streamer: channel 3: Rotation = 180$' \
	'^plugin: warning: .*/Channel/4'

say "live changes arrive one by one"
for change in 1:90 3:270 2:180; do
	send set "${change%:*}" "${change#*:}"
	expect "^streamer: channel ${change%:*}: Rotation = ${change#*:}\$"
done

say "the streamer stops; a change meanwhile is ignored"
stop_streamer
expect '^plugin: debug: com.tesk.Streamer disappeared'
send set 1 180
expect '^plugin: debug: property_notify called but streamer is not up'

say "the streamer starts again and receives everything again"
start_streamer
expect '^streamer: ready:' \
	'^streamer: channel 1: Rotation = 180$' \
	'^streamer: channel 2: Rotation = 180$' \
	'^streamer: channel 3: Rotation = 270$' \
	'^plugin: warning: .*/Channel/4'

say "comparing every channel the streamer publishes with the host's value"
send show
expect '^host: channel 4: current-rotation'

# Asks the bus, in the background, so that a signal is handled at once. What
# gdbus says when the demo is cut short, and the bus gone, stays unsaid.
ask_bus() {
	gdbus "$@" >"$tmp/reply" 2>"$tmp/reply.err" </dev/null &
	ask_pid=$!
	wait "$ask_pid" || fail "gdbus $1 failed: $(<"$tmp/reply.err")"
	ask_pid=
	reply=$(<"$tmp/reply")
}

ask_bus introspect --system --dest com.tesk.Streamer --object-path /com/tesk/Streamer/Video/Channel
channels=()
while read -r word number brace; do
	[[ $word == node && $number =~ ^[0-9]+$ && $brace == "{" ]] && channels+=("$number")
done <<<"$reply"
[ "${#channels[@]}" -gt 0 ] || fail "the streamer publishes no channels"
mismatches=0
for channel in $(printf '%s\n' "${channels[@]}" | sort -n); do
	ask_bus call --system --timeout "$timeout" --dest com.tesk.Streamer \
		--method org.freedesktop.DBus.Properties.Get \
		--object-path "/com/tesk/Streamer/Video/Channel/$channel" \
		com.tesk.Streamer.Video.Channel Rotation
	# The reply reads (<90>,).
	value=${reply#(<}
	value=${value%>,)}
	expected=${host_rotation[channel]:-none}
	if [ "$value" = "$expected" ]; then
		say "channel $channel: streamer $value, host $expected: equal"
	else
		say "channel $channel: streamer $value, host $expected: DIFFERENT"
		mismatches=$((mismatches + 1))
	fi
done

send quit
expect '^host: quit'
status=0
wait "$host_pid" || status=$?
host_pid=
[ "$status" = 0 ] || fail "the host exited with status $status"
stop_streamer

count=${#channels[@]}
if [ "$mismatches" -gt 0 ]; then
	echo "demo: FAIL: $mismatches of the streamer's $count channels differ from the host"
	exit 1
fi
echo "demo: OK: all $count channels of the streamer equal the host's"
