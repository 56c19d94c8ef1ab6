#!/bin/sh
# The Makefile's setup of a build folder mends one that an interrupted first
# meson setup left (meson-private/coredata.dat and no build.ninja), which
# meson itself takes for a configured folder from then on; and it keeps, and
# waits for, a folder that another meson is setting up at the same time.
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

# A folder in that state while another meson sets it up (a second make at
# the same time), holding meson-private/meson.lock as meson does while it
# works: the stand-in here holds the lock until make says it waits, then
# writes build.ninja as a setup that finishes does.
busy=$tmp/busy
mkdir -p "$busy/meson-private"
: >"$busy/meson-private/coredata.dat"
: >"$busy/kept"
(
	flock 9
	: >"$tmp/held"
	while ! grep -q "waiting for it" "$tmp/busy.log" 2>/dev/null && [ ! -e "$tmp/busy.done" ]; do
		sleep 0.1
	done
	[ -e "$tmp/busy.done" ] || : >"$busy/build.ninja"
) 9>"$busy/meson-private/meson.lock" &
holder=$!
while [ ! -e "$tmp/held" ]; do sleep 0.05; done
status=0
make -C "$source_dir" ENSURE=true BUILD="$busy" MESON_OPTIONS=-Dtests=false "$busy/build.ninja" \
	>"$tmp/busy.log" 2>&1 || status=$?
: >"$tmp/busy.done"
wait "$holder"
if [ ! -e "$busy/kept" ]; then
	cat "$tmp/busy.log"
	echo "FAIL: make removed a folder that another meson setup was setting up"
	exit 1
elif [ "$status" != 0 ] || ! grep -q "waiting for it" "$tmp/busy.log"; then
	cat "$tmp/busy.log"
	echo "FAIL: make did not wait for the other setup (status $status)"
	exit 1
fi
echo "ok: a folder another setup is setting up is waited for and kept"

# Run by a user other than root, make names the packages it misses with the
# apt-get line to run as root, and stops. Root's make runs as nobody here,
# from a copy that nobody may read.
user=$tmp/as-user
mkdir -p "$user/build-aux"
cp "$source_dir/Makefile" "$user/"
cp "$source_dir/build-aux/ensure-packages.sh" "$user/build-aux/"
chmod -R a+rX "$tmp"
as_user=
[ "$(id -u)" != 0 ] || as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
status=0
$as_user make -C "$user" PACKAGES=rotation-no-such-package deps >"$tmp/user.log" 2>&1 || status=$?
if [ "$status" = 0 ] ||
	! grep -qx "  apt-get install -y --no-install-recommends rotation-no-such-package" "$tmp/user.log"; then
	cat "$tmp/user.log"
	echo "FAIL: make as a user did not stop with the apt-get line to run as root (status $status)"
	exit 1
fi
echo "ok: make as a user stops with the apt-get line to run as root"
