#!/bin/sh
# An install with meson's default prefix, into a staging folder, puts the
# system-bus policy into a folder that this machine's system bus reads; and
# setup refuses user options that are no user names, naming the option; in a
# sysroot build the policy goes to the device's folder all the same, and
# without dbus-1.pc to the folder distributions build the bus for. With
# the tools, an install into a prefix of one's own writes nothing outside
# it, the units included, whichever way systemd.pc names their folder.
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

# A sysroot build: pkg-config puts the sysroot in front of dbus-1.pc's
# folders, and the policy still goes where the device's bus reads it. The
# sysroot's .pc files come first; the build machine's give GLib (setup only:
# nothing is compiled against the sysroot). The last case's bus has its data
# folder beside the sysroot, which pkg-config following freedesktop.org's
# rules leaves alone, and so must the build. pkg-config puts the sysroot in
# front of GLib's tools too, which meson looks for: the sysroot has the
# build machine's.
sysroot=$tmp/sysroot
mkdir -p "$sysroot/usr/lib/pkgconfig" "$tmp/fdo"
ln -s /usr/bin "$sysroot/usr/bin"
dbus_pc() {
	printf 'prefix=/usr\ndatadir=%s\nsysconfdir=/etc\nName: dbus\nDescription: bus\nVersion: 1.14.10\n' "$1"
}
# shellcheck disable=SC2016
dbus_pc '${prefix}/share' >"$sysroot/usr/lib/pkgconfig/dbus-1.pc"
dbus_pc "$sysroot-bus/share" >"$tmp/fdo/dbus-1.pc"
printf "[properties]\nsys_root = '%s'\n" "$sysroot" >"$tmp/sys_root.ini"
device=/usr/share/dbus-1/system.d
not_read="WARNING: the system bus reads policies from $device and /etc/dbus-1/system.d only"
no_dbus_pc="WARNING: dbus-1.pc not found (Debian: libdbus-1-dev): the system-bus policy goes to $device,"
# The build machine's .pc files but dbus-1.pc, for a build without it.
mkdir "$tmp/no-dbus-pc"
for dir in $(pkg-config --variable pc_path pkg-config | tr : ' '); do
	for pc in "$dir"/*.pc; do
		[ -e "$pc" ] && [ "${pc##*/}" != dbus-1.pc ] && ln -sf "$pc" "$tmp/no-dbus-pc/"
	done
done
# name | environment | setup options | policy folder | warning, or none
while IFS='|' read -r name environment options folder warning; do
	rm -rf "$tmp/sdk"
	# shellcheck disable=SC2086
	if ! env PKG_CONFIG_PATH="$sysroot/usr/lib/pkgconfig" $environment \
		meson setup "$tmp/sdk" "$source_dir" -Dtests=false $options >"$tmp/sdk.log" 2>&1; then
		fail "$name: setup failed: $(grep -E 'ERROR|WARNING' "$tmp/sdk.log")"
		continue
	fi
	summary=$(sed -n 's/^ *System-bus policy: *//p' "$tmp/sdk.log")
	installed=$(meson introspect --installed "$tmp/sdk" | python3 -c '
import json, sys
print(*[d for d in json.load(sys.stdin).values() if d.endswith("/com.tesk.Streamer.conf")])')
	if [ "$summary" != "$folder/com.tesk.Streamer.conf" ] || [ "$installed" != "$summary" ]; then
		fail "$name: the summary says ${summary:-nothing}, the policy is installed as ${installed:-nothing}; not $folder/com.tesk.Streamer.conf"
	elif [ "$warning" = none ] && grep -q '^WARNING: ' "$tmp/sdk.log"; then
		fail "$name: $(grep '^WARNING: ' "$tmp/sdk.log")"
	elif [ "$warning" != none ] && ! grep -qF "$warning" "$tmp/sdk.log"; then
		fail "$name: no \"$warning\": $(grep '^WARNING: ' "$tmp/sdk.log")"
	else
		echo "ok: $name: $installed"
	fi
done <<EOF
sysroot from PKG_CONFIG_SYSROOT_DIR|PKG_CONFIG_SYSROOT_DIR=$sysroot||$device|none
sysroot from the sys_root property||--native-file $tmp/sys_root.ini|$device|none
the bus's own folder given|PKG_CONFIG_SYSROOT_DIR=$sysroot|-Dbus_policy_dir=$device|$device|none
a folder the bus does not read given|PKG_CONFIG_SYSROOT_DIR=$sysroot|-Dbus_policy_dir=/opt/policy|/opt/policy|$not_read
a data folder outside the sysroot|PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_FDO_SYSROOT_RULES=1 PKG_CONFIG_PATH=$tmp/fdo||$sysroot-bus/share/dbus-1/system.d|none
no dbus-1.pc|PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$tmp/no-dbus-pc||$device|$no_dbus_pc
EOF

# The tools, their units and all, into a prefix of one's own (the policy
# left to the packages, as the build beside them has it): nothing lands
# outside the prefix, which a user could not write and where root would
# overwrite the packages' files.
own=$tmp/own-prefix
meson setup "$tmp/own" "$source_dir" --prefix="$own" --buildtype=plain -Dtools=true -Dbus_policy=false -Dtests=false \
	>"$tmp/own-setup.log" 2>&1 || { cat "$tmp/own-setup.log"; exit 1; }
meson compile -C "$tmp/own" rotation-service-plugin-streamer rotation-host streamer-stub streamer-check >"$tmp/own-build.log" 2>&1 || { cat "$tmp/own-build.log"; exit 1; }
DESTDIR="$tmp/own-stage" meson install -C "$tmp/own" --no-rebuild >"$tmp/own-install.log" 2>&1 ||
	{ cat "$tmp/own-install.log"; exit 1; }
outside=$(cd "$tmp/own-stage" && find . ! -type d | sed 's:^\.::' | grep -v "^$own/" || true)
if [ -n "$outside" ]; then
	fail "an install into the prefix $own put files outside it: $(echo $outside)"
elif ! [ -f "$tmp/own-stage$own/lib/systemd/system/rotation-host.service" ]; then
	fail "no rotation-host.service in $own/lib/systemd/system: $(cd "$tmp/own-stage" && find . -name '*.service')"
else
	echo "ok: an install into $own writes nothing outside it, the units in $own/lib/systemd/system"
fi

# systemd.pc builds the unit folder on ${rootprefix} (Debian 12's) or on
# ${prefix}: with systemd's own prefix the units go to its folder, with
# another to that folder with the prefix put in, whatever its shape, and
# -Dsystemd_system_unit_dir= wins (setup only).
# shellcheck disable=SC2016
systemd_pc() {
	mkdir -p "$tmp/$1"
	printf 'prefix=/usr\nroot_prefix=\nrootprefix=${root_prefix}\nsystemd_system_unit_dir=${%s}/%s\nsystemdsystemunitdir=${systemd_system_unit_dir}\nName: systemd\nDescription: systemd\nVersion: 252\n' "$2" "$3" >"$tmp/$1/systemd.pc"
}
systemd_pc rootprefix-pc rootprefix lib/systemd/system
systemd_pc prefix-pc prefix lib/systemd/system
systemd_pc rootprefix-units-pc rootprefix units
systemd_pc prefix-units-pc prefix share/units
# name | systemd.pc's folder | setup options | unit folder
while IFS='|' read -r name pc options folder; do
	rm -rf "$tmp/units"
	# shellcheck disable=SC2086
	if ! PKG_CONFIG_PATH=$tmp/$pc meson setup "$tmp/units" "$source_dir" -Dtools=true \
		-Dbus_policy=false -Dtests=false $options >"$tmp/units.log" 2>&1; then
		fail "$name: setup failed: $(grep -E 'ERROR' "$tmp/units.log")"
		continue
	fi
	units=$(meson introspect --installed "$tmp/units" | python3 -c '
import json, os, sys
print(*sorted({os.path.dirname(d) for d in json.load(sys.stdin).values() if d.endswith(".service")}))')
	if [ "$units" != "$folder" ]; then
		fail "$name: the units go to ${units:-nothing}, not $folder"
	else
		echo "ok: $name: $units"
	fi
done <<EOF
unit folder on rootprefix, systemd's prefix|rootprefix-pc|--prefix=/usr|/lib/systemd/system
unit folder on rootprefix, a prefix of one's own|rootprefix-pc|--prefix=/opt/try|/opt/try/lib/systemd/system
unit folder on prefix, systemd's prefix|prefix-pc|--prefix=/usr|/usr/lib/systemd/system
unit folder on prefix, meson's default prefix|prefix-pc||/usr/local/lib/systemd/system
a folder of another shape on rootprefix|rootprefix-units-pc|--prefix=/opt/try|/opt/try/units
a folder of another shape on prefix|prefix-units-pc|--prefix=/opt/try|/opt/try/share/units
the folder given|prefix-pc|--prefix=/opt/try -Dsystemd_system_unit_dir=/etc/units|/etc/units
EOF
exit $((failures > 0))
