#!/usr/bin/env bash
# Under the journal, as services under systemd are, the tools send what the
# plug-in and GLib log, and their own errors, as records with their priority,
# and the plug-in's records have no domain; debug records only where asked
# for, also more of them than the journal's socket holds unread. Played
# against a stand-in journal in a user and mount namespace of its own, with
# /run its own, on a private bus.
set -euo pipefail

# A mount namespace whose mounts stay its own: root makes one directly,
# anyone else in a user namespace. In a plain chroot, where / is no mount
# point, none can be made private, and a mount on /run could show outside.
if [ -z "${CHECK_JOURNAL_IN_NAMESPACE:-}" ]; then
	namespace=(unshare --mount --propagation private)
	[ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
	if ! error=$("${namespace[@]}" true 2>&1); then
		case "$error" in
		*propagation*) error="/ is no mount point (a plain chroot?): $error" ;;
		esac
		echo "SKIP: no private mount namespace may be made here for a journal of the test's own: $error"
		exit 77
	fi
	CHECK_JOURNAL_IN_NAMESPACE=1 exec "${namespace[@]}" -- "$0" "$@"
fi
mount -t tmpfs -o mode=0755 tmpfs /run
# shellcheck source=tools-on-private-bus.sh
. "$(dirname "$0")/tools-on-private-bus.sh" "$@"

tmp=$(mktemp -d)
stub_pid=
trap '[ -z "$stub_pid" ] || kill "$stub_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
host=("${wrapper[@]}" "$ROTATION_HOST" --plugin "$ROTATION_PLUGIN")
failures=0

# journal COMMAND...: runs COMMAND under the stand-in journal; what this run
# sent is in the files that fail() shows, and only that.
journal() {
	: >"$tmp/records"
	: >"$tmp/out"
	: >"$tmp/stream"
	timeout "$limit" python3 "$(dirname "$0")/journal-stand-in.py" \
		"$tmp/records" "$tmp/out" "$tmp/stream" "$@"
}

fail() {
	echo "FAIL: $*"
	sed 's/^/  record: /' "$tmp/records"
	sed 's/^/  stdout: /' "$tmp/out"
	sed 's/^/  stream: /' "$tmp/stream"
	failures=$((failures + 1))
}

# has PATTERN: one record matches PATTERN, a grep -x regular expression.
has() {
	[ "$(grep -cxE -- "$1" "$tmp/records")" = 1 ]
}

# How many records the journal's socket holds unread; a sender past that
# waits until the journal reads. The --debug case below sends one record per
# channel, and more channels than that.
queue=$(cat /proc/sys/net/unix/max_dgram_qlen)
channels=$((queue + 1))

"${wrapper[@]}" "$STREAMER_STUB" --channels "$channels" --reject 1 >"$tmp/stub.out" 2>&1 &
stub_pid=$!
wait_for "$tmp/stub.out" '^ready: ' || { echo "FAIL: the streamer did not start"; cat "$tmp/stub.out"; exit 1; }

# The plug-in's warning at 4 without a domain, a bad command at 4, no debug
# record; the events on standard output, nothing on the stream.
warning='GLIB_OLD_LOG_API=1 \| MESSAGE=GDBus\.Error:com\.tesk\.Streamer\.Error\.Rejected: Channel 1 does not accept writes\. \| PRIORITY=4 \| SYSLOG_IDENTIFIER=rotation-host'
status=0
printf 'wait 10\nfrobnicate\nquit\n' | journal "${host[@]}" 0 || status=$?
if [ "$status" != 0 ] || ! has "$warning" ||
   ! has 'MESSAGE=host: stdin:2: unknown command "frobnicate" .* \| PRIORITY=4 \| SYSLOG_IDENTIFIER=rotation-host' ||
   [ "$(wc -l <"$tmp/records")" != 2 ] || [ -s "$tmp/stream" ] ||
   grep -q '^plugin: ' "$tmp/out" || ! grep -qx 'host: quit' "$tmp/out"; then
	fail "rotation-host under the journal (status $status)"
fi

# With --debug, the plug-in's debug records at 7, their texts without the
# newline some end in, and still no domain; one for each channel's write,
# more records than the socket holds unread, all of them taken.
status=0
rotations=()
for ((n = 1; n <= channels; n++)); do
	rotations+=($((n * 90)))
done
printf 'wait 10\nquit\n' | journal "${host[@]}" --debug "${rotations[@]}" || status=$?
each_written=true
for ((n = 1; n <= channels; n++)); do
	has "GLIB_OLD_LOG_API=1 \| MESSAGE=set property 'Rotation' in 'com\.tesk\.Streamer\.Video\.Channel' of '/com/tesk/Streamer/Video/Channel/$n'\. \| PRIORITY=7 \| SYSLOG_IDENTIFIER=rotation-host" ||
		each_written=false
done
if [ "$status" != 0 ] || ! has "$warning" || ! "$each_written" ||
   ! has 'GLIB_OLD_LOG_API=1 \| MESSAGE=com\.tesk\.Streamer is up, set the rotations properties\. \| PRIORITY=7 \| SYSLOG_IDENTIFIER=rotation-host' ||
   grep 'PRIORITY=7' "$tmp/records" | grep -q 'GLIB_DOMAIN='; then
	fail "rotation-host --debug with $channels channels under the journal, whose socket holds $queue records unread (status $status)"
fi
debug_records=$(wc -l <"$tmp/records")

# The streamer's error that ends it, at 3; nothing on the stream.
status=0
journal "${wrapper[@]}" "$STREAMER_STUB" </dev/null || status=$?
if [ "$status" != 1 ] || [ -s "$tmp/stream" ] || [ "$(wc -l <"$tmp/records")" != 1 ] ||
   ! has "MESSAGE=streamer-stub: cannot own com\.tesk\.Streamer: another process owns it: .* \| PRIORITY=3 \| SYSLOG_IDENTIFIER=streamer-stub"; then
	fail "streamer-stub under the journal (status $status)"
fi

[ "$failures" = 0 ] && echo "ok: the tools' records in the journal, with their priorities;" \
	"$debug_records records of one run, past the $queue the socket holds unread"
exit $((failures > 0))
