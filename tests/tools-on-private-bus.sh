# Sourced by the tools' checks, with the check's arguments: the variables
# meson test sets must be there, and the check runs again under a private
# bus daemon of its own, which what it starts takes for the system bus.
# Sets wrapper (what runs the programs, from the cross file) and limit (how
# long a program may take, in seconds); defines wait_for and twice.
# Usage: . tools-on-private-bus.sh "$@"
# shellcheck shell=bash
for name in ROTATION_HOST ROTATION_PLUGIN STREAMER_STUB TEST_BUS_CONFIG; do
	[ -n "${!name:-}" ] || { echo "$name is not set; run the tests through meson test"; exit 1; }
done
# Run as root where it may not raise its file descriptor limit (in a
# container), the bus daemon says so at every start whatever its
# configuration, and goes on (see tools/private-bus.cpp): that line is
# dropped from standard error, which passes all else.
if [ -z "${TOOLS_ON_PRIVATE_BUS:-}" ]; then
	TOOLS_ON_PRIVATE_BUS=1 exec dbus-run-session --config-file="$TEST_BUS_CONFIG" -- "$0" "$@" \
		2> >(grep --line-buffered -v -E '^dbus-daemon\[[0-9]+\]: .*Failed to set fd limit to [0-9]+: ' >&2)
fi
export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
unset DBUS_SESSION_BUS_ADDRESS G_MESSAGES_DEBUG TOOLS_ON_PRIVATE_BUS

# shellcheck disable=SC2034 # for the checks that source this file
read -r -a wrapper <<<"${TEST_EXE_WRAPPER:-}"
limit=$((20 * ${TEST_TIMEOUT_MULTIPLIER:-1}))

# wait_for FILE GREP_ARGUMENT...: what grep is to find turns up in FILE,
# written by a process that runs on, within the time limit.
wait_for() {
	local file=$1 tries=$((limit * 10))
	shift
	until grep -q "$@" -- "$file" 2>/dev/null; do
		tries=$((tries - 1))
		[ "$tries" -gt 0 ] || return 1
		sleep 0.1
	done
}

# twice PID FIRST SECOND: sends PID the first signal, and the second once
# PID no longer has the first pending (its handler has run, or runs), so
# that the two are not taken for one. One that ended at the first gets no
# second: its status tells.
twice() {
	local pending bit=$(($(kill -l "$2") - 1))
	kill -"$2" "$1"
	for _ in $(seq $((limit * 100))); do
		pending=$(sed -n 's/^ShdPnd:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null) || break
		(( (0x${pending:-0} >> bit & 1) == 0 )) && break
		sleep 0.01
	done
	kill -"$3" "$1" 2>/dev/null || true
}
