#!/bin/sh
# Fails when the test executable has a case that tests/meson.build does not
# run, or names one that does not exist.
# Usage: check-listed.sh EXECUTABLE CASE...
set -eu
exe=$1
shift
actual=$(${TEST_EXE_WRAPPER:+$TEST_EXE_WRAPPER} "$exe" --gtest_list_tests | awk '
	/^[^ ]/ { suite = $1; next }
	{ print suite $1 }' | sort)
listed=$(printf '%s\n' "$@" | sort)
if [ "$actual" != "$listed" ]; then
	echo "cases of $exe and tests/meson.build differ (< in the executable, > in meson.build):"
	printf '%s\n' "$actual" >"${TMPDIR:-/tmp}/actual.$$"
	printf '%s\n' "$listed" >"${TMPDIR:-/tmp}/listed.$$"
	diff "${TMPDIR:-/tmp}/actual.$$" "${TMPDIR:-/tmp}/listed.$$" || true
	rm -f "${TMPDIR:-/tmp}/actual.$$" "${TMPDIR:-/tmp}/listed.$$"
	exit 1
fi
echo "all $(printf '%s\n' "$actual" | wc -l) cases of $exe are run"
