#!/bin/bash
# The packages on a booted Debian system, systemd as PID 1: run once, by a
# unit, at the first boot of the image that build-aux/boot-check.sh makes,
# with the packages in ../debs. It creates the users, installs the packages
# with apt-get (offline: their dependencies are in the image) and checks the
# shipped units under systemd, the system bus, the journal and the policy.
# Writes to OUTPUT (the host's virtio console) "boot-check: CHECKS N" first,
# then for each check "boot-check: PASS: NAME" or "boot-check: FAIL: NAME"
# with the lines it used indented under it, and "boot-check: END" last;
# every check runs, whatever the ones before it showed.
#
# Usage: booted-system.sh OUTPUT
set -uo pipefail

exec >"${1:?usage: booted-system.sh OUTPUT}" 2>&1
here=$(cd "$(dirname "$0")/.." && pwd)
export LC_ALL=C.UTF-8 SYSTEMD_PAGER='' SYSTEMD_COLORS=0 PATH=/usr/sbin:/usr/bin:/sbin:/bin
host=rotation-host.service
stub=streamer-stub.service
declare -A users=(["$host"]=rotation ["$stub"]=streamer)
# How long systemd, the bus and the tools may take to show the next state,
# emulated on a busy machine.
timeout=90
other_user=nobody-else

# Each command a check runs, shown with its output (and its status when
# not 0), indented, as its evidence.
show() {
	echo "\$ $*"
	local status=0
	"$@" 2>&1 || status=$?
	[ "$status" = 0 ] || echo "(exit status $status)"
	return "$status"
}

# until_true SECONDS COMMAND...: COMMAND run until it succeeds, for up to
# SECONDS.
until_true() {
	local deadline=$((SECONDS + $1))
	shift
	until "$@"; do
		[ $SECONDS -lt "$deadline" ] || return 1
		sleep 0.5
	done
}

property() {
	systemctl show -p "$2" --value "$1"
}

# The cursor after the journal's last entry so far.
cursor() {
	journalctl -n 1 -o export | sed -n 's/^__CURSOR=//p'
}

# records CURSOR UNIT FIELD...: each of the unit's records since CURSOR (in
# this boot, when CURSOR is empty), systemd's about it included, as a line of
# its FIELDs' values split by tabs, empty for those it lacks. The unit's are
# picked here, not by journalctl: journalctl 252 with --after-cursor and a
# match (-u, -p) misses records when the one at the cursor does not match.
records() {
	local from=$1 unit=$2 names
	shift 2
	names=$(IFS=,; echo "$*")
	journalctl -q --no-pager -b ${from:+"--after-cursor=$from"} -o export \
		--output-fields="_PID,_SYSTEMD_UNIT,UNIT,$names" |
		awk -v unit="$unit" -v names="$names" '
			BEGIN { n = split(names, name, ",") }
			/^$/ {
				if (value["_SYSTEMD_UNIT"] == unit || (value["_PID"] == 1 && value["UNIT"] == unit)) {
					line = value[name[1]]
					for (i = 2; i <= n; i++)
						line = line "\t" value[name[i]]
					print line
				}
				split("", value)
				next
			}
			{
				sep = index($0, "=")
				if (sep > 0)
					value[substr($0, 1, sep - 1)] = substr($0, sep + 1)
			}'
}

# journal_since CURSOR UNIT: the unit's lines since CURSOR but those at
# debug level (see at_priority, and manager_debug).
journal_since() {
	records "$1" "$2" PRIORITY MESSAGE | awk -F'\t' '$1 != 7 { print substr($0, length($1) + 2) }'
}

# at_priority PRIORITY CURSOR UNIT: the messages of the unit's processes
# since CURSOR at PRIORITY (each after its priority, when PRIORITY is empty).
at_priority() {
	records "$2" "$3" _PID PRIORITY MESSAGE |
		awk -F'\t' -v priority="$1" '$1 != 1 && (priority == "" || $2 == priority) {
			message = substr($0, length($1 $2) + 3)
			print priority == "" ? $2 " " message : message
		}'
}

# systemd records a main process's clean end (status 0, or a signal it
# counts as clean) at debug level only: a check that reads it has systemd
# log at that level meanwhile, then at its own again.
manager_level=$(systemctl log-level)
manager_debug() {
	systemctl log-level "${1:-debug}"
}

# ended CURSOR UNIT: how the unit's main process ended, the first time since
# CURSOR, as systemd recorded it: "exited STATUS" or "killed SIGNAL" (a
# number); waits for the record.
ended() {
	local how
	has_ended() {
		how=$(records "$1" "$2" _PID COMMAND EXIT_CODE EXIT_STATUS |
			awk -F'\t' '$1 == 1 && $2 == "ExecStart" && $3 != "" { print $3, $4; exit }')
		[ -n "$how" ]
	}
	until_true "$timeout" has_ended "$1" "$2"
	echo "${how:-no record of its end}"
}

# The channels' values the host's unit starts it with: the numbers its
# command line ends with.
host_values() {
	local argv word values=()
	argv=$(property "$host" ExecStart | sed -n 's/.*argv\[\]=\([^;]*\);.*/\1/p')
	for word in $argv; do
		case "$word" in
		*[!0-9]*) values=() ;;
		*) values+=("$word") ;;
		esac
	done
	echo "${values[@]}"
}

# every_value CURSOR: the streamer got every channel's value since CURSOR,
# from its lines in the journal, which are shown.
every_value() {
	local from=$1 missing
	all_written() {
		local lines i=1 value
		lines=$(journal_since "$from" "$stub")
		missing=
		for value in $(host_values); do
			grep -qx "channel $i: Rotation = $value" <<<"$lines" ||
				missing="$missing channel $i = $value"
			i=$((i + 1))
		done
		[ -z "$missing" ]
	}
	until_true "$timeout" all_written
	local status=$?
	echo "the streamer's lines since then:"
	journal_since "$from" "$stub" | sed 's/^/  /'
	[ "$status" = 0 ] || echo "not written:$missing"
	return "$status"
}

active() {
	[ "$(property "$1" ActiveState)" = active ]
}

# ready UNIT CURSOR PATTERN: UNIT is active and has logged a line matching
# PATTERN since CURSOR.
ready() {
	active "$1" && grep -qE "$3" <<<"$(journal_since "$2" "$1")"
}
host_ready='rotation_service_plugin_init returned TRUE'
stub_ready='ready: com.tesk.Streamer'

states() {
	local unit
	for unit in "$host" "$stub"; do
		echo "$unit: $(systemctl show -p ActiveState,SubState,Result,NRestarts,ExecMainStatus "$unit" |
			paste -sd' ' -)"
	done
}

stop_both() {
	systemctl stop "$host" "$stub"
	systemctl reset-failed "$host" "$stub" 2>/dev/null
}

# A drop-in of the unit, in /run, and systemd told.
drop_in() {
	mkdir -p "/run/systemd/system/$1.d"
	cat >"/run/systemd/system/$1.d/boot-check.conf"
	systemctl daemon-reload
	echo "drop-in for $1:"
	sed 's/^/  /' "/run/systemd/system/$1.d/boot-check.conf"
}

no_drop_in() {
	rm -rf "/run/systemd/system/$1.d"
	systemctl daemon-reload
}

# The unit's command line, for a drop-in that adds to it.
exec_start() {
	property "$1" ExecStart | sed -n 's/.*argv\[\]=\([^;]*\) ;.*/\1/p'
}

# Both services running, and the streamer holding every value, whatever the
# check before left; quiet unless that fails.
both_running() {
	local from
	active "$host" && active "$stub" && return
	stop_both
	from=$(cursor)
	systemctl start "$host" "$stub" && every_value "$from" >/dev/null
}

check_installs() {
	show useradd --system --user-group --no-create-home --shell /usr/sbin/nologin streamer &&
		show useradd --system --user-group --no-create-home --shell /usr/sbin/nologin rotation ||
		return 1
	echo "no network: $(ls /sys/class/net | paste -sd' ' -)"
	show apt-get install -y -q --no-install-recommends "$here"/debs/*.deb | tail -n 6
	[ "${PIPESTATUS[0]}" = 0 ] || return 1
	show dpkg-query -W rotation-service-plugin-streamer rotation-service-plugin-streamer-tools
}

# systemd is PID 1, and the system bus Debian's dbus-daemon, started by its
# socket.
check_system() {
	local daemon
	daemon=$(readlink "/proc/$(property dbus.service MainPID)/exe")
	echo "PID 1: $(cat /proc/1/comm)"
	echo "dbus.service: $(property dbus.service ActiveState), triggered by $(property dbus.service TriggeredBy), runs ${daemon:-nothing}"
	[ "$(cat /proc/1/comm)" = systemd ] && [ "$daemon" = /usr/bin/dbus-daemon ] &&
		[ "$(property dbus.service TriggeredBy)" = dbus.socket ]
}

# has WORD LIST: LIST, words split by blanks, holds WORD.
has() {
	[[ " $2 " == *" $1 "* ]]
}

# In /lib/systemd/system/, from the tools package, neither enabled nor
# started; each as its user, after and requiring the bus's socket, and
# started again whenever it ends.
check_units() {
	local unit owner status=0
	for unit in "$host" "$stub"; do
		owner=$(dpkg -S "/lib/systemd/system/$unit" 2>&1)
		echo "$owner"
		[ "$owner" = "rotation-service-plugin-streamer-tools: /lib/systemd/system/$unit" ] || status=1
		echo "$unit: $(systemctl is-enabled "$unit"), $(systemctl is-active "$unit")"
		[ "$(systemctl is-enabled "$unit")" = disabled ] || status=1
		active "$unit" && status=1
		systemctl show -p User,Requires,After,Restart "$unit" | sed 's/^/  /'
		[ "$(property "$unit" User)" = "${users[$unit]}" ] &&
			has dbus.socket "$(property "$unit" Requires)" &&
			has dbus.socket "$(property "$unit" After)" &&
			[ "$(property "$unit" Restart)" = always ] || status=1
	done
	return "$status"
}

# The host is running, as it was started: it has not ended since.
host_runs_on() {
	[ "$(property "$host" NRestarts)" = 0 ] && active "$host"
}

# The host started, its plug-in ready, then the streamer; the host keeps
# running (as a service, with no commands on its standard input), and each
# runs as its unit's user.
check_host_first() {
	local from unit user status=0
	stop_both
	from=$(cursor)
	show systemctl start "$host"
	until_true "$timeout" ready "$host" "$from" "$host_ready" || status=1
	show systemctl start "$stub"
	every_value "$from" || status=1
	sleep 2
	states
	echo "the host's lines since it started:"
	journal_since "$from" "$host" | sed 's/^/  /' | tail -n 20
	host_runs_on || status=1
	for unit in "$host" "$stub"; do
		user=$(stat -c %U "/proc/$(property "$unit" MainPID)")
		echo "$unit runs as $user"
		[ "$user" = "${users[$unit]}" ] || status=1
	done
	return "$status"
}

# The running host has mapped the package's plug-in, built for this
# machine (ELF e_machine 62 is x86-64, 183 AArch64).
check_plugin_mapped() {
	local pid plugin machine
	both_running || { states; return 1; }
	pid=$(property "$host" MainPID)
	plugin=$(grep -o '/usr/lib/.*/librotation-service-plugin-streamer\.so' "/proc/$pid/maps" | head -n 1)
	echo "machine $(uname -m), dpkg architecture $(dpkg --print-architecture)"
	echo "the host, pid $pid, maps ${plugin:-no plug-in}"
	[ -n "$plugin" ] || return 1
	show dpkg -S "$plugin" || return 1
	machine=$(od -An -t u2 -j 18 -N 2 "$plugin" | tr -d ' ')
	echo "its ELF machine: $machine"
	case "$(uname -m):$machine" in
	x86_64:62 | aarch64:183) ;;
	*) return 1 ;;
	esac
}

check_streamer_first() {
	local from status=0
	stop_both
	from=$(cursor)
	show systemctl start "$stub"
	until_true "$timeout" ready "$stub" "$from" "$stub_ready" || status=1
	show systemctl start "$host"
	every_value "$from" || status=1
	states
	host_runs_on || status=1
	return "$status"
}

# One start job for both: systemd orders them, by their units alone: each
# after the bus's socket, neither after the other, so they start side by
# side once the socket is there.
check_systemd_orders() {
	local from status=0
	stop_both
	from=$(cursor)
	show systemctl start "$host" "$stub"
	every_value "$from" || status=1
	show systemctl show -p After "$host" "$stub"
	has dbus.socket "$(property "$host" After)" && has dbus.socket "$(property "$stub" After)" &&
		! has "$stub" "$(property "$host" After)" && ! has "$host" "$(property "$stub" After)" ||
		status=1
	states
	host_runs_on || status=1
	return "$status"
}

# new_pid UNIT PID: UNIT is active again, with another main pid than PID.
new_pid() {
	active "$1" && [ "$(property "$1" MainPID)" != "$2" ] && [ "$(property "$1" MainPID)" != 0 ]
}

check_streamer_killed() {
	local from pid status=0
	both_running || { states; return 1; }
	pid=$(property "$stub" MainPID)
	from=$(cursor)
	show systemctl kill -s KILL "$stub"
	until_true "$timeout" new_pid "$stub" "$pid" || status=1
	echo "main pid $pid, then $(property "$stub" MainPID)"
	every_value "$from" || status=1
	states
	return "$status"
}

# The host's lines since CURSOR hold the plug-in's warning that the bus
# closed, at priority 4, and its own "host: stopped by a signal".
bus_closed_logged() {
	grep -q '^The system bus connection was closed; ' <<<"$(at_priority 4 "$1" "$host")" &&
		grep -qx 'host: stopped by a signal' <<<"$(journal_since "$1" "$host")"
}

# systemctl restart dbus: both lose their bus and end, the host with the
# plug-in's warning and status 0, the streamer with status 1; with
# Restart=always systemd starts both again, and the streamer gets every
# value.
check_bus_restart() {
	local from host_pid stub_pid host_end stub_end status=0
	both_running || { states; return 1; }
	host_pid=$(property "$host" MainPID)
	stub_pid=$(property "$stub" MainPID)
	manager_debug
	from=$(cursor)
	show systemctl restart dbus.service
	host_end=$(ended "$from" "$host")
	stub_end=$(ended "$from" "$stub")
	manager_debug "$manager_level"
	echo "the host's main process, $host_pid: $host_end; the streamer's, $stub_pid: $stub_end"
	[ "$host_end" = "exited 0" ] && [ "$stub_end" = "exited 1" ] || status=1
	until_true "$timeout" new_pid "$host" "$host_pid" || status=1
	until_true "$timeout" new_pid "$stub" "$stub_pid" || status=1
	echo "then the host's main pid $(property "$host" MainPID), the streamer's $(property "$stub" MainPID)"
	every_value "$from" || status=1
	until_true "$timeout" bus_closed_logged "$from" || status=1
	echo "the host's lines since the restart:"
	journal_since "$from" "$host" | sed -n '1,12s/^/  /p'
	states
	return "$status"
}

# The same with Restart=on-failure: the host, which exits with 0, stays
# stopped.
check_bus_restart_on_failure() {
	local from host_end status=0
	drop_in "$host" <<-'EOF'
		[Service]
		Restart=on-failure
	EOF
	both_running || { states; no_drop_in "$host"; return 1; }
	manager_debug
	from=$(cursor)
	show systemctl restart dbus.service
	host_end=$(ended "$from" "$host")
	manager_debug "$manager_level"
	echo "the host's main process: $host_end"
	[ "$host_end" = "exited 0" ] || status=1
	until_true "$timeout" bus_closed_logged "$from" || status=1
	# Long enough for a restart to show, were there one.
	sleep 5
	states
	[ "$(property "$host" ActiveState)" = inactive ] || status=1
	echo "the host's lines since the restart:"
	journal_since "$from" "$host" | sed 's/^/  /' | tail -n 8
	no_drop_in "$host"
	return "$status"
}

# The bus stopped, then started: both ended with it (Requires=), and
# nothing starts either again; started by hand after the bus, both run and
# the streamer gets every value.
check_bus_stopped_started() {
	local from status=0
	both_running || { states; return 1; }
	show systemctl stop dbus.socket dbus.service
	states
	if active "$host" || active "$stub"; then
		status=1
	fi
	show systemctl start dbus.socket dbus.service
	either_back() { active "$host" || active "$stub"; }
	# Long enough for a start to show, were there one.
	if until_true 10 either_back; then
		echo "back by themselves:"
		status=1
	else
		echo "neither back by itself after 10 s:"
	fi
	states
	from=$(cursor)
	show systemctl start "$host" "$stub"
	every_value "$from" || status=1
	states
	return "$status"
}

# systemctl stop: each ends with status 0, within 2 s.
check_stop() {
	local unit from start took end status=0
	both_running || { states; return 1; }
	manager_debug
	for unit in "$host" "$stub"; do
		from=$(cursor)
		start=$(date +%s%N)
		show systemctl stop "$unit" || status=1
		took=$((($(date +%s%N) - start) / 1000000))
		end=$(ended "$from" "$unit")
		echo "$unit stopped in $took ms, its main process $end"
		[ "$end" = "exited 0" ] && [ "$took" -lt 2000 ] || status=1
	done
	manager_debug "$manager_level"
	return "$status"
}

# The host has more channels than the streamer: the plug-in's warning for
# the one missing is in the journal at priority 4 (warning).
check_warning_priority() {
	local from shown status=0
	stop_both
	drop_in "$stub" <<-EOF
		[Service]
		ExecStart=
		ExecStart=$(exec_start "$stub") --channels 3
	EOF
	from=$(cursor)
	systemctl start "$host" "$stub"
	has_warning() {
		grep -q 'Object does not exist at path' <<<"$(at_priority 4 "$from" "$host")"
	}
	until_true "$timeout" has_warning || status=1
	echo "the host's records at priority 4 since it started:"
	at_priority 4 "$from" "$host" | sed 's/^/  /'
	shown=$(show journalctl -q --no-pager -b -u "$host" -p warning -o cat)
	echo "$shown"
	grep -q 'Object does not exist at path “/com/tesk/Streamer/Video/Channel/4”' <<<"$shown" ||
		status=1
	if [ "$status" != 0 ]; then
		echo "the host's records since it started, with their priority:"
		at_priority "" "$from" "$host" | sed 's/^/  /'
	fi
	no_drop_in "$stub"
	stop_both
	return "$status"
}

# Debug lines are in the journal, at priority 7, only with G_MESSAGES_DEBUG.
check_debug_priority() {
	local from without with status=0
	stop_both
	from=$(cursor)
	both_running || { states; return 1; }
	without=$(at_priority 7 "$from" "$host" | wc -l)
	echo "without G_MESSAGES_DEBUG: $without lines at priority 7"
	[ "$without" = 0 ] || status=1
	stop_both
	drop_in "$host" <<-'EOF'
		[Service]
		Environment=G_MESSAGES_DEBUG=all
	EOF
	from=$(cursor)
	both_running || status=1
	with=$(at_priority 7 "$from" "$host" | wc -l)
	echo "with G_MESSAGES_DEBUG=all: $with lines at priority 7, the first:"
	at_priority 7 "$from" "$host" | sed -n '1,4s/^/  /p'
	[ "$with" -gt 0 ] || status=1
	no_drop_in "$host"
	return "$status"
}

# A third user may not own the streamer's name nor set its properties, on
# the booted bus; the rotation service's user may set them.
check_policy() {
	local status=0 channel=/com/tesk/Streamer/Video/Channel/1
	both_running || { states; return 1; }
	id "$other_user" >/dev/null 2>&1 ||
		useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$other_user"
	as() {
		local user=$1
		shift
		setpriv --reuid="$user" --regid="$user" --init-groups --reset-env "$@"
	}
	local own=(gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus
		--method org.freedesktop.DBus.RequestName com.tesk.Streamer 0)
	local set=(gdbus call --system --dest com.tesk.Streamer --object-path "$channel"
		--method org.freedesktop.DBus.Properties.Set com.tesk.Streamer.Video.Channel Rotation)
	local output
	output=$(show as "$other_user" "${own[@]}")
	echo "$output"
	grep -q AccessDenied <<<"$output" || status=1
	output=$(show as "$other_user" "${set[@]}" '<int32 270>')
	echo "$output"
	grep -q AccessDenied <<<"$output" || status=1
	show as rotation "${set[@]}" '<int32 90>' || status=1
	return "$status"
}

# streamer-check as the rotation service's user against the running
# stand-in: every point holds, each channel written with --value (the
# policy lets that user call Set only); the streamer restarted after it,
# which the host pushes its values to again.
check_streamer_check() {
	local from n output status=0
	both_running || { states; return 1; }
	n=$(host_values | wc -w)
	output=$(show setpriv --reuid=rotation --regid=rotation --init-groups --reset-env \
		streamer-check --channels "$n" --value 45) || status=1
	echo "$output"
	[ "$(grep -c '^ok   write [0-9]*: Set of Rotation = 45 answered in .*; written with --value, ' <<<"$output")" = "$n" ] ||
		status=1
	from=$(cursor)
	show systemctl restart "$stub"
	every_value "$from" || status=1
	return "$status"
}

# No GLib critical or warning from either unit's processes in this boot,
# nor a call of GLib's that the unit's sandbox refused: their records at
# priority 4 (warning, which a critical is logged at too) or above, and
# GLib's that say "not permitted" at any (GLib 2.74 tells at debug level,
# seen with G_MESSAGES_DEBUG, that a thread's sched_setattr was refused),
# each shown. Any with GLib's domain fails (the plug-in and the tools log
# with none), as does GLib's text for a stream ("GLib-CRITICAL **").
check_no_glib_warnings() {
	local unit found status=0
	for unit in "$host" "$stub"; do
		found=$(records "" "$unit" _PID PRIORITY GLIB_DOMAIN MESSAGE |
			awk -F'\t' '$1 != 1 && $2 != "" && ($2 <= 4 || ($3 != "" && /not permitted/))')
		echo "$unit: $(grep -c . <<<"$found") records at priority 4 or above, or of GLib's refused"
		[ -n "$found" ] || continue
		awk -F'\t' '{ print "  " $2 " " ($3 == "" ? "" : $3 ": ") substr($0, length($1 $2 $3) + 4) }' <<<"$found"
		awk -F'\t' '$3 != "" || /-(CRITICAL|WARNING) \*\*/ { bad = 1 } END { exit bad }' <<<"$found" ||
			status=1
	done
	return "$status"
}

# systemd-analyze security rates each unit as the integration page says:
# exactly, for a unit loosened rates higher and one tightened lower.
declare -A exposure=(["$host"]="0.5 SAFE" ["$stub"]="0.5 SAFE")
check_exposure() {
	local unit line rated status=0
	for unit in "$host" "$stub"; do
		line=$(systemd-analyze security --no-pager "$unit" | grep "Overall exposure level for $unit: ")
		echo "$line"
		rated=$(sed -n "s/.*: \([0-9.]* [A-Z]*\).*/\1/p" <<<"$line")
		echo "$unit: ${rated:-not rated}, the page's ${exposure[$unit]}"
		[ "$rated" = "${exposure[$unit]}" ] || status=1
	done
	return "$status"
}

checks=(
	"installs|the users created, then the packages installed with apt-get, offline"
	"system|systemd is PID 1, the system bus its socket-activated dbus-daemon"
	"units|the tools package ships both units in /lib/systemd/system, not enabled; their users, bus dependency and Restart=always"
	"warning_priority|the plug-in's warning in the journal at priority 4"
	"host_first|host first, then the streamer: every value; the host keeps running; each as its user"
	"plugin_mapped|the running host maps the package's plug-in, built for this machine"
	"streamer_first|streamer first, then the host: every value; the host keeps running"
	"systemd_orders|both in one start, neither ordered after the other: every value; the host keeps running"
	"debug_priority|debug lines at priority 7, only with G_MESSAGES_DEBUG"
	"streamer_killed|the streamer killed by SIGKILL, back by Restart=always: every value"
	"bus_restart|systemctl restart dbus: the host exits 0 after the plug-in's warning, the streamer 1, Restart=always brings both back, every value"
	"bus_restart_on_failure|systemctl restart dbus, Restart=on-failure: the host exits 0 and stays stopped"
	"bus_stopped_started|the bus stopped, then started: both ended, neither back by itself, every value once started"
	"stop|systemctl stop: each exits 0, within 2 s"
	"policy|the bus policy refuses a third user and lets rotation set"
	"streamer_check|streamer-check as rotation: every point holds"
	"no_glib_warnings|no GLib critical or warning from either unit in this boot, nor a call of GLib's refused"
	"exposure|systemd-analyze security rates both units SAFE, 0.5 each"
)
echo "boot-check: CHECKS ${#checks[@]}"
for entry in "${checks[@]}"; do
	function=check_${entry%%|*}
	evidence=$("$function" 2>&1)
	status=$?
	if [ "$status" = 0 ]; then
		echo "boot-check: PASS: ${entry#*|}"
	else
		echo "boot-check: FAIL: ${entry#*|}"
	fi
	sed 's/^/    /' <<<"$evidence"
done
echo "boot-check: END"
