#!/usr/bin/env bash
# make lint: clang-tidy over the C++ of src/ and tools/, with the checks of
# .clang-tidy and the compile database of BUILD (a Clang setup), and then,
# at warning level and with .shellcheckrc, shellcheck over every shell
# script of the project: a source file (build-aux/source-files.sh) whose
# first line is a sh or bash shebang, that has a shellcheck shell= directive
# line, or whose name ends in .sh.
# Every finding is printed, one line each, and any fails the run: mend it,
# or mark a false positive at its line with the reason (// NOLINT(check):
# why; # shellcheck disable=SCnnnn # why).
# Usage: lint.sh BUILD
set -euo pipefail

build=${1:?usage: lint.sh BUILD}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
cd "$source_dir"
if [ ! -f "$build/compile_commands.json" ]; then
	echo "lint: $build has no compile_commands.json: set it up with meson first" >&2
	exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The project's source files, with git or without (a tarball's copy).
mapfile -d '' -t files < <(build-aux/source-files.sh)

cpp=() scripts=()
for file in "${files[@]}"; do
	[ -f "$file" ] || continue
	case "$file" in
	src/*.cpp | tools/*.cpp) cpp+=("$file") ;;
	*.sh) scripts+=("$file") ;;
	*)
		if head -n 1 "$file" | grep -Eq '^#!(/usr)?/bin/(env +)?(ba|da)?sh( |$)' ||
			grep -q '^# shellcheck shell=' "$file"; then
			scripts+=("$file")
		fi
		;;
	esac
done

# Every script checked by one shellcheck, and each C++ file by a clang-tidy
# of its own, as many at once as this process may use cores. Each writes an
# output of its own; a C++ file that clang-tidy cannot analyse (one that
# does not compile), or a failure of shellcheck's other than findings
# (status 1), fails the run.
status=0
jobs=$(nproc)
running=0
mkdir "$tmp/out" "$tmp/status"
# job NAME COMMAND...: COMMAND in the background, its output in out/NAME and,
# when it fails, its status in status/NAME.
job() {
	local name=$1
	shift
	{ "$@" >"$tmp/out/$name" 2>&1 || echo $? >"$tmp/status/$name"; } &
	running=$((running + 1))
	if [ "$running" -ge "$jobs" ]; then
		wait -n
		running=$((running - 1))
	fi
}
job shellcheck shellcheck --severity=warning --format=gcc "${scripts[@]}"
for file in "${cpp[@]}"; do
	job "tidy-${file//\//_}" clang-tidy --quiet -p "$build" "$file"
done
wait
if [ -e "$tmp/status/shellcheck" ] && [ "$(cat "$tmp/status/shellcheck")" != 1 ]; then
	echo "lint: shellcheck failed:"
	cat "$tmp/out/shellcheck"
	status=1
fi
for file in "${cpp[@]}"; do
	name=tidy-${file//\//_}
	[ -e "$tmp/status/$name" ] || continue
	echo "lint: clang-tidy could not analyse $file:"
	cat "$tmp/out/$name"
	status=1
done

# The findings in OUTPUT..., whose paths are relative to BASE or absolute,
# as FILE:LINE:COLUMN: [CHECK] MESSAGE, FILE relative to the project.
findings() {
	local base=$1 path where check message
	shift
	cat "$@" |
		sed -n 's/^\(.*\):\([0-9]*\):\([0-9]*\): \(warning\|error\): \(.*\) \[\([^]]*\)\]$/\1\t\2:\3\t\6\t\5/p' |
		while IFS=$'\t' read -r path where check message; do
			case "$path" in
			/*) ;;
			*) path=$base/$path ;;
			esac
			path=$(realpath -m --relative-to="$source_dir" "$path")
			printf '%s:%s: [%s] %s\n' "$path" "$where" "$check" "$message"
		done
}
# A header's finding is seen once, however many files include it; they go
# in the order of their files and lines.
{
	findings "$build" "$tmp"/out/tidy-*
	findings "$source_dir" "$tmp/out/shellcheck"
} | sort -u | sort -s -t : -k 1,1 -k 2,2n -k 3,3n >"$tmp/findings"

sed 's/^/lint: /' "$tmp/findings"
count=$(wc -l <"$tmp/findings")
echo "lint: $count finding$([ "$count" = 1 ] || echo s) in ${#cpp[@]} C++ files and ${#scripts[@]} shell scripts"
[ "$count" = 0 ] || status=1
exit "$status"
