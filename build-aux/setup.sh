#!/bin/sh
# meson setup BUILD OPTIONS..., as the Makefile runs it for a folder that has
# no build.ninja yet. A setup interrupted (Ctrl-C) after meson saved its
# state and before it wrote build.ninja leaves BUILD/meson-private/ and no
# build.ninja, and meson then takes the folder for a configured one
# ("Directory already configured.") while ninja finds nothing to build.
# Such a folder holds nothing built: it is set up anew.
# Usage: setup.sh BUILD [OPTION...]
set -eu
build=${1:?usage: setup.sh BUILD [OPTION...]}
shift
if [ -d "$build/meson-private" ] && [ ! -f "$build/build.ninja" ]; then
	echo "$build: an earlier meson setup did not finish; setting it up anew"
	rm -rf "$build"
fi
exec meson setup "$build" "$@"
