#!/usr/bin/env bash
# The installed packages at work on the system bus, under the installed
# policy, with the services running as their own users. Runs as root where
# the packages were just installed with apt-get: in a throwaway Debian root
# (installed_system of build-aux/roots.sh copies it in, with tools/events.sh,
# and runs it there), of the machine's architecture or another one,
# emulated, or on an autopkgtest testbed (debian/tests/control). It creates
# the users and ends every process it started. Where no system bus runs (a
# root, a chroot) it starts the bus daemon from the root's own
# configuration; where one runs (a booted testbed: a VM, a container with an
# init) it uses that one, and leaves it running.
#
# Usage: installed-system.sh [BUS]
# BUS is the bus to start where none runs: dbus-daemon (the default) or
# dbus-broker.
# A staged install laid onto the root, as an image build does, in place of
# the packages: STAGED_FILES names a file that lists the staged files, one
# absolute path a line, and PLUGIN the path the host loads the plug-in from
# by default.
#
# Prints "install-check: PASS: NAME" or "install-check: FAIL: NAME" per check
# and stops at the first failure. Exit status: 0 when every check passed.
set -euo pipefail

bus=${1:-dbus-daemon}
streamer_user=streamer
rotation_user=rotation
other_user=nobody-else
# How long the next event may take to show.
timeout=10

# The programs find the bus at its default address, as on a device.
unset DBUS_SYSTEM_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS G_MESSAGES_DEBUG
export LC_ALL=C.UTF-8

# shellcheck source=../tools/events.sh
. "$(dirname "$0")/../tools/events.sh"

tmp=$(mktemp -d)
bus_pid=
host_pid=
stub_pid=
journal_pid=
check=
trap 'end_processes; end_journal' EXIT
trap 'exit 130' INT TERM

fail() {
	echo "install-check: FAIL: $check: $*"
	exit 1
}

begin() {
	check=$1
}

pass() {
	echo "install-check: PASS: $check"
}

# Becomes a program run as USER, with that user's groups and a clean
# environment: run in the background, its pid is the program's.
exec_as() {
	local user=$1
	shift
	exec setpriv --reuid="$user" --regid="$user" --init-groups --reset-env "$@"
}

as() {
	(exec_as "$@")
}

# Every process writes its lines into one pipe, read here in the order they
# came; each line is kept in $tmp/events for the checks that count.
mkfifo "$tmp/events"
exec 3<>"$tmp/events"
: >"$tmp/events.log"

event_indent='    '
on_event() {
	printf '%s\n' "$event" >>"$tmp/events.log"
}

# How many lines so far match a pattern (an extended regular expression),
# counting from line FROM (default 1).
count_events() {
	tail -n "+${2:-1}" "$tmp/events.log" | grep -cE "$1" || true
}

lines_so_far() {
	wc -l <"$tmp/events.log"
}

# start_host USER DEGREES...: the installed host, as USER, with its
# commands from a pipe (fd 4) and the plug-in from its default path.
start_host() {
	local user=$1
	shift
	rm -f "$tmp/commands"
	mkfifo "$tmp/commands"
	exec_as "$user" /usr/bin/rotation-host "$@" <"$tmp/commands" >&3 2>&3 &
	host_pid=$!
	exec 4>"$tmp/commands"
}

stop_host() {
	send quit
	expect '^host: quit'
	exec 4>&-
	local status=0
	wait "$host_pid" || status=$?
	host_pid=
	[ "$status" = 0 ] || fail "the host exited with status $status"
}

# start_streamer USER PREFIX: the installed stand-in streamer, as USER, its
# lines prefixed by PREFIX.
start_streamer() {
	exec_as "$1" /usr/bin/streamer-stub --system </dev/null \
		> >(exec sed -u "s/^/$2: /" >&3) 2>&1 &
	stub_pid=$!
}

begin "users for the streamer, the service and a third party"
for user in "$streamer_user" "$rotation_user" "$other_user"; do
	id "$user" >/dev/null 2>&1 ||
		useradd --system --user-group --no-create-home --home-dir /nonexistent \
			--shell /usr/sbin/nologin "$user"
done
pass

end_journal() {
	[ -z "$journal_pid" ] || { kill "$journal_pid" 2>/dev/null; wait "$journal_pid" 2>/dev/null; } || true
}

# wait_for_socket PATH PID: waits until PATH is a socket while PID runs.
wait_for_socket() {
	for _ in $(seq $((timeout * 10))); do
		[ -S "$1" ] && return
		kill -0 "$2" 2>/dev/null || fail "$bus ended: $(cat "$tmp/bus.log")"
		sleep 0.1
	done
	fail "no socket at $1"
}

# dbus-broker as systemd would start it, without systemd as PID 1: it logs
# to the journal's socket (read here into $tmp/bus.log), takes its listening
# socket by socket activation, and needs the bus's address in its
# environment.
start_dbus_broker() {
	mkdir -p /run/systemd/journal
	perl -MIO::Socket::UNIX -e '
		my $s = IO::Socket::UNIX->new(Type => SOCK_DGRAM, Local => $ARGV[0]) or die "$ARGV[0]: $!\n";
		$| = 1;
		while (defined $s->recv(my $m, 65536)) { print "$m\n" }' \
		/run/systemd/journal/socket >>"$tmp/bus.log" 2>&1 &
	journal_pid=$!
	wait_for_socket /run/systemd/journal/socket "$journal_pid"
	DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket \
		systemd-socket-activate -l /run/dbus/system_bus_socket \
		dbus-broker-launch --scope system </dev/null >>"$tmp/bus.log" 2>&1 &
	bus_pid=$!
	wait_for_socket /run/dbus/system_bus_socket "$bus_pid"
	# The socket is made 0644, whatever the umask; dbus.socket's mode is 0666.
	chmod 0666 /run/dbus/system_bus_socket
}

# from_package FILE: whether FILE was installed by the plug-in's package,
# or staged.
if [ -n "${STAGED_FILES:-}" ]; then
	installed_by="the staged install"
	from_package() {
		grep -qxF "$1" "$STAGED_FILES"
	}
else
	installed_by="the package"
	from_package() {
		[[ $(dpkg-query -S "$1") =~ ^rotation-service-plugin-streamer(:[a-z0-9]+)?:\ $1$ ]]
	}
fi

# elf_machine FILE: the machine an ELF file is built for, as readelf names
# it.
elf_machine() {
	local machine
	machine=$(od -An -tu2 -j18 -N2 "$1" | tr -d ' ')
	case "$machine" in
	62) echo x86-64 ;;
	183) echo AArch64 ;;
	*) echo "ELF machine $machine" ;;
	esac
}

# check_machine WHAT PID FILE: FILE is mapped into the running process PID
# and built for the root's architecture. A program the kernel hands to an
# emulator runs as the emulator, its own file mapped beside it.
check_machine() {
	local what=$1 pid=$2 file=$3 machine
	grep -qE " $file\$" "/proc/$pid/maps" || fail "$what: $file is not mapped in process $pid"
	machine=$(elf_machine "$file")
	echo "    $what: $file, $machine, run by $(readlink "/proc/$pid/exe")"
	[ "$machine" = "$expected_machine" ] || fail "$what: $file is built for $machine"
}

# bus_call METHOD [ARGUMENT...]: a method of the bus daemon itself.
bus_call() {
	local method=$1
	shift
	gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
		--method "org.freedesktop.DBus.$method" "$@"
}

socket=/run/dbus/system_bus_socket
# The ID of the bus that ran before this script, where one did.
testbed_bus_id=

# The ID of the bus that answers at the socket, bare.
bus_id() {
	bus_call GetId | sed -n "s/^('\([0-9a-f]*\)',)$/\1/p"
}

# use_running_bus: the checks on the testbed's own bus. It read the policy
# when the package was installed, before the users existed, and a bus daemon
# leaves out a rule for a user it does not know: it reads its configuration
# again, as it does when the package is installed after the users.
use_running_bus() {
	command -v gdbus >/dev/null ||
		fail "a system bus runs at $socket: reloading it needs gdbus (libglib2.0-bin)"
	local reply
	reply=$(bus_call ReloadConfig 2>&1) ||
		fail "a socket at $socket, but its bus does not reload its configuration: $reply"
	testbed_bus_id=$(bus_id)
	[ -n "$testbed_bus_id" ] || fail "the bus has no ID"
	reply=$(bus_call GetConnectionUnixProcessID org.freedesktop.DBus)
	bus_process=$(sed -n 's/^(uint32 \([0-9]*\),)$/\1/p' <<<"$reply")
	[ -d "/proc/$bus_process" ] || fail "no process of the bus: $reply"
	bus_program=$(tr '\0' '\n' <"/proc/$bus_process/cmdline" | head -n 1)
	bus_program=$(command -v "$bus_program")
	echo "    the testbed's own bus, $testbed_bus_id: process $bus_process, $bus_program, its configuration reloaded"
}

begin "the system bus reads the installed policy"
policy=/usr/share/dbus-1/system.d/com.tesk.Streamer.conf
from_package "$policy" || fail "$policy does not come from $installed_by"
if [ -S "$socket" ]; then
	use_running_bus
else
	mkdir -p /run/dbus
	case "$bus" in
	dbus-daemon)
		dbus-daemon --system --nofork --nopidfile </dev/null >"$tmp/bus.log" 2>&1 &
		bus_pid=$!
		wait_for_socket "$socket" "$bus_pid"
		bus_program=/usr/bin/dbus-daemon
		;;
	dbus-broker)
		start_dbus_broker
		bus_program=/usr/bin/dbus-broker-launch
		;;
	*)
		fail "no such bus: $bus"
		;;
	esac
	bus_process=$bus_pid
	echo "    started: $bus_program, process $bus_process"
fi
pass

# The rotation service looks for the packaged plug-in in the folder of the
# root's own multiarch triplet.
architecture=$(dpkg --print-architecture)
case "$architecture" in
amd64) triplet=x86_64-linux-gnu expected_machine=x86-64 ;;
arm64) triplet=aarch64-linux-gnu expected_machine=AArch64 ;;
*) fail "no triplet known for $architecture" ;;
esac

begin "the service's host loads the installed plug-in from its default path"
plugin=${PLUGIN:-/usr/lib/$triplet/rotation-service/plugins/librotation-service-plugin-streamer.so}
start_host "$rotation_user" --debug 0 90 180 270
expect '^host: loaded ' '^host: ready:'
loaded=$(grep -E '^host: loaded ' "$tmp/events.log" | sed 's/^host: loaded //')
[ "$loaded" = "$plugin" ] || fail "loaded $loaded, not $plugin"
from_package "$plugin" || fail "$plugin does not come from $installed_by"
pass

begin "what runs is built for the root's architecture"
echo "    dpkg --print-architecture: $architecture"
check_machine "the bus" "$bus_process" "$bus_program"
check_machine "the host" "$host_pid" /usr/bin/rotation-host
check_machine "the plug-in the host loaded" "$host_pid" "$plugin"
pass

begin "the streamer appears and receives the full push"
start_streamer "$streamer_user" streamer
expect '^streamer: ready:' \
	'^streamer: channel 1: Rotation = 0$' \
	'^streamer: channel 2: Rotation = 90$' \
	'^streamer: channel 3: Rotation = 180$' \
	'^streamer: channel 4: Rotation = 270$'
pass

begin "a live change is written"
send set 2 45
expect '^streamer: channel 2: Rotation = 45$'
pass

begin "a restarted streamer receives everything again"
stop_streamer
expect '^plugin: debug: com.tesk.Streamer disappeared'
send set 3 0
expect '^plugin: debug: property_notify called but streamer is not up'
start_streamer "$streamer_user" streamer
expect '^streamer: ready:' \
	'^streamer: channel 1: Rotation = 0$' \
	'^streamer: channel 2: Rotation = 45$' \
	'^streamer: channel 3: Rotation = 0$' \
	'^streamer: channel 4: Rotation = 270$'
pass

begin "the final values are equal on both sides"
send show
expect '^host: channel 4: current-rotation'
for channel in 1 2 3 4; do
	host_value=$(grep -E "^host: channel $channel: current-rotation = " "$tmp/events.log" |
		tail -n 1 | sed 's/.* = //')
	streamer_value=$(grep -E "^streamer: channel $channel: Rotation = " "$tmp/events.log" |
		tail -n 1 | sed 's/.* = //')
	[ -n "$host_value" ] && [ "$host_value" = "$streamer_value" ] ||
		fail "channel $channel: host ${host_value:-none}, streamer ${streamer_value:-none}"
done
stop_host
pass

# streamer-check as the rotation service's user, on the installed policy,
# which lets that user call Set only: every point holds, each channel
# written with --value; as the third user, the bus's refusal, with the
# policy file and the users it lets call Set.
check_streamer_check() {
	begin "streamer-check: every point holds for the rotation service's user, and the third user is told why not"
	local status=0
	as "$rotation_user" streamer-check --channels 4 --value 45 >"$tmp/check.out" 2>&1 || status=$?
	sed 's/^/    /' "$tmp/check.out"
	[ "$status" = 0 ] && ! grep -qv '^ok ' "$tmp/check.out" || fail "status $status, or a line not ok"
	[ "$(grep -c "^ok   write [1-4]: Set of Rotation = 45 answered in .*; written with --value, since the bus policy does not let user $rotation_user call Get " "$tmp/check.out")" = 4 ] ||
		fail "not four writes of --value's 45"
	expect '^streamer: channel 1: Rotation = 45$' '^streamer: channel 2: Rotation = 45$' \
		'^streamer: channel 3: Rotation = 45$' '^streamer: channel 4: Rotation = 45$'
	status=0
	as "$other_user" streamer-check --channels 1 --value 45 >"$tmp/check.out" 2>&1 || status=$?
	sed 's/^/    /' "$tmp/check.out"
	[ "$status" = 1 ] || fail "the third user's status $status"
	grep -q "^FAIL write 1: the bus refused the Set by its policy (org.freedesktop.DBus.Error.AccessDenied: .*): $policy lets user $rotation_user and user root call Set, not user $other_user: " \
		"$tmp/check.out" || fail "no refusal by the policy for the third user"
	pass
}
check_streamer_check

# The main job ran with only what the packages' Depends brought; gdbus is a
# tool of this test. apt would ask logind, over the bus that now runs, to
# hold off shutdown: dbus-broker hands that activation to systemd, which
# does not run here, and apt waits 25 s for the reply.
apt-get install -y -q --no-install-recommends -o DPkg::Inhibit-Shutdown=false \
	libglib2.0-bin >"$tmp/apt.log" 2>&1 ||
	{ cat "$tmp/apt.log"; fail "cannot install gdbus"; }

begin "a third user may not own com.tesk.Streamer while the streamer runs"
reply=$(as "$other_user" gdbus call --system --dest org.freedesktop.DBus \
	--object-path /org/freedesktop/DBus --method org.freedesktop.DBus.RequestName \
	com.tesk.Streamer 0 2>&1) && fail "RequestName succeeded: $reply"
[[ $reply == *org.freedesktop.DBus.Error.AccessDenied* ]] || fail "not AccessDenied: $reply"
echo "    $reply"
pass

begin "a third user's host gets one AccessDenied warning per write and goes on"
from=$(($(lines_so_far) + 1))
denied='^plugin: warning: GDBus\.Error:org\.freedesktop\.DBus\.Error\.AccessDenied: '
start_host "$other_user" 90 180 270
# The full push of 3 channels, then a change.
expect '^host: ready:' "$denied" "$denied" "$denied"
send set 1 0
expect "$denied"
send show
expect '^host: channel 3: current-rotation'
[ "$(count_events "$denied" "$from")" = 4 ] ||
	fail "$(count_events "$denied" "$from") AccessDenied warnings for 4 writes"
[ "$(count_events '^plugin: warning: ' "$from")" = 4 ] || fail "warnings other than AccessDenied"
[ "$(count_events '^streamer: channel ' "$from")" = 0 ] || fail "the streamer received a write"
stop_host
pass

# The bus checks its policy before it looks at the owner: the third user's
# stand-in streamer names the policy whether or not the streamer runs.
for state in running stopped; do
	begin "with the streamer $state, a third user's stand-in streamer is refused by the policy"
	[ "$state" = stopped ] && stop_streamer
	status=0
	as "$other_user" timeout "$timeout" /usr/bin/streamer-stub --system </dev/null \
		>"$tmp/stub.out" 2>&1 || status=$?
	[ "$status" = 1 ] || fail "status $status: $(cat "$tmp/stub.out")"
	grep -q "^streamer-stub: cannot own com.tesk.Streamer: the bus policy does not let user $other_user own it: " \
		"$tmp/stub.out" || fail "$(cat "$tmp/stub.out")"
	sed 's/^/    /' "$tmp/stub.out"
	pass
done

begin "a streamer run as root owns com.tesk.Streamer"
start_streamer root streamer
expect '^streamer: ready:'
pass

begin "a host run as root writes without AccessDenied"
from=$(($(lines_so_far) + 1))
start_host root 90 180 270
expect '^host: ready:' \
	'^streamer: channel 1: Rotation = 90$' \
	'^streamer: channel 2: Rotation = 180$' \
	'^streamer: channel 3: Rotation = 270$'
send set 1 0
expect '^streamer: channel 1: Rotation = 0$'
send show
expect '^host: channel 3: current-rotation'
[ "$(count_events '^plugin: warning: ' "$from")" = 0 ] || fail "warnings: $(count_events '^plugin: warning: ' "$from")"
stop_host
stop_streamer
pass

# What the bus's clients use after this script: the bus that ran before it,
# never one of its own in that bus's place.
if [ -n "$testbed_bus_id" ]; then
	begin "the testbed's own bus still serves $socket"
	reply=$(bus_id 2>&1) || fail "it does not answer: $reply"
	[ "$reply" = "$testbed_bus_id" ] || fail "another bus answers there: $reply, not $testbed_bus_id"
	pass
fi
