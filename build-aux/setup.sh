#!/bin/sh
# meson setup BUILD OPTIONS..., as the Makefile runs it for a folder that has
# no build.ninja yet. A setup interrupted (Ctrl-C) after meson saved its
# state and before it wrote build.ninja leaves BUILD/meson-private/ and no
# build.ninja, and meson then takes the folder for a configured one
# ("Directory already configured.") while ninja finds nothing to build.
# Such a folder holds nothing built: it is set up anew. A folder that another
# meson is setting up (a make run at the same time), which holds the lock
# meson-private/meson.lock while it works, is waited for, not removed.
# Usage: setup.sh BUILD [OPTION...]
set -eu
build=${1:?usage: setup.sh BUILD [OPTION...]}
shift
if [ -d "$build/meson-private" ] && [ ! -f "$build/build.ninja" ]; then
	lock=$build/meson-private/meson.lock
	if ! flock -n "$lock" true; then
		echo "$build: another meson setup is setting it up; waiting for it"
		flock "$lock" true
	fi
	[ ! -f "$build/build.ninja" ] || exit 0
	echo "$build: an earlier meson setup did not finish; setting it up anew"
	rm -rf "$build"
fi

# Ctrl-C ends meson with SIGTERM, of which it dies quietly: a SIGINT would
# print its KeyboardInterrupt traceback. Run in the background, it ignores
# the SIGINT that the terminal sends to the whole job.
meson setup "$build" "$@" &
meson=$!
interrupted=
trap 'interrupted=1; kill -TERM "$meson" 2>/dev/null || true' INT TERM
status=0
wait "$meson" || status=$?
if [ -n "$interrupted" ]; then
	wait "$meson" 2>/dev/null || true
	echo "$build: meson setup interrupted; the next make sets it up anew" >&2
	exit 130
fi
exit "$status"
