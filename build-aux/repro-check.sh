#!/usr/bin/env bash
# The Debian packages build the same twice: for each architecture, a second
# build from a checkout at another, longer path, with another umask, time
# zone, locale and home, as another uid on another hostname, a clock a year
# and a month ahead, and nocheck, must give packages byte-identical to the
# first's, the dbgsym ones included. On a difference it prints diffoscope's
# account of it and fails. The kernel is the machine's for both.
# FIRST, when given, is a folder of packages that make deb built from this
# same tree (CI's): for the architectures it holds, they are the first build;
# the others are built here, from a checkout of their own, as make deb does.
# Usage: repro-check.sh OUT [FIRST]
set -euo pipefail
self=$(realpath "$0")

# The second build's user and host, in namespaces of its own (nothing
# changes on the machine, and no user is made): a UTS namespace whose
# hostname is set while this is the root of an outer user namespace, then
# an inner user namespace in which the build runs as UID, without
# capabilities, the files of whoever runs this check its own.
if [ "${1:-}" = --as-second-user ]; then
	hostname "$2"
	exec unshare --user --map-user="$3" --map-group="$3" -- "$self" --second-user "$2" "$3" "${@:4}"
fi
if [ "${1:-}" = --second-user ]; then
	if [ "$(id -u)" != "$3" ] || [ "$(uname -n)" != "$2" ]; then
		echo "repro-check: the second build runs as uid $(id -u) on $(uname -n), not as uid $3 on $2" >&2
		exit 1
	fi
	exec "${@:4}"
fi

out=${1:?usage: repro-check.sh OUT [FIRST]}
first=${2:-}
cd "$(dirname "$0")/.."
mkdir -p "$out"
out=$(realpath "$out")
[ -z "$first" ] || first=$(realpath "$first")

say() { echo "repro-check: $*"; }

# checkout FOLDER: the source files (build-aux/source-files.sh), as make deb
# builds them, in FOLDER/src; git sees no repository there. A file that
# cannot be listed or copied fails it.
checkout() {
	rm -rf "$1"
	mkdir -p "$1/src"
	build-aux/source-files.sh | tar -c --null --no-recursion -T - -f - | tar -x -C "$1/src" ||
		{ say "the copy of the source files into $1/src failed"; return 1; }
}

# build FOLDER ARCH [ENV...] [COMMAND...]: builds the packages of ARCH from the
# checkout in FOLDER/src into FOLDER/out (build-deb.sh), its output in
# FOLDER/build.log; COMMAND runs build-deb.sh.
build() {
	local folder=$1 arch=$2 start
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
# Another uid than this one's, and another hostname.
second_uid=4242
[ "$(id -u)" != "$second_uid" ] || second_uid=4243
second_host=repro-second-build

status=0
for arch in amd64 arm64; do
	if [ -n "$first" ] && [ -n "$(ls "$first"/*_"$arch".deb 2>/dev/null)" ]; then
		reference=$first
		say "$arch: first build: make deb's packages in $first"
	else
		say "$arch: first build, from a checkout in $out/first-$arch ..."
		checkout "$out/first-$arch" || { status=1; continue; }
		build "$out/first-$arch" "$arch" || { status=1; continue; }
		reference=$out/first-$arch/out
	fi

	# The same tree at a path of another length, built as another user on
	# a host of another name, a year and a month later. Only the clock is
	# faked: the times of files stay as the kernel gives them, or a copy
	# made in the build would lie in the future to everything that reads it.
	second=$out/second-build-at-a-longer-path-$arch
	say "$arch: second build, from a checkout in $second, with umask 0002, TZ=Etc/GMT-14, LC_ALL=$locale, HOME=$out/home, as uid $second_uid (not $(id -u)) on host $second_host (not $(uname -n)), the clock 400 days ahead and nocheck ..."
	checkout "$second" || { status=1; continue; }
	(umask 0002 && build "$second" "$arch" TZ=Etc/GMT-14 LC_ALL=$locale LANG=$locale \
		LOCPATH="$out/locale" HOME="$out/home" DEB_BUILD_OPTIONS=nocheck \
		unshare --user --map-root-user --uts -- "$self" --as-second-user "$second_host" "$second_uid" \
		env NO_FAKE_STAT=1 faketime -m -f +400d) || { status=1; continue; }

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
