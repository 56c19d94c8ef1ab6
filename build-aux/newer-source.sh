#!/usr/bin/env bash
# Names the first file of the project's source that is newer than FILE, or
# nothing when FILE is newer than all of them, for make boot-check's "are the
# packages current". The source is the tracked files in a git work tree; in
# a copy without git (a release tarball's), every file but those of the
# build folders (/build*/, as .gitignore has them).
# Usage: newer-source.sh FILE
set -euo pipefail
file=$(realpath "${1:?usage: newer-source.sh FILE}")
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	list=$(mktemp)
	trap 'rm -f "$list"' EXIT
	git ls-files -z >"$list"
	while IFS= read -r -d '' source; do
		if [ "$source" -nt "$file" ]; then
			echo "$source"
			break
		fi
	done <"$list"
else
	find . \( -path './build*' ! -path ./build-aux ! -path './build-aux/*' -o -path ./.git \) \
		-prune -o -type f -newer "$file" -print -quit
fi
