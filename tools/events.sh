# shellcheck shell=bash
# shellcheck disable=SC2154 # $tmp, $timeout and the pids are the script's
# Sourced by the scripts that drive the stand-in host and streamer and read
# every line they print from one pipe, on fd 3 (tools/demo.sh,
# tests/installed-system.sh). The script defines fail MESSAGE, $timeout (how
# long the next event may take), and may define on_event, called with each
# line in $event; it keeps the processes' pids in $bus_pid, $host_pid and
# $stub_pid, writes the host's commands to fd 4, and keeps files in $tmp.

# Ends every process the script started, and removes $tmp.
end_processes() {
	local pid
	for pid in $stub_pid $host_pid $bus_pid; do
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	rm -rf "$tmp"
}

# Reads the next line into $event, and prints it.
next_event() {
	IFS= read -r -t "$timeout" -u 3 event || fail "waited ${timeout}s for $1"
	printf '%s%s\n' "${event_indent:-}" "$event"
	if declare -F on_event >/dev/null; then
		on_event
	fi
}

# Reads the lines up to the last of those that match the patterns (regular
# expressions), which may come in any order.
expect() {
	local -a patterns=("$@")
	local i
	while [ "${#patterns[@]}" -gt 0 ]; do
		next_event "a line matching '${patterns[0]}'"
		for i in "${!patterns[@]}"; do
			if [[ $event =~ ${patterns[i]} ]]; then
				unset 'patterns[i]'
				patterns=("${patterns[@]}")
				break
			fi
		done
	done
}

# Sends a command to the host.
send() {
	kill -0 "$host_pid" 2>/dev/null || fail "the host has ended"
	(trap '' PIPE; echo "$*" >&4) || fail "the host takes no more commands"
}

# Stops the streamer with SIGTERM; it must exit with 0.
stop_streamer() {
	kill -TERM "$stub_pid"
	local status=0
	wait "$stub_pid" || status=$?
	stub_pid=
	[ "$status" = 0 ] || fail "the streamer exited with status $status"
}
