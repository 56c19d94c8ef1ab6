#!/bin/sh
# Builds the Debian packages from the tracked files of the work tree, in a
# copy under OUT/, and leaves the .deb files in OUT/ itself. With an ARCH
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
	echo "build-deb: debian/changelog has version $deb_version, meson.build $meson_version: add a changelog entry (dch -v $meson_version)" >&2
	exit 1
fi
source=$(dpkg-parsechangelog -S Source)

work="$out/work-$arch"
rm -rf "$work"
mkdir -p "$work/$source-$deb_version"
git ls-files -z | tar -c --null --no-recursion -T - -f - | tar -x -C "$work/$source-$deb_version"

set -- -b -us -uc
if [ "$arch" != "$build_arch" ]; then
	set -- "$@" -a"$arch" -Pcross,nocheck
	export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck"
fi
(cd "$work/$source-$deb_version" && dpkg-buildpackage "$@")

rm -f "$out"/*_"$arch".deb
mv "$work"/*_"$arch".deb "$out"/
rm -rf "$work"
echo "build-deb: in $out/:"
ls "$out"/*_"$arch".deb
