#!/usr/bin/env bash
# The stand-in host and streamer meet bad input with one clear line on
# standard error (bad usage: and GLib's hint after it) and the exit status
# their --help gives, and the host goes on after a bad command. Runs on a
# private bus of its own, with a second one whose policy lets no one own the
# streamer's name.
# Usage: check-tools.sh NOT_A_PLUGIN (a shared object without the entry point)
set -euo pipefail

not_a_plugin=${1:?usage: check-tools.sh NOT_A_PLUGIN}
# shellcheck source=tools-on-private-bus.sh
. "$(dirname "$0")/tools-on-private-bus.sh" "$@"

tmp=$(mktemp -d)
first_stub=
deny_bus_pid=
# The processes still running on the way out, and the files.
clean_up() {
	local pid
	for pid in $first_stub $deny_bus_pid; do
		kill -KILL "$pid" 2>/dev/null || true
	done
	rm -rf "$tmp"
}
trap clean_up EXIT
# meson test ends a test that runs out of time with SIGTERM: clean up then too.
trap 'exit 143' TERM
failures=0

fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# expect_error STATUS GLOB COMMAND...: the command ends with STATUS and
# writes what matches GLOB on standard error, as many lines as GLOB has.
expect_error() {
	local status=$1 glob=$2 actual=0
	shift 2
	timeout "$limit" "$@" </dev/null >"$tmp/out" 2>"$tmp/err" || actual=$?
	local error
	error=$(<"$tmp/err")
	# shellcheck disable=SC2053 # $glob is a pattern
	if [ "$actual" != "$status" ] || [ "$(wc -l <"$tmp/err")" != "$(wc -l <<<"$glob")" ] ||
	   [[ $error != $glob ]]; then
		fail "$*"
		echo "  wanted status $status and what matches:"
		sed 's/^/    /' <<<"$glob"
		echo "  got status $actual and:"
		sed 's/^/    /' "$tmp/err"
	fi
}

# usage PROGRAM TEXT: what PROGRAM says on bad usage.
usage() {
	printf "%s: %s\nRun '%s --help' to see a full list of available command line options." \
		"$1" "$2" "$1"
}

# The last command printed nothing on standard output.
expect_quiet() {
	[ ! -s "$tmp/out" ] || { fail "$1 printed:"; sed 's/^/    /' "$tmp/out"; }
}

no_bus=(env "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus")
host_exe=("${wrapper[@]}" "$ROTATION_HOST")
host=("${host_exe[@]}" --plugin "$ROTATION_PLUGIN")
expect_error 2 "$(usage rotation-host 'channel 2: DEGREES "x" is not a whole number')" \
	"${host[@]}" 0 x
expect_error 2 "$(usage rotation-host \
	'channel 1: DEGREES 2147483648 is out of the range of an int (-2147483648 to 2147483647)')" \
	"${host[@]}" 2147483648
expect_error 2 "$(usage rotation-host 'Unknown option --bogus')" "${host[@]}" --bogus
expect_error 2 "$(usage rotation-host 'Unknown option -x')" "${host[@]}" 0 -x
expect_error 2 "$(usage rotation-host 'channel 2: DEGREES "-1.5" is not a whole number')" \
	"${host[@]}" 0 -1.5
# An option's value is its value, even where it looks like degrees.
expect_error 1 "rotation-host: cannot load -90: *" "${host_exe[@]}" --plugin -90
# A value missing, the option last or before a "--", is bad usage as GLib
# says it, in either tool: neither the "--" nor an operand is taken for it,
# and no file of that name is made. Each row: the program, its arguments,
# and the option GLib names.
missing_values=(
	'rotation-host --plugin|--plugin'
	'rotation-host 0 --script|--script'
	'rotation-host -s|-s'
	'rotation-host --control|--control'
	'rotation-host --plugin -- 0|--plugin'
	'streamer-stub --address --|--address'
	'streamer-stub -k --|-k'
)
mkdir "$tmp/cwd"
for row in "${missing_values[@]}"; do
	read -r -a words <<<"${row%|*}"
	exe=$ROTATION_HOST
	[ "${words[0]}" = rotation-host ] || exe=$STREAMER_STUB
	expect_error 2 "$(usage "${words[0]}" "Missing argument for ${row#*|}")" \
		env -C "$tmp/cwd" "${wrapper[@]}" "$exe" "${words[@]:1}"
done
[ -z "$(ls -A "$tmp/cwd")" ] || fail "options without a value made: $(ls -A "$tmp/cwd")"

# Degrees may be negative, before or after options and a "--"; each
# arguments line gives the channels the host starts with.
arguments=(
	'0 -90'
	'-- 0 -90'
	'-90 --debug 0'
	'-d -- -90 0'
)
channels=(
	'0 -90'
	'0 -90'
	'-90 0'
	'-90 0'
)
for i in "${!arguments[@]}"; do
	read -r -a args <<<"${arguments[$i]}"
	status=0
	timeout "$limit" "${host[@]}" "${args[@]}" </dev/null >"$tmp/out" 2>"$tmp/err" || status=$?
	started=$(sed -n 's/^host: channel [0-9]*: current-rotation = //p' "$tmp/out" | paste -sd ' ')
	if [ "$status" != 0 ] || [ "$started" != "${channels[$i]}" ] || [ -s "$tmp/err" ]; then
		fail "rotation-host ${arguments[$i]}: status $status, channels $started (${channels[$i]} wanted)"
		sed 's/^/  /' "$tmp/err"
	fi
done
expect_error 1 "rotation-host: cannot load $tmp/missing.so: *No such file*" \
	"${host_exe[@]}" --plugin "$tmp/missing.so"
expect_error 1 "rotation-host: cannot load $0: *" "${host_exe[@]}" --plugin "$0"
# Not PATH.so, which GModule tries for what is no regular file.
expect_error 1 "rotation-host: cannot load $tmp: it is a folder, not a plug-in" \
	"${host_exe[@]}" --plugin "$tmp"
expect_error 1 "rotation-host: cannot load /dev/null: it is no regular file, so no plug-in" \
	"${host_exe[@]}" --plugin /dev/null
expect_error 1 "rotation-host: $not_a_plugin has no rotation_service_plugin_init: *" \
	"${host_exe[@]}" --plugin "$not_a_plugin"
expect_error 1 "rotation-host: cannot read $tmp/missing: *No such file*" \
	"${host[@]}" --script "$tmp/missing"
printf '# a comment\nfrobnicate\nquit\nfrobnicate\n' >"$tmp/script"
expect_error 0 "host: $tmp/script:2: unknown command \"frobnicate\" *" "${host[@]}" --script "$tmp/script"
printf 'set 1 0\n' >"$tmp/no-channels"
expect_error 0 "host: $tmp/no-channels:1: there are no channels to set; add one first" \
	"${host[@]}" --script "$tmp/no-channels"
# A wait for a streamer that never comes ends the host; what follows it is
# not run.
printf 'show\nwait 1\nfrobnicate\n' >"$tmp/no-streamer"
expect_error 1 "host: $tmp/no-streamer:2: com.tesk.Streamer did not appear on the system bus within 1 s" \
	"${host[@]}" --script "$tmp/no-streamer"
# Without a bus the streamer cannot come: the wait ends at once, not after
# its hour.
printf 'wait 3600\nfrobnicate\n' >"$tmp/wait-no-bus"
expect_error 1 "host: $tmp/wait-no-bus:1: cannot reach the system bus at unix:path=$tmp/no-bus: *" \
	"${no_bus[@]}" "${host[@]}" --script "$tmp/wait-no-bus"

stub=("${wrapper[@]}" "$STREAMER_STUB")
# Each number option's error names it as given, and quotes a value as the
# host does: a number bare, what is none in straight quotes.
expect_error 2 "$(usage streamer-stub '--channels "x" is not a whole number')" \
	"${stub[@]}" --channels x
expect_error 2 "$(usage streamer-stub '--channels -1 is out of range (0 to 2147483647)')" \
	"${stub[@]}" --channels -1
expect_error 2 "$(usage streamer-stub '--delay-ms -1 is out of range (0 to 2147483647)')" \
	"${stub[@]}" --delay-ms -1
expect_error 2 "$(usage streamer-stub '-d -5 is out of range (0 to 2147483647)')" \
	"${stub[@]}" -d -5
expect_error 2 "$(usage streamer-stub '--kill-after 99999999999 is out of range (0 to 2147483647)')" \
	"${stub[@]}" --kill-after 99999999999
expect_error 2 "$(usage streamer-stub '--publish-late -1 is out of range (0 to 2147483647)')" \
	"${stub[@]}" --publish-late=-1
expect_error 2 "$(usage streamer-stub '--reject 0 is out of range (1 to 2147483647)')" \
	"${stub[@]}" --reject 0
expect_error 2 "$(usage streamer-stub '--reject "x" is not a whole number')" \
	"${stub[@]}" --reject x
# GLib's ellipsis, readable where the locale is plain C.
help=$(env LC_ALL=C "${stub[@]}" --help | sed -n 2p)
[ "$help" = '  streamer-stub [OPTION…] - stand-in video streamer' ] ||
	fail "streamer-stub --help in plain C: $help"
expect_error 2 "$(usage streamer-stub '--reject 4: there is no channel 4; channels are 1 to 3')" \
	"${stub[@]}" --channels 3 --reject 4
expect_error 2 "$(usage streamer-stub 'unexpected argument "surplus"')" "${stub[@]}" surplus
expect_error 2 "$(usage streamer-stub '--system and --address exclude each other')" \
	"${stub[@]}" --system --address "$DBUS_SYSTEM_BUS_ADDRESS"
expect_error 2 "$(usage streamer-stub 'Unknown option --bogus')" "${stub[@]}" --bogus
# Either bus it may use, named.
expect_error 1 "streamer-stub: cannot reach the bus at unix:path=$tmp/no-bus: *" \
	"${stub[@]}" --address "unix:path=$tmp/no-bus"
expect_error 1 "streamer-stub: cannot reach the bus at unix:path=$tmp/no-bus: *" \
	"${no_bus[@]}" "${stub[@]}"

# A bus whose policy lets no one own the name: the stand-in says so, and
# nothing of a name it never had.
cat >"$tmp/deny.conf" <<EOF
<busconfig>
  <include>$TEST_BUS_CONFIG</include>
  <policy context="mandatory">
    <deny own="com.tesk.Streamer"/>
  </policy>
</busconfig>
EOF
exec {deny_bus}< <(exec dbus-daemon --config-file="$tmp/deny.conf" --nofork --print-address=1 \
	</dev/null 2>"$tmp/deny-bus.log")
deny_bus_pid=$!
if IFS= read -r -t "$limit" -u "$deny_bus" deny_address; then
	expect_error 1 "streamer-stub: cannot own com.tesk.Streamer: the bus policy does not let user * own it: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: *" \
		"${stub[@]}" --address "$deny_address"
	expect_quiet "a streamer the policy refuses"
else
	fail "the bus daemon that refuses the name did not start: $(cat "$tmp/deny-bus.log")"
fi

# A second streamer cannot take the name from the first. The first has as
# many channels as the host below, so that the plug-in's push, whenever it
# lands among the host's commands, succeeds and prints nothing.
mkfifo "$tmp/first"
"${wrapper[@]}" "$STREAMER_STUB" --channels 4 >"$tmp/first" &
first_stub=$!
exec 3<"$tmp/first"
read -r -t "$limit" -u 3 ready || true
if [[ ${ready:-} != "ready: "* ]]; then
	fail "the first streamer did not start: ${ready:-nothing}"
fi
expect_error 1 "streamer-stub: cannot own com.tesk.Streamer: another process owns it: :1.* (process $first_stub)" \
	"${stub[@]}"
expect_quiet "a streamer that finds the name owned"

# Each bad command gets its line, naming where it is, and changes nothing;
# the host goes on with the next one.
commands=(
	'frobnicate'
	'set 0 90'
	'set 5 90'
	'set x 90'
	'set 1 1.5'
	'set 1 99999999999'
	'set 1'
	'set 1 2 3'
	'add'
	'add ninety'
	'show all'
	'quit now'
	'wait x'
	'wait 0'
	'wait 3601'
	'wait 1 2'
	'wait'
	'set 1 -45'
	'show'
)
errors=(
	'host: stdin:1: unknown command "frobnicate" (commands: set CHANNEL DEGREES, add DEGREES, show, wait [SECONDS], quit)'
	'host: stdin:2: CHANNEL 0 is out of range (1 to 4)'
	'host: stdin:3: CHANNEL 5 is out of range (1 to 4)'
	'host: stdin:4: CHANNEL "x" is not a whole number'
	'host: stdin:5: DEGREES "1.5" is not a whole number'
	'host: stdin:6: DEGREES 99999999999 is out of the range of an int (-2147483648 to 2147483647)'
	'host: stdin:7: set takes 2 arguments (set CHANNEL DEGREES), not 1'
	'host: stdin:8: set takes 2 arguments (set CHANNEL DEGREES), not 3'
	'host: stdin:9: add takes 1 argument (add DEGREES), not 0'
	'host: stdin:10: DEGREES "ninety" is not a whole number'
	'host: stdin:11: show takes 0 arguments (show), not 1'
	'host: stdin:12: quit takes 0 arguments (quit), not 1'
	'host: stdin:13: SECONDS "x" is not a whole number'
	'host: stdin:14: SECONDS 0 is out of range (1 to 3600)'
	'host: stdin:15: SECONDS 3601 is out of range (1 to 3600)'
	'host: stdin:16: wait takes at most 1 argument (wait [SECONDS]), not 2'
)
status=0
printf '%s\n' "${commands[@]}" |
	timeout "$limit" "${host[@]}" 0 90 180 270 >"$tmp/out" 2>"$tmp/err" || status=$?
shown=$(sed -n '/^host: set channel/,$ { /^host: channel /p }' "$tmp/out")
wanted_shown=$(printf 'host: channel %s\n' '1: current-rotation = -45' '2: current-rotation = 90' \
	'3: current-rotation = 180' '4: current-rotation = 270')
if [ "$status" != 0 ] || [ "$(<"$tmp/err")" != "$(printf '%s\n' "${errors[@]}")" ] ||
   [ "$shown" != "$wanted_shown" ] || [ "$(tail -n 1 "$tmp/out")" != 'host: end of commands' ]; then
	fail "bad commands (status $status, 0 wanted)"
	diff <(printf '%s\n' "${errors[@]}") "$tmp/err" | sed 's/^/  stderr: /' || true
	diff <(printf '%s\n' "$wanted_shown") <(printf '%s\n' "$shown") | sed 's/^/  shown: /' || true
	sed 's/^/  stdout: /' "$tmp/out"
fi

# A rejected write is answered with the streamer's own error, not with the
# AccessDenied of a bus policy's refusal.
kill "$first_stub"
wait "$first_stub" || true
"${wrapper[@]}" "$STREAMER_STUB" --channels 1 --reject 1 >"$tmp/first" &
first_stub=$!
status=0
printf 'wait 10\nquit\n' | timeout "$limit" "${host[@]}" 0 >"$tmp/out" 2>"$tmp/err" || status=$?
rejected='plugin: warning: GDBus.Error:com.tesk.Streamer.Error.Rejected: Channel 1 does not accept writes.'
if [ "$status" != 0 ] || [ "$(grep '^plugin: warning: ' "$tmp/out")" != "$rejected" ]; then
	fail "a rejected write (status $status), wanted: $rejected"
	sed 's/^/  /' "$tmp/out" "$tmp/err"
fi

# Whoever may write to the control FIFO commands the host: a path that is
# not a FIFO of the host's user, closed to its group and others, ends the
# host before it starts, and a symbolic link is not followed, even to a FIFO
# that would do. Each row: the path, and why it is refused.
mkdir "$tmp/fifos"
mkfifo -m 600 "$tmp/fifos/own"
ln -s own "$tmp/fifos/link"
mkfifo -m 660 "$tmp/fifos/group"
mkfifo -m 602 "$tmp/fifos/others"
control_refusals=(
	"$tmp/script|it is there and is not a FIFO"
	"$tmp/missing/control|cannot make the FIFO: *No such file*"
	"$tmp/fifos/link|it is a symbolic link, which the host does not follow"
	"$tmp/fifos/group|its mode is 0660: its group and others must have no access"
	"$tmp/fifos/others|its mode is 0602: its group and others must have no access"
)
# Only root can give a FIFO to another user; as another user that row is
# left out, and said so.
if [ "$(id -u)" = 0 ]; then
	mkfifo -m 600 "$tmp/fifos/nobody's"
	chown 65534 "$tmp/fifos/nobody's"
	control_refusals+=("$tmp/fifos/nobody's|it belongs to uid 65534, not to the host's user (uid 0)")
else
	echo "note: not run as root, so no case of a FIFO that another user owns"
fi
for row in "${control_refusals[@]}"; do
	expect_error 1 "rotation-host: cannot take commands from ${row%%|*}: ${row#*|}" \
		"${host[@]}" --control "${row%%|*}"
done

# As a service: with standard input at its end at once, the host runs on
# until SIGTERM, then ends with status 0.
"${host[@]}" --serve 0 </dev/null >"$tmp/serve.out" 2>&1 &
serving=$!
if ! wait_for "$tmp/serve.out" -xF -e 'host: end of commands; serving on until quit, SIGINT or SIGTERM'; then
	fail "--serve: no end of commands"
	sed 's/^/  /' "$tmp/serve.out"
fi
sleep 0.2
if kill -TERM "$serving" 2>/dev/null; then
	status=0
	wait "$serving" || status=$?
	[ "$status" = 0 ] || fail "--serve: status $status after SIGTERM"
else
	wait "$serving" || true
	fail "--serve: ended after the end of its commands"
	sed 's/^/  /' "$tmp/serve.out"
fi

# Commands through the control FIFO, made private, from three writers in
# turn, the host's output where the other commands' goes. The plug-in's
# lines of its push to the streamer on the bus may come at any point, also
# after the quit, which waits for that push.
"${host[@]}" --serve --control "$tmp/control" 0 90 </dev/null >"$tmp/control.out" 2>&1 &
serving=$!
write_control() { timeout "$limit" sh -c 'printf "$1" >"$2"' sh "$1" "$tmp/control"; }
if wait_for "$tmp/control.out" -xF -e \
	"host: ready: rotation_service_plugin_init returned TRUE; commands from stdin and $tmp/control"; then
	[ "$(stat -c %a "$tmp/control")" = 600 ] || fail "--control: FIFO mode $(stat -c %a "$tmp/control")"
	write_control 'set 2 180\n' || fail "--control: the first writer could not write"
	wait_for "$tmp/control.out" -xF -e 'host: set channel 2: current-rotation = 180' ||
		fail "--control: the first writer's command was not run"
	write_control 'show\n' || fail "--control: the second writer could not write"
	wait_for "$tmp/control.out" -xF -e 'host: channel 2: current-rotation = 180' ||
		fail "--control: the second writer's command was not run"
	# The host holds the FIFO's lock, also once it has opened it anew for
	# a writer: a second host there would take some of the commands.
	expect_error 1 "rotation-host: cannot take commands from $tmp/control: another process holds its lock; only one host may read it" \
		"${host[@]}" --control "$tmp/control"
	write_control 'quit\n' || fail "--control: the third writer could not write"
fi
status=0
timeout "$limit" tail --pid="$serving" -f /dev/null || kill "$serving"
wait "$serving" || status=$?
if [ "$status" != 0 ] ||
   [ "$(grep -v '^plugin: ' "$tmp/control.out" | tail -n 3)" != "$(printf '%s\n' 'host: channel 1: current-rotation = 0' \
	'host: channel 2: current-rotation = 180' 'host: quit')" ]; then
	fail "--control: three writers (status $status)"
	sed 's/^/  /' "$tmp/control.out"
fi

# Ctrl-C during a push, which keeps the host's main loop busy until the
# streamer has answered every write: the first signal waits for that, and a
# second, of either, ends the host at once, by that signal. This streamer
# answers a write only after the time limit, so a host that ends sooner has
# not waited for the push. Each row: the two signals, and the status.
kill "$first_stub"
wait "$first_stub" || true
"${wrapper[@]}" "$STREAMER_STUB" --channels 2 --delay-ms $((limit * 1000)) >"$tmp/slow.out" &
first_stub=$!
wait_for "$tmp/slow.out" -x -e 'ready: com.tesk.Streamer with 2 channels' ||
	fail "the slow streamer did not start"
# Each process writes a file of its own, which it makes: a file that the
# last one wrote may not yet be emptied when the next one has started.
for row in 'INT INT 130' 'INT TERM 143'; do
	read -r first second wanted <<<"$row"
	out=$tmp/push-$first-$second.out
	"${host[@]}" --serve --debug 0 0 </dev/null >"$out" 2>&1 &
	pushing=$!
	wait_for "$out" -F -e "of '/com/tesk/Streamer/Video/Channel/1'." ||
		fail "SIG$first, SIG$second: no push began"
	twice "$pushing" "$first" "$second"
	status=0
	timeout "$limit" tail --pid="$pushing" -f /dev/null || kill -KILL "$pushing"
	wait "$pushing" || status=$?
	if [ "$status" != "$wanted" ] || grep -q '^channel ' "$tmp/slow.out"; then
		fail "SIG$first, then SIG$second during a push: status $status ($wanted wanted)"
		sed 's/^/  host: /' "$out"
		sed 's/^/  streamer: /' "$tmp/slow.out"
	fi
done
# The streamer, which still delays its first answer, likewise.
twice "$first_stub" INT INT
status=0
timeout "$limit" tail --pid="$first_stub" -f /dev/null || kill -KILL "$first_stub"
wait "$first_stub" || status=$?
first_stub=
[ "$status" = 130 ] || fail "streamer-stub: SIGINT twice while it delays an answer: status $status"

# One signal alone ends the host once the push is over, with status 0: the
# streamer has answered every write by then.
"${wrapper[@]}" "$STREAMER_STUB" --channels 2 --delay-ms 200 >"$tmp/quick.out" &
first_stub=$!
wait_for "$tmp/quick.out" -x -e 'ready: com.tesk.Streamer with 2 channels' ||
	fail "the streamer for one signal did not start"
"${host[@]}" --serve --debug 0 0 </dev/null >"$tmp/push-INT.out" 2>&1 &
pushing=$!
wait_for "$tmp/push-INT.out" -F -e "of '/com/tesk/Streamer/Video/Channel/1'." ||
	fail "SIGINT alone: no push began"
kill -INT "$pushing"
status=0
timeout "$limit" tail --pid="$pushing" -f /dev/null || kill -KILL "$pushing"
wait "$pushing" || status=$?
if [ "$status" != 0 ] || ! grep -qx 'channel 2: Rotation = 0' "$tmp/quick.out" ||
   [ "$(tail -n 1 "$tmp/push-INT.out")" != 'host: stopped by a signal' ]; then
	fail "SIGINT alone during a push: status $status (0 wanted, after the push)"
	sed 's/^/  host: /' "$tmp/push-INT.out"
	sed 's/^/  streamer: /' "$tmp/quick.out"
fi

[ "$failures" = 0 ] && echo "ok: the tools' bad-input paths"
exit $((failures > 0))
