#!/bin/sh
# Installs the Debian packages named on the command line that are missing.
# A name may carry an architecture (libglib2.0-dev:arm64); one that dpkg does
# not know yet is added as a multiarch foreign architecture first.
# As root it runs apt-get; otherwise it prints the lines to run as root (a
# minimal Debian has no sudo) and fails. Recommends are left out: nothing
# here needs them, and they take most of the time on a fresh machine.
# Nothing is done when every package is there.
set -eu

installed() {
	case "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" in
	*" installed") return 0 ;;
	*) return 1 ;;
	esac
}

missing=
for package in "$@"; do
	installed "$package" && continue
	# The bus daemon and the system bus's configuration are packages of their
	# own, dbus-daemon and dbus-system-bus-common, from Debian 12 on; before
	# (Debian 11, Ubuntu 22.04), the dbus package holds both.
	file=
	case "$package" in
	dbus-daemon) file=/usr/bin/dbus-daemon ;;
	dbus-system-bus-common) file=/usr/share/dbus-1/system.conf ;;
	esac
	if [ -n "$file" ]; then
		dpkg-query -S "$file" >/dev/null 2>&1 && continue
		apt-cache show "$package" >/dev/null 2>&1 || package=dbus
	fi
	case " $missing " in
	*" $package "*) ;;
	*) missing="$missing $package" ;;
	esac
done
[ -z "$missing" ] && exit 0

new_archs=
for package in $missing; do
	case "$package" in
	*:*) arch=${package##*:} ;;
	*) continue ;;
	esac
	if [ "$arch" != "$(dpkg --print-architecture)" ] &&
	   ! dpkg --print-foreign-architectures | grep -qx "$arch" &&
	   ! echo "$new_archs" | grep -qw "$arch"; then
		new_archs="$new_archs $arch"
	fi
done

if [ "$(id -u)" -ne 0 ]; then
	echo "Missing Debian packages:$missing" >&2
	echo "Install them as root with:" >&2
	for arch in $new_archs; do
		echo "  dpkg --add-architecture $arch" >&2
	done
	[ -n "$new_archs" ] && echo "  apt-get update" >&2
	echo "  apt-get install -y --no-install-recommends$missing" >&2
	exit 1
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# Another apt-get (a second make, in another checkout) may hold the lock.
lock_wait="-o DPkg::Lock::Timeout=600"
if [ -n "$new_archs" ]; then
	for arch in $new_archs; do
		dpkg --add-architecture "$arch"
	done
	# Lists of the new architecture's packages.
	apt-get update -q $lock_wait
fi
# A fresh machine has no package lists yet.
install="apt-get install -y -q --no-install-recommends $lock_wait $missing"
$install || { apt-get update -q $lock_wait && $install; }
