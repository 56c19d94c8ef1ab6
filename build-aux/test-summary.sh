#!/bin/sh
# Prints "N passed, N failed" over the meson test logs of the given build
# folders (the plain run's and those of any test setup, such as
# testlog-valgrind.json), and fails when any test failed or a folder has no
# log at all. With --no-skips first, a skipped test fails it too, and is named.
# Usage: test-summary.sh [--no-skips] BUILD...
set -eu
python3 - "$@" <<'PY'
import glob, json, sys
passed = failed = skipped = 0
missing = []
builds = sys.argv[1:]
no_skips = builds[:1] == ["--no-skips"]
if no_skips:
    builds = builds[1:]
for build in builds:
    logs = sorted(glob.glob(f"{build}/meson-logs/testlog*.json"))
    if not logs:
        missing.append(build)
    for path in logs:
        with open(path) as log:
            for line in log:
                test = json.loads(line)
                result = test["result"]
                if result in ("OK", "EXPECTEDFAIL"):
                    passed += 1
                elif result == "SKIP":
                    skipped += 1
                    if no_skips:
                        print(f"{build}: skipped, which fails this run: {test['name']}",
                              file=sys.stderr)
                else:
                    failed += 1
for build in missing:
    print(f"{build}: no test ran", file=sys.stderr)
print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
sys.exit(1 if failed or missing or (no_skips and skipped) else 0)
PY
