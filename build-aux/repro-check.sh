#!/bin/sh
# The Debian packages build the same twice: for each architecture, a second
# build from a checkout at another, longer path, with another umask, time
# zone, locale and home, a clock a year and a month ahead, and nocheck, must
# give packages byte-identical to the first's, the dbgsym ones included. On
# a difference it prints diffoscope's account of it and fails.
# FIRST, when given, is a folder of packages that make deb built from this
# same tree (CI's): for the architectures it holds, they are the first build;
# the others are built here, from a checkout of their own, as make deb does.
# Usage: repro-check.sh OUT [FIRST]
set -eu
out=${1:?usage: repro-check.sh OUT [FIRST]}
first=${2:-}
cd "$(dirname "$0")/.."
git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
	{ echo "repro-check: $(pwd) is not a git work tree" >&2; exit 1; }
mkdir -p "$out"
out=$(realpath "$out")
[ -z "$first" ] || first=$(realpath "$first")

say() { echo "repro-check: $*"; }

# checkout FOLDER: the tracked files of the work tree, as make deb builds
# them, in FOLDER/src; git sees no repository there.
checkout() {
	rm -rf "$1"
	mkdir -p "$1/src"
	git ls-files -z | tar -c --null --no-recursion -T - -f - | tar -x -C "$1/src"
}

# build FOLDER ARCH [ENV...]: builds the packages of ARCH from the checkout in
# FOLDER/src into FOLDER/out (build-deb.sh), its output in FOLDER/build.log.
build() {
	folder=$1 arch=$2
	shift 2
	start=$(date +%s)
	if ! env GIT_CEILING_DIRECTORIES="$folder" "$@" \
		"$folder/src/build-aux/build-deb.sh" "$folder/out" "$arch" >"$folder/build.log" 2>&1; then
		tail -n 30 "$folder/build.log"
		say "$arch: the build in $folder failed; its output is in $folder/build.log"
		return 1
	fi
	say "$arch: built in $(($(date +%s) - start)) s: $(cd "$folder/out" && echo *)"
}

# A locale other than the C or C.UTF-8 a build machine has, made here: the
# machine's own locales are left alone.
locale=fr_CH.UTF-8
if [ ! -d "$out/locale/$locale" ]; then
	mkdir -p "$out/locale"
	localedef -i fr_CH -f UTF-8 "$out/locale/$locale"
fi
mkdir -p "$out/home"

status=0
for arch in amd64 arm64; do
	if [ -n "$first" ] && [ -n "$(ls "$first"/*_"$arch".deb 2>/dev/null)" ]; then
		reference=$first
		say "$arch: first build: make deb's packages in $first"
	else
		say "$arch: first build, from a checkout in $out/first-$arch ..."
		checkout "$out/first-$arch"
		build "$out/first-$arch" "$arch" || { status=1; continue; }
		reference=$out/first-$arch/out
	fi

	# The same tree at a path of another length, built as another user
	# would on another machine, a year and a month later. Only the clock
	# is faked: the times of files stay as the kernel gives them, or a copy
	# made in the build would lie in the future to everything that reads it.
	second=$out/second-build-at-a-longer-path-$arch
	say "$arch: second build, from a checkout in $second, with umask 0002, TZ=Etc/GMT-14, LC_ALL=$locale, the clock 400 days ahead and nocheck ..."
	checkout "$second"
	(umask 0002 && build "$second" "$arch" TZ=Etc/GMT-14 LC_ALL=$locale LANG=$locale \
		LOCPATH="$out/locale" HOME="$out/home" DEB_BUILD_OPTIONS=nocheck \
		NO_FAKE_STAT=1 faketime -m -f +400d) || { status=1; continue; }

	names=$(cd "$reference" && ls ./*_"$arch".deb 2>/dev/null)
	second_names=$(cd "$second/out" && ls ./*_"$arch".deb 2>/dev/null)
	if [ "$names" != "$second_names" ]; then
		say "$arch: FAIL: the builds made other packages:"
		echo "first: $names"
		echo "second: $second_names"
		status=1
		continue
	fi
	case "$names" in
	*-dbgsym_*) ;;
	*)
		say "$arch: FAIL: no dbgsym package among $names"
		status=1
		continue
		;;
	esac
	differ=0
	for name in $names; do
		name=${name#./}
		if ! cmp -s "$reference/$name" "$second/out/$name"; then
			say "$arch: FAIL: $name differs:"
			# Where they differ, without the disassembly and hex dumps
			# that every moved address fills.
			diffoscope --no-progress --text - --exclude-command '^objdump' \
				--exclude-command '^readelf.* --hex-dump' \
				--max-diff-block-lines 6 --max-page-diff-block-lines 6 \
				--max-text-report-size 12000 "$reference/$name" "$second/out/$name" || true
			differ=$((differ + 1))
		fi
	done
	if [ "$differ" = 0 ]; then
		say "$arch: the $(echo "$names" | wc -w) packages are identical"
	else
		status=1
	fi
done

if [ "$status" = 0 ]; then
	say "ok: both builds of every package are identical, for amd64 and arm64"
else
	say "FAIL: the builds differ or failed (above); the second builds are in $out"
fi
exit "$status"
