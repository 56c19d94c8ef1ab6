# Sourced by the checks of streamers of each stack, after
# tools-on-private-bus.sh: the streamers built for the tests, processes
# started in the background and ended on the way out, buses of their own,
# and a caller of another user. Defines fail MESSAGE, skip CASE (a case that
# needs root), and finish WHAT, which ends the check: 1 after a failure, 77
# (skipped) when a case was skipped, else 0.
# Usage: . streamers-on-private-bus.sh
# shellcheck shell=bash
for name in STREAMER_CHECK SD_BUS_STREAMER CODEGEN_STREAMER STREAMER_POLICY POLICY_BUS_CONFIG; do
	[ -n "${!name:-}" ] || { echo "$name is not set; run the tests through meson test"; exit 1; }
done

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
end_processes() {
	local pid
	for pid in "${pids[@]}"; do
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	rm -rf "$tmp"
}
trap end_processes EXIT
failures=0
skipped=()

fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# skip CASE: only root can run CASE, which needs a caller of another user.
skip() {
	skipped+=("$1")
}

finish() {
	if [ "$failures" != 0 ]; then
		echo "$failures failed"
		exit 1
	fi
	if [ "${#skipped[@]}" != 0 ]; then
		printf 'skipped, as only root can run a caller of another user: %s\n' "${skipped[@]}"
		exit 77
	fi
	echo "ok: $1"
	exit 0
}

# For the checks: this user's name, the bus they run on, and the programs
# as they run them, through the wrapper.
# shellcheck disable=SC2034 # the checks that source this file use them
{
	me=$(id -un)
	main_bus=$DBUS_SYSTEM_BUS_ADDRESS
	check=("${wrapper[@]}" "$STREAMER_CHECK")
	stub=("${wrapper[@]}" "$STREAMER_STUB")
	sd_bus=("${wrapper[@]}" "$SD_BUS_STREAMER")
	codegen=("${wrapper[@]}" "$CODEGEN_STREAMER")
	host=("${wrapper[@]}" "$ROTATION_HOST" --plugin "$ROTATION_PLUGIN")
}

# Programs run as nobody, from copies nobody can read (a build folder may lie
# under /root): only root can become nobody. others is set then.
# shellcheck disable=SC2034 # the checks that source this file use them
if [ "$(id -u)" = 0 ]; then
	mkdir -m 755 "$tmp/bin"
	cp "$STREAMER_CHECK" "$ROTATION_HOST" "$ROTATION_PLUGIN" "$SD_BUS_STREAMER" "$tmp/bin/"
	others=(setpriv --reuid=65534 --regid=65534 --clear-groups -- "${wrapper[@]}")
	others_check=("${others[@]}" "$tmp/bin/${STREAMER_CHECK##*/}")
	others_host=("${others[@]}" "$tmp/bin/${ROTATION_HOST##*/}" --plugin "$tmp/bin/${ROTATION_PLUGIN##*/}")
	others_sd_bus=("${others[@]}" "$tmp/bin/${SD_BUS_STREAMER##*/}")
fi

# start_streamer COMMAND...: a streamer in the background, its lines in
# $tmp/streamer.out, once it has taken its name; its pid in $streamer_pid.
start_streamer() {
	# Emptied here, before the streamer starts: the lines of the one before
	# must not be taken for its own.
	: >"$tmp/streamer.out"
	"$@" >>"$tmp/streamer.out" 2>&1 &
	streamer_pid=$!
	pids+=("$streamer_pid")
	wait_for "$tmp/streamer.out" -E '^(ready|owned): ' ||
		fail "the streamer did not start: $* ($(cat "$tmp/streamer.out"))"
}

name_owned() {
	gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
		--method org.freedesktop.DBus.NameHasOwner com.tesk.Streamer 2>/dev/null | grep -q true
}

# Ends the streamer, and waits until the bus has let its name go.
stop_streamer() {
	kill "$streamer_pid" 2>/dev/null || true
	wait "$streamer_pid" 2>/dev/null || true
	# shellcheck disable=SC2154 # tools-on-private-bus.sh, sourced first, sets limit
	local tries=$((limit * 10))
	while name_owned && [ $((tries -= 1)) -gt 0 ]; do
		sleep 0.1
	done
}

# start_bus CONFIG VARIABLE: a bus daemon of its own, its address in
# VARIABLE, what it says in $tmp/CONFIG's name.log. Not in a command
# substitution: its pid is kept here, to end it on the way out.
start_bus() {
	local fifo log=$tmp/${1##*/}.log
	fifo=$(mktemp -u "$tmp/bus.XXXXXX")
	mkfifo "$fifo"
	dbus-daemon --config-file="$1" --nofork --print-address=1 >"$fifo" 2>"$log" </dev/null &
	pids+=($!)
	IFS= read -r -t "$limit" "$2" <"$fifo" || { fail "no bus with $1: $(cat "$log")"; return 1; }
}

# activation_bus VARIABLE STREAMER...: a bus that starts STREAMER (its
# lines appended to $tmp/activated.out, its pid in $tmp/activated.pid) from a
# service file for com.tesk.Streamer, its address in VARIABLE, what it says
# in $tmp/activation.conf.log.
activation_bus() {
	local variable=$1
	shift
	mkdir -p "$tmp/services"
	printf '%s\n' '#!/bin/sh' "echo \$\$ >$tmp/activated.pid" \
		"exec $(printf '%q ' "$@") --address \"\$DBUS_STARTER_ADDRESS\" >>$tmp/activated.out 2>&1" \
		>"$tmp/activated-streamer"
	chmod +x "$tmp/activated-streamer"
	printf '[D-BUS Service]\nName=com.tesk.Streamer\nExec=%s\n' "$tmp/activated-streamer" \
		>"$tmp/services/com.tesk.Streamer.service"
	cat >"$tmp/activation.conf" <<-CONF
		<busconfig>
		  <include>$TEST_BUS_CONFIG</include>
		  <servicedir>$tmp/services</servicedir>
		</busconfig>
	CONF
	start_bus "$tmp/activation.conf" "$variable"
}
