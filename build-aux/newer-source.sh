#!/usr/bin/env bash
# Names the first source file of the project (build-aux/source-files.sh)
# that is newer than FILE, or nothing when FILE is newer than all of them,
# for make boot-check's "are the packages current".
# Usage: newer-source.sh FILE
set -euo pipefail
file=$(realpath "${1:?usage: newer-source.sh FILE}")
cd "$(dirname "$0")/.."
list=$(mktemp)
trap 'rm -f "$list"' EXIT
build-aux/source-files.sh >"$list"
while IFS= read -r -d '' source; do
	if [ "$source" -nt "$file" ]; then
		echo "$source"
		break
	fi
done <"$list"
