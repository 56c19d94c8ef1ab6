#!/bin/sh
# Builds the Debian packages from the source files (build-aux/source-files.sh:
# the tracked files of a work tree), in a copy under OUT/, and leaves the
# .deb files in OUT/ itself. With an ARCH
# other than the build machine's it cross-builds with the cross and nocheck
# profiles (the cross gate runs the suite under emulation); a native build
# runs the suite as dh_auto_test does, unless DEB_BUILD_OPTIONS has nocheck.
# Usage: build-deb.sh OUT [ARCH]
set -eu
out=${1:?usage: build-deb.sh OUT [ARCH]}
build_arch=$(dpkg --print-architecture)
arch=${2:-$build_arch}
cd "$(dirname "$0")/.."

meson_version=$(sed -n "s/^  version: '\([^']*\)',$/\1/p" meson.build)
deb_version=$(dpkg-parsechangelog -S Version)
if [ "$meson_version" != "$deb_version" ]; then
	echo "build-deb: debian/changelog has version $deb_version, meson.build $meson_version: add an entry for $meson_version at the top of debian/changelog (dch -v $meson_version writes one; dch is in devscripts)" >&2
	exit 1
fi
source=$(dpkg-parsechangelog -S Source)

work="$out/work-$arch"
rm -rf "$work"
mkdir -p "$work/$source-$deb_version"
build-aux/source-files.sh >"$work/files"
tar -c --null --no-recursion -T "$work/files" -f "$work/source.tar"
tar -x -C "$work/$source-$deb_version" -f "$work/source.tar"
rm "$work/files" "$work/source.tar"

# As many jobs, and tests at once, as this process may use cores (dpkg's
# own default counts every core of the machine).
set -- -b -us -uc -J"$(nproc)"
if [ "$arch" != "$build_arch" ]; then
	set -- "$@" -a"$arch" -Pcross,nocheck
	export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck"
fi
(cd "$work/$source-$deb_version" && dpkg-buildpackage "$@")

# Every object in the packages is for ARCH: a cross build that fell back to
# the build machine's compiler would not show otherwise.
case "$arch" in
amd64) machine="Advanced Micro Devices X86-64" ;;
arm64) machine=AArch64 ;;
*) machine= ;;
esac
if [ -n "$machine" ]; then
	mkdir "$work/contents"
	for deb in "$work"/*_"$arch".deb; do
		dpkg-deb -x "$deb" "$work/contents"
	done
	objects=0
	for file in $(find "$work/contents" -type f); do
		header=$(readelf -h "$file" 2>/dev/null) || continue
		objects=$((objects + 1))
		if ! echo "$header" | grep -q "Machine: *$machine\$"; then
			echo "build-deb: ${file#"$work/contents"} is not for $machine:" >&2
			echo "$header" | grep Machine: >&2
			exit 1
		fi
	done
	echo "build-deb: $objects ELF objects, all $machine"
fi

rm -f "$out"/*_"$arch".deb
mv "$work"/*_"$arch".deb "$out"/
rm -rf "$work"
echo "build-deb: in $out/:"
ls "$out"/*_"$arch".deb
