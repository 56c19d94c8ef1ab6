# Lanes for .ci/run, which sources this: gates run one after another within
# a lane, and the lanes side by side. .ci/run defines each lane as a
# function lane_NAME of gate and after lines, and calls
# run_lanes SCRIPT NAME..., which starts SCRIPT --lane NAME for each, and
# lane_main NAME when it is started so.
#
# Each lane is a process of its own in pid and mount namespaces of its own
# (/proc showing the former): whatever its gates start, daemons and
# emulators included, ends with it, by the kernel, when the lane ends or
# when the run is interrupted, and whatever they mount outside namespaces
# of their own goes with it. The machine's own mounts are left alone.
#
# Each gate's output goes to a log of its own, $ci_logs/GATE.log. The
# console has a line as a gate starts and one as it ends, with its time and
# its CPU time; a failed gate's log follows that line whole, a passed
# gate's is only named: the console stays one line a gate, and the log is
# there for whoever wants it.
# shellcheck shell=bash

ci_logs=${ci_logs:-build-ci-logs}

say() {
	echo "ci: $*"
}

# console: its input to the console at once, never in between another lane's
# lines.
console() {
	{
		flock 9
		cat
	} 9>>"$ci_logs/.console.lock"
}

# cpu_ticks: the CPU time of the lane's shell's children that have ended (the
# lane's gates) so far, in clock ticks, "USER SYSTEM".
cpu_ticks() {
	local stat
	stat=$(cat "/proc/$$/stat")
	# The fields after the command's name, which may hold spaces: the 14th
	# and 15th are the children's times.
	set -- ${stat##*") "}
	echo "${14} ${15}"
}
ticks=$(getconf CLK_TCK)

# gate NAME COMMAND...: in a lane, COMMAND run with its output in
# $ci_logs/NAME.log; its status, seconds and CPU seconds are written to
# $ci_logs/NAME.status for the run's summary and for the lanes that wait
# for it. Listing the lanes (ci_listing set) prints NAME only.
gate() {
	local name=$1
	shift
	if [ -n "${ci_listing:-}" ]; then
		echo "$name"
		return
	fi
	local log=$ci_logs/$name.log command="$*" start=$SECONDS status=0
	local user_before system_before user system
	say "[$ci_lane] $name: started: $command" | console
	read -r user_before system_before < <(cpu_ticks)
	"$@" >"$log" 2>&1 </dev/null || status=$?
	read -r user system < <(cpu_ticks)
	user=$(((user - user_before) / ticks)) system=$(((system - system_before) / ticks))
	local seconds=$((SECONDS - start))
	echo "$status $seconds $user $system" >"$ci_logs/$name.status.tmp"
	mv "$ci_logs/$name.status.tmp" "$ci_logs/$name.status"
	if [ "$status" = 0 ]; then
		say "[$ci_lane] $name: passed in $seconds s ($user s CPU user, $system s system); its log: $log" |
			console
	else
		lane_status=1
		{
			say "[$ci_lane] $name: FAILED (status $status) in $seconds s: $command; its log, $log, whole:"
			cat "$log"
			say "[$ci_lane] $name: end of its log"
		} | console
	fi
}

# after GATE...: in a lane, waits until each GATE, of another lane, has
# ended, passed or failed, or its lane has ended without it (cut short).
# Every gate runs even when one it waits for failed, as each then says.
after() {
	[ -z "${ci_listing:-}" ] || return 0
	local gate lane
	for gate in "$@"; do
		lane=$(sed -n "s/^\([^ ]*\) $gate\$/\1/p" "$ci_logs/gates")
		[ -n "$lane" ] || { say "[$ci_lane] after $gate: no lane has that gate" | console; exit 1; }
		while [ ! -e "$ci_logs/$gate.status" ] && [ ! -e "$ci_logs/$lane.ended" ]; do
			sleep 1
		done
	done
}

# lane_main NAME: the lane, as run_lanes starts it; fails when a gate
# failed.
lane_main() {
	ci_lane=$1
	lane_status=0
	trap 'touch "$ci_logs/$ci_lane.ended"' EXIT
	"lane_$ci_lane"
	exit "$lane_status"
}

lane_pids=()
# end_lanes: every lane still running ended with its namespace (unshare's
# --kill-child kills the lane's first process, and the kernel the rest).
end_lanes() {
	local pid
	for pid in "${lane_pids[@]}"; do
		kill -KILL "$pid" 2>/dev/null || true
	done
	for pid in "${lane_pids[@]}"; do
		wait "$pid" 2>/dev/null || true
	done
	lane_pids=()
}

# run_lanes SCRIPT LANE...: SCRIPT --lane LANE for each LANE, side by
# side, then one line for each gate: how it ended and its time. Fails when
# a gate failed or did not end. While the lanes run, Ctrl-C (SIGINT),
# SIGTERM or SIGHUP ends every lane and the script at once (status 130),
# and so does the script's exit; those traps are run_lanes' own meanwhile,
# and left to their defaults after.
run_lanes() {
	local script=$1 lane gate
	shift
	rm -rf "$ci_logs"
	mkdir -p "$ci_logs"
	# The lanes' own, wherever they start.
	ci_logs=$(realpath "$ci_logs")
	export ci_logs
	for lane in "$@"; do
		ci_listing=1 "lane_$lane" | sed "s/^/$lane /"
	done >"$ci_logs/gates"
	local duplicate
	duplicate=$(cut -d' ' -f2 "$ci_logs/gates" | sort | uniq -d)
	[ -z "$duplicate" ] || { say "gates named twice: $duplicate"; return 1; }
	if ! unshare --pid --fork --kill-child --mount --mount-proc true 2>/dev/null; then
		say "the lanes need pid and mount namespaces of their own (run as root)"
		return 1
	fi

	local start=$SECONDS load_start
	load_start=$(cut -d' ' -f1-3 /proc/loadavg)
	say "$(wc -l <"$ci_logs/gates") gates in $# lanes side by side ($*), on $(nproc) cores, the load averages $load_start; each gate's log in $ci_logs/"
	trap end_lanes EXIT
	trap 'end_lanes; say "interrupted: the lanes ended"; exit 130' INT TERM HUP
	# Started in the background, a lane would ignore SIGINT and SIGQUIT, as
	# would all it starts: its gates get them as in a terminal.
	for lane in "$@"; do
		env --default-signal=INT,QUIT \
			unshare --pid --fork --kill-child --mount --mount-proc -- bash "$script" --lane "$lane" &
		lane_pids+=($!)
	done
	local pid status=0
	for pid in "${lane_pids[@]}"; do
		wait "$pid" || status=1
	done
	lane_pids=()
	trap - EXIT INT TERM HUP

	local result seconds user system total_user=0 total_system=0
	say "the gates:"
	while read -r lane gate; do
		if [ -f "$ci_logs/$gate.status" ]; then
			read -r result seconds user system <"$ci_logs/$gate.status"
			total_user=$((total_user + user)) total_system=$((total_system + system))
			[ "$result" = 0 ] && result=passed || result="FAILED (status $result)"
			printf 'ci:   %-20s %-10s %4d s, %4d s CPU user, %3d s system: %s\n' \
				"$gate" "$lane" "$seconds" "$user" "$system" "$result"
		else
			printf 'ci:   %-20s %-10s did not end\n' "$gate" "$lane"
			status=1
		fi
	done <"$ci_logs/gates"
	local seconds=$((SECONDS - start))
	say "the lanes took $seconds s ($((seconds / 60)) min $((seconds % 60)) s), the gates $total_user s CPU user and $total_system s system; the load averages $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
	return "$status"
}
