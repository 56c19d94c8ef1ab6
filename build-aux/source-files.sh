#!/bin/sh
# Lists the project's source files, each ended by a NUL, relative to its top
# folder: the tracked files in a git work tree; in a copy without git (a
# release tarball's, or the tracked files copied into a root), every file
# but those of the build folders (/build*/ but build-aux/, as .gitignore has
# them). What make deb builds from, and what the checks copy.
# Usage: source-files.sh
set -eu
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	exec git ls-files -z
fi
find . \( -path './build*' ! -path ./build-aux ! -path './build-aux/*' -o -path ./.git \) -prune \
	-o ! -type d -printf '%P\0'
