#!/usr/bin/env bash
# The plug-in's writes, as the rotation service makes them (the stand-in host
# loading the built plug-in), reaching streamers of the stacks of the field
# on a private bus: the push and a live change, on gdbus-codegen skeletons
# (what a streamer that acts on them sees of each write) and on sd-bus, with
# and without SD_BUS_VTABLE_UNPRIVILEGED, from the streamer's user and from
# another; and a streamer the bus starts from its service file, killed, and
# started again by the next write.
#
# The writes from another user than the streamer's run the host as nobody,
# which only root can become: as an ordinary user those cases are skipped,
# and the test then ends as skipped once every other case has passed.
set -euo pipefail

# shellcheck source=tools-on-private-bus.sh
. "$(dirname "$0")/tools-on-private-bus.sh" "$@"
# shellcheck source=streamers-on-private-bus.sh
. "$(dirname "$0")/streamers-on-private-bus.sh"

# run_host COMMANDS HOST...: the host with COMMANDS (a printf format) on
# its standard input, its lines in $tmp/host.out; it must end with 0.
run_host() {
	local commands=$1 status=0
	shift
	# shellcheck disable=SC2059 # the commands are a format
	printf "$commands" | timeout "$limit" "$@" >"$tmp/host.out" 2>&1 || status=$?
	[ "$status" = 0 ] || { fail "the host ended with status $status:"; sed 's/^/  /' "$tmp/host.out"; }
}

# writes FILE: the writes a streamer printed, as "CHANNEL DEGREES,...".
writes() {
	sed -n 's/^channel \([0-9]*\): Rotation = \(-*[0-9]*\)$/\1 \2/p' "$1" | paste -sd, -
}

warnings() {
	grep '^plugin: warning: ' "$tmp/host.out" || true
}

# A skeleton notifies on every write, of the value it holds too: the push's
# 0 to channel 1, which holds 0 from the start, and the change of channel 2
# to the 90 it holds; it sends PropertiesChanged only for a new value. Its
# lines of each kind come in order; those of the two kinds need not.
start_streamer "${codegen[@]}" 2
run_host 'wait 10\nset 2 90\nset 2 180\nquit\n' "${host[@]}" 0 90
wait_for "$tmp/streamer.out" -xF 'channel 2: PropertiesChanged Rotation = 180' ||
	fail "gdbus-codegen: no PropertiesChanged for the last write"
notified=$(sed -n 's/^channel \([0-9]*\): notify::rotation = /\1 /p' "$tmp/streamer.out" | paste -sd, -)
changed=$(sed -n 's/^channel \([0-9]*\): PropertiesChanged Rotation = /\1 /p' "$tmp/streamer.out" | paste -sd, -)
[ "$notified" = '1 0,2 90,2 90,2 180' ] || fail "gdbus-codegen: notify::rotation for $notified"
[ "$changed" = '2 90,2 180' ] || fail "gdbus-codegen: PropertiesChanged for $changed"
[ -z "$(warnings)" ] || fail "gdbus-codegen: $(warnings)"
stop_streamer

# sd-bus: the push and a change reach a streamer that marks Rotation
# unprivileged, from any user; one that does not takes writes from root and
# its own user only, and refuses every other's with AccessDenied, each a
# warning of the plug-in's (which ends sd-bus's text with a full stop of its
# own). A channel the streamer lacks is its UnknownObject, also a warning.
# Each case: the flag, the streamer's user, the host's: the test's own
# ("self"), or nobody.
denied='plugin: warning: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Access to com.tesk.Streamer.Video.Channel.Rotation() not permitted..'
unknown="plugin: warning: GDBus.Error:org.freedesktop.DBus.Error.UnknownObject: Unknown object '/com/tesk/Streamer/Video/Channel/4'.."
for case in '--unprivileged self nobody' '- self self' '- nobody nobody' '- self nobody'; do
	read -r option streamer_user host_user <<<"$case"
	[ "$option" = - ] && option=
	name="sd-bus ${option:-without --unprivileged}, the streamer as $streamer_user, the host as $host_user"
	if [ "$streamer_user/$host_user" != self/self ] && [ -z "${others+set}" ]; then
		skip "$name"
		continue
	fi
	if [ "$streamer_user" = self ]; then
		start_streamer "${sd_bus[@]}" --channels 3 $option
	else
		start_streamer "${others_sd_bus[@]}" --channels 3 $option
	fi
	if [ "$host_user" = self ]; then
		run_host 'wait 10\nset 1 0\nquit\n' "${host[@]}" 90 180 270 45
	else
		run_host 'wait 10\nset 1 0\nquit\n' "${others_host[@]}" 90 180 270 45
	fi
	if [ "$case" = '- self nobody' ]; then
		wanted_writes='' wanted_warnings=$(printf '%s\n' "$denied" "$denied" "$denied" "$unknown" "$denied")
	else
		wanted_writes='1 90,2 180,3 270,1 0' wanted_warnings=$unknown
	fi
	[ "$(writes "$tmp/streamer.out")" = "$wanted_writes" ] ||
		fail "$name: written ${wanted_writes:-nothing}, not $(writes "$tmp/streamer.out")"
	[ "$(warnings)" = "$wanted_warnings" ] ||
		{ fail "$name: the warnings are not these:"; echo "$wanted_warnings"; sed 's/^/  /' "$tmp/host.out"; }
	stop_streamer
done

# A streamer with a service file, killed while it holds the push's first
# write: that write fails, and the next starts it again, from the file, and
# waits for it; the rest of the push goes to the new one, and the plug-in,
# once it sees the name go and come back, pushes every channel to it.
if activation_bus activation "${stub[@]}" --channels 3; then
	# shellcheck disable=SC2154 # activation_bus sets activation
	export DBUS_SYSTEM_BUS_ADDRESS=$activation
	start_streamer "${stub[@]}" --channels 3 --delay-ms $((5000 * ${TEST_TIMEOUT_MULTIPLIER:-1}))
	killed=$streamer_pid
	mkfifo "$tmp/commands"
	: >"$tmp/host.out"
	"${host[@]}" --debug 10 20 30 <"$tmp/commands" >>"$tmp/host.out" 2>&1 &
	host_pid=$!
	pids+=("$host_pid")
	exec 4>"$tmp/commands"
	if wait_for "$tmp/host.out" -F "of '/com/tesk/Streamer/Video/Channel/1'."; then
		kill -KILL "$killed"
	else
		fail "a service file: no write to channel 1"
	fi
	wait "$killed" 2>/dev/null || true
	wait_for "$tmp/activated.out" -xF 'channel 1: Rotation = 10' ||
		fail "a service file: no push to the streamer started again"
	echo quit >&4
	exec 4>&-
	status=0
	timeout "$limit" tail --pid="$host_pid" -f /dev/null || kill "$host_pid"
	wait "$host_pid" || status=$?
	[ "$status" = 0 ] || fail "a service file: the host ended with status $status"
	[ "$(writes "$tmp/activated.out")" = '2 20,3 30,1 10,2 20,3 30' ] ||
		fail "a service file: the streamer started again got $(writes "$tmp/activated.out")"
	[ "$(warnings | wc -l)" = 1 ] &&
		[[ $(warnings) == 'plugin: warning: GDBus.Error:org.freedesktop.DBus.Error.'* ]] ||
		fail "a service file: not one warning, for the write the killed streamer held: $(warnings)"
	grep -q "Activating service name='com.tesk.Streamer' requested by ':1.[0-9]*' (uid=[0-9]* pid=$host_pid " \
		"$tmp/activation.conf.log" || fail "a service file: not started by the host's write: $(cat "$tmp/activation.conf.log")"
	[ -s "$tmp/activated.pid" ] && kill "$(cat "$tmp/activated.pid")" 2>/dev/null
	export DBUS_SYSTEM_BUS_ADDRESS=$main_bus
fi

finish "the plug-in's writes on each stack"
