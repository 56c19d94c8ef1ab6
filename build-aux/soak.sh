#!/usr/bin/env bash
# make soak: the storm's seeded schedules with new seeds, for SECONDS seconds,
# one after another in one process against the plug-in built in BUILD. Shows
# its progress, then the process's resident growth over the run, and ends
# with the line "N schedules, M events, D divergences". A divergence prints
# its seed and schedule and fails the run.
# Usage: soak.sh BUILD SECONDS
set -euo pipefail

if [ $# -ne 2 ]; then
	echo "usage: $0 BUILD SECONDS" >&2
	exit 2
fi
case $2 in
'' | *[!0-9]*)
	echo "$0: SECONDS takes a whole number of seconds, not \"$2\"" >&2
	exit 2
	;;
esac
build=$(cd "$1" && pwd)
source_root=$(cd "$(dirname "$0")/.." && pwd)

echo "soak: new seeds for $2 s against $build/librotation-service-plugin-streamer.so"
# GoogleTest's own lines are dropped, and the closing line held back, so that
# it comes last.
env ROTATION_PLUGIN="$build/librotation-service-plugin-streamer.so" \
	STREAMER_STUB="$build/tools/streamer-stub" \
	TEST_BUS_CONFIG="$source_root/tests/system-bus.conf" \
	G_MESSAGES_DEBUG=all G_DEBUG=gc-friendly G_SLICE=always-malloc \
	STORM_SECONDS="$2" \
	"$build/tests/test-storm" --gtest_filter=Storm.Seeds/0 2>&1 | {
	while IFS= read -r line; do
		case $line in
		'' | '['* | 'Running main()'* | 'Note: Google Test filter'*) ;;
		[0-9]*' schedules, '*' events, '*' divergences') summary=$line ;;
		*) printf '%s\n' "$line" ;;
		esac
	done
	if [ -n "${summary-}" ]; then
		printf '%s\n' "$summary"
	fi
}
