#!/bin/sh
# Nothing installed holds the path of the folder it was built in outside
# debug sections (which the packages split off, and whose paths dpkg maps):
# the same source gives the same files wherever it is built.
# Usage: check-build-paths.sh SOURCE_DIR
set -eu
source_dir=$(realpath "${1:?usage: check-build-paths.sh SOURCE_DIR}")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build=$tmp/build
meson setup "$build" "$source_dir" --prefix=/usr -Dtools=true -Dtests=false \
	>"$tmp/setup.log" 2>&1 || { cat "$tmp/setup.log"; exit 1; }
meson compile -C "$build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
DESTDIR="$tmp/stage" meson install -C "$build" --no-rebuild >"$tmp/install.log" 2>&1 ||
	{ cat "$tmp/install.log"; exit 1; }

failures=0
files=0
find "$tmp/stage" -type f >"$tmp/files"
while IFS= read -r file; do
	files=$((files + 1))
	contents=$file
	if readelf -h "$file" >/dev/null 2>&1; then
		contents=$tmp/stripped
		objcopy --strip-debug "$file" "$contents"
	fi
	if grep -qaF "$build" "$contents"; then
		echo "FAIL: ${file#"$tmp/stage"} holds the build folder's path:"
		strings -a "$contents" | grep -F "$build" | sed 's/^/    /'
		failures=$((failures + 1))
	fi
done <"$tmp/files"

[ "$files" -gt 0 ] || { echo "FAIL: nothing installed"; exit 1; }
[ "$failures" = 0 ] && echo "ok: none of the $files installed files holds the build folder's path"
exit $((failures > 0))
