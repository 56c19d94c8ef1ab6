#!/bin/sh
# The Makefile's setup of a build folder mends one that an interrupted first
# meson setup left (meson-private/coredata.dat and no build.ninja), which
# meson itself takes for a configured folder from then on.
# Usage: check-setup.sh SOURCE_DIR
set -eu
source_dir=${1:?usage: check-setup.sh SOURCE_DIR}
command -v make >/dev/null || { echo "SKIP: no make"; exit 77; }
# Not the jobserver of a make that runs this test.
unset MAKEFLAGS MAKELEVEL MFLAGS

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build=$tmp/build

# What a Ctrl-C leaves once meson has saved its state but before it has
# written build.ninja: meson checks only that coredata.dat is there.
mkdir -p "$build/meson-private" "$build/meson-logs"
: >"$build/meson-private/meson.lock"
: >"$build/meson-private/coredata.dat"
: >"$build/build.ninja~"

# The packages are make check's business, not this test's (ENSURE=true).
make -C "$source_dir" ENSURE=true BUILD="$build" MESON_OPTIONS=-Dtests=false "$build/build.ninja" \
	>"$tmp/make.log" 2>&1 || { cat "$tmp/make.log"; echo "FAIL: make did not set the folder up"; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
	cat "$tmp/make.log"
	echo "FAIL: no build.ninja after make"
	exit 1
fi
grep -q "an earlier meson setup did not finish; setting it up anew" "$tmp/make.log" ||
	{ cat "$tmp/make.log"; echo "FAIL: make did not say it set the folder up anew"; exit 1; }
echo "ok: a folder an interrupted setup left is set up anew"
