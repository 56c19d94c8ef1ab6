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

# What readelf says of every object built for ARCH, checked once the
# packages are built: its class, machine and, where the processor has more
# than one ABI, the flag of Debian's. An architecture not named here fails
# before anything is built. readelf runs in C's locale: its headings are
# translated (repro-check's second build runs in French).
flags=
case "$arch" in
amd64) class=ELF64 machine="Advanced Micro Devices X86-64" ;;
arm64) class=ELF64 machine=AArch64 ;;
armhf) class=ELF32 machine=ARM flags="hard-float ABI" ;;
i386) class=ELF32 machine="Intel 80386" ;;
riscv64) class=ELF64 machine=RISC-V flags="double-float ABI" ;;
*)
	echo "build-deb: no ELF class and machine known for $arch (this script names amd64, arm64, armhf, i386 and riscv64)" >&2
	exit 1
	;;
esac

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
# the build machine's compiler, or to another ABI of the same processor,
# would not show otherwise.
mkdir "$work/contents"
for deb in "$work"/*_"$arch".deb; do
	dpkg-deb -x "$deb" "$work/contents"
done
objects=0
expected="$class $machine${flags:+, $flags}"
find "$work/contents" -type f >"$work/files"
while IFS= read -r file; do
	header=$(LC_ALL=C readelf -h "$file" 2>/dev/null) || continue
	objects=$((objects + 1))
	if ! echo "$header" | grep -q "Class: *$class\$" ||
		! echo "$header" | grep -q "Machine: *$machine\$" ||
		! echo "$header" | grep "Flags:" | grep -qF "$flags"; then
		echo "build-deb: ${file#"$work/contents"} is not $expected:" >&2
		echo "$header" | grep -E "Class:|Machine:|Flags:" >&2
		exit 1
	fi
done <"$work/files"
[ "$objects" -gt 0 ] || { echo "build-deb: no ELF object in the packages" >&2; exit 1; }
echo "build-deb: $objects ELF objects, all $expected"

rm -f "$out"/*_"$arch".deb
mv "$work"/*_"$arch".deb "$out"/
rm -rf "$work"
echo "build-deb: in $out/:"
ls "$out"/*_"$arch".deb
