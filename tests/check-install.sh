#!/bin/sh
# An install with meson's default prefix, into a staging folder, puts the
# system-bus policy into a folder that this machine's system bus reads; and
# setup refuses user options that are no user names, naming the option.
# Usage: check-install.sh SOURCE_DIR
set -eu
source_dir=${1:?usage: check-install.sh SOURCE_DIR}

# What the bus reads: the folders its own configuration includes, relative
# ones from that file's folder. It lies beside the daemon, in its data folder.
daemon=$(command -v dbus-daemon) || { echo "SKIP: no dbus-daemon"; exit 77; }
config=$(dirname "$(dirname "$(realpath "$daemon")")")/share/dbus-1/system.conf
if [ ! -f "$config" ]; then
	echo "SKIP: no $config (Debian: dbus-system-bus-common) to tell where the system bus reads policies"
	exit 77
fi
read_dirs=$(sed -n 's:.*<includedir>\(.*\)</includedir>.*:\1:p' "$config" | while read -r dir; do
	case "$dir" in
	/*) echo "$dir" ;;
	*) echo "$(dirname "$config")/$dir" ;;
	esac
done)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# Only the plug-in is built: it and the policy are all that is installed.
# An unusual but portable user name passes.
meson setup "$tmp/build" "$source_dir" -Dtests=false -Drotation_user=svc.rot-1_x \
	>"$tmp/setup.log" 2>&1 || { cat "$tmp/setup.log"; exit 1; }
meson compile -C "$tmp/build" rotation-service-plugin-streamer >"$tmp/build.log" 2>&1 ||
	{ cat "$tmp/build.log"; exit 1; }
DESTDIR="$tmp/stage" meson install -C "$tmp/build" --no-rebuild >"$tmp/install.log" 2>&1 ||
	{ cat "$tmp/install.log"; exit 1; }

installed=$(cd "$tmp/stage" && find . -name com.tesk.Streamer.conf | sed 's:^\.::')
folder=$(dirname "$installed")
if [ -z "$installed" ]; then
	fail "no policy installed: $(cat "$tmp/install.log")"
elif ! echo "$read_dirs" | grep -qx "$folder"; then
	fail "the policy went to $folder; the system bus reads $(echo $read_dirs)"
elif ! grep -q '<policy user="svc.rot-1_x">' "$tmp/stage$installed"; then
	fail "the policy in $installed is not for the rotation user svc.rot-1_x"
else
	echo "ok: the policy goes to $installed, which the system bus reads ($config)"
fi

# Where the plug-in goes: meson's libdir, which on Debian is the compiler's
# multiarch folder only when meson can ask dpkg-architecture (dpkg-dev).
multiarch=$(${CC:-cc} -print-multiarch 2>/dev/null || true)
if [ -n "$multiarch" ]; then
	expected=/usr/local/lib/$multiarch/rotation-service/plugins/librotation-service-plugin-streamer.so
	if [ -f "$tmp/stage$expected" ]; then
		echo "ok: the plug-in goes to $expected"
	else
		fail "the plug-in went to $(cd "$tmp/stage" && find . -name '*.so' | sed 's:^\.::'), not $expected (Debian: meson finds the multiarch libdir with dpkg-architecture, from dpkg-dev)"
	fi
fi

# Names that are not user names, each refused by setup.
for option in 'streamer_user=no such user' 'rotation_user=-rotation' 'streamer_user=' \
	'rotation_user=rot"ation' 'streamer_user=strëamer'; do
	if meson setup "$tmp/bad" "$source_dir" -Dtests=false "-D$option" >"$tmp/bad.log" 2>&1; then
		fail "setup accepted -D$option"
	elif ! grep -q "ERROR: .*${option%%=*} must be a user name .*, not \"${option#*=}\"" "$tmp/bad.log"; then
		fail "setup with -D$option did not say why: $(grep ERROR "$tmp/bad.log")"
	fi
	rm -rf "$tmp/bad"
done

[ "$failures" = 0 ] && echo "ok: user options that are no user names are refused"
exit $((failures > 0))
