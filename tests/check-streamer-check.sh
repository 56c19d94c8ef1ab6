#!/usr/bin/env bash
# streamer-check's verdict, line by line, on streamers of every kind and on
# each fault it names: the stand-in streamer in its modes, streamers on
# sd-bus and on gdbus-codegen skeletons, a bus whose policy is the system
# bus's with the built policy, and a bus that can start the streamer from a
# service file. Runs on private buses of its own.
#
# The checks of a caller of another user than the streamer's (sd-bus's
# privilege check, a policy's refusal as the system bus has it) run the
# caller as nobody, which only root can become: as an ordinary user those
# cases are skipped, and the test then ends as skipped once every other case
# has passed.
set -euo pipefail

# shellcheck source=tools-on-private-bus.sh
. "$(dirname "$0")/tools-on-private-bus.sh" "$@"
# shellcheck source=streamers-on-private-bus.sh
. "$(dirname "$0")/streamers-on-private-bus.sh"

# verdict NAME STATUS COMMAND...: COMMAND ends with STATUS, and its lines are
# as many as standard input's, each matching the line there (a glob).
verdict() {
	local name=$1 status=$2 actual=0 i
	shift 2
	local -a wanted got
	mapfile -t wanted
	timeout "$limit" "$@" </dev/null >"$tmp/out" 2>"$tmp/err" || actual=$?
	mapfile -t got <"$tmp/out"
	local same=1
	[ "$actual" = "$status" ] && [ "${#got[@]}" = "${#wanted[@]}" ] || same=0
	for i in "${!wanted[@]}"; do
		# shellcheck disable=SC2053 # the wanted line is a pattern
		[[ ${got[i]:-} == ${wanted[i]} ]] || same=0
	done
	if [ "$same" != 1 ]; then
		fail "$name"
		echo "  wanted status $status and lines that match:"
		printf '    %s\n' "${wanted[@]}"
		echo "  got status $actual and:"
		sed 's/^/    /' "$tmp/out" "$tmp/err"
	fi
}

ok_bus='ok   bus: the system bus at *, as user *'
owned='ok   name: com.tesk.Streamer is owned by :1.* (process *, user *)'
path=/com/tesk/Streamer/Video/Channel
# ok_channels K: the lines of channels 1 to K found and written back as 0.
ok_channels() {
	local n
	for ((n = 1; n <= $1; n++)); do
		echo "ok   channel $n: $path/$n has com.tesk.Streamer.Video.Channel with a writable Rotation of type i"
		echo "ok   write $n: Set of Rotation = 0 answered in * ms (the value read with Get, written back)"
	done
}

# A streamer that answers after the plug-in's time-out, checked while the
# other cases run; and the plug-in's write to another such streamer, which
# fails as streamer-check says. Each on a bus of its own: a streamer asleep
# in one write answers nothing else.
slow_streamers=() slow_pids=()
for who in check host; do
	start_bus "$TEST_BUS_CONFIG" slow_bus
	# shellcheck disable=SC2154 # start_bus sets slow_bus
	DBUS_SYSTEM_BUS_ADDRESS=$slow_bus "${stub[@]}" --channels 1 --delay-ms 26000 \
		>"$tmp/slow-$who.streamer" 2>&1 &
	slow_streamers+=($!)
	pids+=($!)
	wait_for "$tmp/slow-$who.streamer" '^ready: ' || fail "the slow streamer did not start"
	if [ "$who" = check ]; then
		DBUS_SYSTEM_BUS_ADDRESS=$slow_bus timeout $((limit + 30)) "${check[@]}" --channels 1 \
			>"$tmp/slow-check.out" 2>&1 &
	else
		printf 'wait 60\nquit\n' | DBUS_SYSTEM_BUS_ADDRESS=$slow_bus timeout $((limit + 30)) \
			"${host[@]}" 0 >"$tmp/slow-host.out" 2>&1 &
	fi
	slow_pids+=($!)
	pids+=($!)
done

verdict "no bus" 1 env "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus" "${check[@]}" <<EOF
FAIL bus: cannot reach the system bus at unix:path=$tmp/no-bus (*): start the bus daemon, or point DBUS_SYSTEM_BUS_ADDRESS at it
EOF
verdict "no streamer" 1 "${check[@]}" <<EOF
$ok_bus
FAIL name: com.tesk.Streamer has no owner: start the streamer, or run streamer-check --watch and start it
EOF

# The values the streamer holds are the ones written back.
start_streamer "${stub[@]}" --channels 2
for n in 1 2; do
	gdbus call --system --dest com.tesk.Streamer --object-path "$path/$n" \
		--method org.freedesktop.DBus.Properties.Set com.tesk.Streamer.Video.Channel Rotation \
		"<int32 $((n * 45))>" >/dev/null
done
verdict "the stand-in streamer, its values written back" 0 "${check[@]}" --channels 2 <<EOF
$ok_bus
$owned
ok   channel 1: $path/1 has com.tesk.Streamer.Video.Channel with a writable Rotation of type i
ok   write 1: Set of Rotation = 45 answered in * ms (the value read with Get, written back)
ok   channel 2: $path/2 has com.tesk.Streamer.Video.Channel with a writable Rotation of type i
ok   write 2: Set of Rotation = 90 answered in * ms (the value read with Get, written back)
EOF
[ "$(tail -n 2 "$tmp/streamer.out")" = "$(printf 'channel 1: Rotation = 45\nchannel 2: Rotation = 90')" ] ||
	fail "the values written back: $(tail -n 2 "$tmp/streamer.out")"
verdict "fewer channels than the rotation service's" 1 "${check[@]}" --channels 3 <<EOF
$ok_bus
$owned
ok   channel 1: * with a writable Rotation of type i
ok   write 1: Set of Rotation = 45 *
ok   channel 2: * with a writable Rotation of type i
ok   write 2: Set of Rotation = 90 *
FAIL channel 3: there is no object $path/3 (org.freedesktop.DBus.Error.UnknownMethod: *): publish channels 1 to 3, each with com.tesk.Streamer.Video.Channel, before taking com.tesk.Streamer
EOF
stop_streamer

start_streamer "${stub[@]}" --channels 2 --reject 2
verdict "the streamer's own error" 1 "${check[@]}" --channels 2 <<EOF
$ok_bus
$owned
$(ok_channels 1)
ok   channel 2: * with a writable Rotation of type i
FAIL write 2: the streamer answered the Set with its own error (com.tesk.Streamer.Error.Rejected: Channel 2 does not accept writes): the rotation service logs it as a warning and does not retry; find why the streamer refuses it
EOF
stop_streamer

start_streamer "${stub[@]}" --channels 1 --delay-ms 1500
verdict "a late answer, within the time-out" 0 "${check[@]}" --channels 1 <<EOF
$ok_bus
$owned
ok   channel 1: * with a writable Rotation of type i
WARN write 1: Set of Rotation = 0 answered only after * ms: the rotation service waits for each write with its lock held, so every change and push waits as long; answer at once, and apply the rotation after (the value read with Get, written back)
EOF
stop_streamer

# --watch: every channel written as the name appears; one taken before its
# channels are published, and a name owned already that appears anew.
wait_and_check() {
	: >"$tmp/watch.out"
	"${check[@]}" --watch --channels 2 >>"$tmp/watch.out" 2>&1 &
	watch_pid=$!
	pids+=("$watch_pid")
	wait_for "$tmp/watch.out" '^wait name: ' || fail "--watch does not wait: $(cat "$tmp/watch.out")"
}
watch_verdict() {
	local name=$1 status=$2 actual=0
	timeout "$limit" tail --pid="$watch_pid" -f /dev/null || kill "$watch_pid" 2>/dev/null || true
	wait "$watch_pid" || actual=$?
	verdict "$name" "$status" sh -c 'cat "$1"; exit "$2"' sh "$tmp/watch.out" "$actual"
}
wait_and_check
start_streamer "${stub[@]}" --channels 2
watch_verdict "--watch, a streamer that publishes first" 0 <<EOF
$ok_bus
wait name: com.tesk.Streamer has no owner yet: waiting for it to appear, then writing every channel at once, as the rotation service does (Ctrl-C ends)
ok   name: com.tesk.Streamer appeared, owned by :1.* (process *, user *)
$(ok_channels 2)
EOF
wait_and_check
stop_streamer
start_streamer "${stub[@]}" --channels 2 --publish-late 5000
late="was not there yet when com.tesk.Streamer appeared (org.freedesktop.DBus.Error.UnknownMethod: *): publish every channel object before taking com.tesk.Streamer: the rotation service writes every channel the moment the name appears, and does not retry a write that fails"
watch_verdict "--watch, a streamer that publishes after it took the name" 1 <<EOF
$ok_bus
wait name: com.tesk.Streamer is owned by :1.* already: waiting for it to appear anew (restart the streamer), *
ok   name: com.tesk.Streamer appeared, owned by :1.* (process *, user *)
FAIL channel 1: $path/1 $late
FAIL channel 2: $path/2 $late
EOF
stop_streamer

# A signal ends the wait; a second ends the check at once, by that signal,
# also while a write made as the name appeared waits for its answer, which
# this streamer gives only well after the time limit.
wait_and_check
kill -TERM "$watch_pid"
watch_verdict "--watch, interrupted" 1 <<EOF
$ok_bus
wait name: com.tesk.Streamer has no owner yet: *
streamer-check: interrupted while waiting for com.tesk.Streamer to appear
EOF
dbus-monitor --system "type='method_call',member='Set'" >"$tmp/monitor.out" 2>&1 &
monitor=$!
pids+=("$monitor")
wait_for "$tmp/monitor.out" 'member=NameLost$' || fail "dbus-monitor did not start"
wait_and_check
start_streamer "${stub[@]}" --channels 1 --delay-ms $((limit * 2000))
wait_for "$tmp/monitor.out" 'member=Set$' || fail "--watch wrote nothing"
twice "$watch_pid" INT INT
watch_verdict "--watch, SIGINT twice during a write" 130 <<EOF
$ok_bus
wait name: com.tesk.Streamer has no owner yet: *
EOF
kill "$monitor"
# Still asleep in its write, where it would not end by SIGTERM.
kill -KILL "$streamer_pid"
stop_streamer

# The stacks of the field.
start_streamer "${codegen[@]}" 2
verdict "a streamer on gdbus-codegen skeletons" 0 "${check[@]}" --channels 2 <<EOF
$ok_bus
$owned
$(ok_channels 2)
EOF
stop_streamer

start_streamer "${sd_bus[@]}" --channels 1
sd_bus_denied="FAIL write 1: the streamer itself refused the Set from user nobody with AccessDenied (org.freedesktop.DBus.Error.AccessDenied: Access to com.tesk.Streamer.Video.Channel.Rotation() not permitted.): an sd-bus streamer refuses a property write from a caller that is not root unless the property is marked SD_BUS_VTABLE_UNPRIVILEGED; mark Rotation so, and leave who may write to the bus policy"
if [ -n "${others+set}" ]; then
	verdict "sd-bus without SD_BUS_VTABLE_UNPRIVILEGED, another user" 1 "${others_check[@]}" --channels 1 <<EOF
$ok_bus
$owned
ok   channel 1: * with a writable Rotation of type i
$sd_bus_denied
EOF
else
	skip "sd-bus without SD_BUS_VTABLE_UNPRIVILEGED, another user"
fi
stop_streamer
start_streamer "${sd_bus[@]}" --channels 1 --unprivileged
if [ -n "${others+set}" ]; then
	verdict "sd-bus with SD_BUS_VTABLE_UNPRIVILEGED, another user" 0 "${others_check[@]}" --channels 1 <<EOF
$ok_bus
$owned
$(ok_channels 1)
EOF
else
	skip "sd-bus with SD_BUS_VTABLE_UNPRIVILEGED, another user"
fi
stop_streamer

start_streamer "${sd_bus[@]}" --channels 1 --read-only
verdict "a Rotation that is not writable" 1 "${check[@]}" --channels 1 <<EOF
$ok_bus
$owned
FAIL channel 1: Rotation at $path/1 is not writable (access "read"): the rotation service writes it; declare it access="readwrite" and accept Set
FAIL write 1: the streamer refused the Set: Rotation is read-only (org.freedesktop.DBus.Error.PropertyReadOnly: *): make it writable
EOF
stop_streamer
start_streamer "${sd_bus[@]}" --channels 1 --type u
verdict "a Rotation of another type" 1 "${check[@]}" --channels 1 <<EOF
$ok_bus
$owned
FAIL channel 1: Rotation at $path/1 is of type u, not i (int32): the rotation service writes an int32; declare it type="i"
FAIL write 1: not written: Get gave Rotation as u, not i (int32), so there is no value to write back unchanged; the rotation service writes an int32: make Rotation of type i (or give --value DEGREES to see the streamer's answer)
EOF
verdict "a Rotation of another type, written with --value" 1 "${check[@]}" --channels 1 --value 0 <<EOF
$ok_bus
$owned
FAIL channel 1: Rotation at $path/1 is of type u, not i (int32): *
FAIL write 1: the streamer refused the Set of an int32 (org.freedesktop.DBus.Error.InvalidArgs: *): Rotation must be a writable property of type i
EOF
stop_streamer
start_streamer "${sd_bus[@]}" --channels 1 --no-introspection
verdict "a streamer without introspection" 0 "${check[@]}" --channels 1 <<EOF
$ok_bus
$owned
ok   channel 1: $path/1 takes an int32 Rotation, as the write shows; the streamer offers no introspection (org.freedesktop.DBus.Error.UnknownMethod: This streamer offers no introspection.)
ok   write 1: Set of Rotation = 0 answered in * ms (the value read with Get, written back)
EOF
stop_streamer

# The system bus's policy with the built one: root may own the name and
# call Set, nobody may not; no one may Get or introspect. An ordinary user
# runs the streamer, as a user allowed to own the name, and is refused Set.
# The built policy is copied where nobody can read it (not so a build
# folder under /root).
policy=$tmp/com.tesk.Streamer.conf
cp "$STREAMER_POLICY" "$policy"
cat >"$tmp/policy.conf" <<EOF
<busconfig>
  <include>$POLICY_BUS_CONFIG</include>
  <include>$policy</include>
  <policy user="$me">
    <allow own="com.tesk.Streamer"/>
  </policy>
</busconfig>
EOF
if start_bus "$tmp/policy.conf" policy_bus; then
	# shellcheck disable=SC2154 # start_bus sets policy_bus
	export DBUS_SYSTEM_BUS_ADDRESS=$policy_bus
	start_streamer "${stub[@]}" --channels 1
	refused="FAIL write 1: the bus refused the Set by its policy (org.freedesktop.DBus.Error.AccessDenied: *)"
	if [ -n "${others+set}" ]; then
		refused_check=("${others_check[@]}") caller=nobody
	else
		refused_check=("${check[@]}") caller=$me
	fi
	verdict "the bus's policy, a user it does not name" 1 "${refused_check[@]}" --channels 1 --value 90 \
		--policy "$policy" <<EOF
$ok_bus
$owned
$refused: $policy lets user rotation and user root call Set, not user $caller: run the rotation service (and streamer-check) as one of them, or build the policy for this user (meson -Drotation_user=$caller)
EOF
	verdict "the bus's policy, its file missing" 1 "${refused_check[@]}" --channels 1 --value 90 \
		--policy "$tmp/missing.conf" <<EOF
$ok_bus
$owned
$refused: $tmp/missing.conf is missing: the plug-in's package installs it there to let the rotation service's user call Set; install rotation-service-plugin-streamer, or name the policy file with --policy
EOF
	sed "s/\"rotation\"/\"$caller\"/" "$policy" >"$tmp/names-caller.conf"
	verdict "the bus's policy, its file naming the user" 1 "${refused_check[@]}" --channels 1 --value 90 \
		--policy "$tmp/names-caller.conf" <<EOF
$ok_bus
$owned
$refused: $tmp/names-caller.conf lets user $caller and user root call Set, user $caller among them, yet the bus refused it: the bus reads the users' names when it loads the file, so reload it if the user was made after (systemctl reload dbus), or find the policy file that denies it
EOF
	if [ "$(id -u)" = 0 ]; then
		no_get="the bus policy does not let user root call Get (the shipped policy lets the rotation service call Set only)"
		verdict "the bus's policy, a user allowed Set only, without --value" 1 "${check[@]}" --channels 1 <<EOF
$ok_bus
$owned
FAIL write 1: not written: $no_get, so there is no value to write back unchanged; give --value DEGREES to write that value instead
EOF
		verdict "the bus's policy, a user allowed Set only, with --value" 0 "${check[@]}" --channels 1 --value 90 <<EOF
$ok_bus
$owned
ok   channel 1: $path/1 takes an int32 Rotation, as the write shows; not introspected: the bus policy does not let user root call Introspect on com.tesk.Streamer
ok   write 1: Set of Rotation = 90 answered in * ms; written with --value, since $no_get
EOF
		[ "$(tail -n 1 "$tmp/streamer.out")" = 'channel 1: Rotation = 90' ] ||
			fail "--value: the streamer got $(tail -n 1 "$tmp/streamer.out")"
	else
		skip "the bus's policy, a user allowed Set only"
	fi
	stop_streamer
	export DBUS_SYSTEM_BUS_ADDRESS=$main_bus
fi

# A streamer the bus can start from its service file: not started, the name
# has no owner, which the rotation service does not mend; started, a note.
if activation_bus activation "${stub[@]}" --channels 1; then
	# shellcheck disable=SC2154 # activation_bus sets activation
	export DBUS_SYSTEM_BUS_ADDRESS=$activation
	verdict "an activatable streamer, not started" 1 "${check[@]}" --channels 1 <<EOF
$ok_bus
FAIL name: com.tesk.Streamer has no owner, though the bus could start it (a service file names it): the rotation service writes only to a streamer that owns its name, and starts none; start the streamer (at boot, as a service), or run streamer-check --watch and start it
EOF
	start_streamer "${stub[@]}" --channels 1
	verdict "an activatable streamer, started" 0 "${check[@]}" --channels 1 <<EOF
$ok_bus
$owned; the bus can also start it (a service file names it): a write made just after the streamer died starts it again, and waits until it owns the name
$(ok_channels 1)
EOF
	stop_streamer
	export DBUS_SYSTEM_BUS_ADDRESS=$main_bus
fi

status=0
wait "${slow_pids[0]}" || status=$?
verdict "an answer after the time-out" 1 sh -c 'cat "$1"; exit "$2"' sh "$tmp/slow-check.out" "$status" <<EOF
$ok_bus
$owned
ok   channel 1: * with a writable Rotation of type i
FAIL write 1: no answer to the Set of Rotation = 0 within 25 s, the rotation service's time-out: its write fails with "Timeout was reached"; answer Set at once, and apply the rotation after
EOF
wait "${slow_pids[1]}" || fail "the host that wrote to a slow streamer ended with status $?"
[ "$(grep '^plugin: warning: ' "$tmp/slow-host.out")" = 'plugin: warning: Timeout was reached.' ] ||
	{ fail "the plug-in's write after its time-out:"; sed 's/^/  /' "$tmp/slow-host.out"; }
# Still asleep in their writes, where they would not end by SIGTERM.
kill -KILL "${slow_streamers[@]}"

# Bad usage: one line, and GLib's hint.
for args in '--channels 0|--channels 0 is out of range (1 to 2147483647)' \
	'--value 2147483648|--value 2147483648 is out of the range of an int (-2147483648 to 2147483647)' \
	'--value|Missing argument for --value' '--policy --|Missing argument for --policy' \
	'surplus|unexpected argument "surplus"'; do
	read -r -a words <<<"${args%%|*}"
	verdict "streamer-check ${args%%|*}" 2 "${check[@]}" "${words[@]}" </dev/null
	usage="streamer-check: ${args#*|}
Run 'streamer-check --help' to see a full list of available command line options."
	[ "$(cat "$tmp/err")" = "$usage" ] || fail "streamer-check ${args%%|*}: $(cat "$tmp/err")"
done

finish "streamer-check's verdicts"
