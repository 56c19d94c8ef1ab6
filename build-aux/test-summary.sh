#!/bin/sh
# Prints "N passed, N failed" over meson test logs, and fails when any test
# failed or a log is missing. Each argument is a build folder, for every log
# in its meson-logs/ (the plain run's and those of any test setup, such as
# testlog-valgrind.json), or one log file, for the run that wrote it alone.
# With --no-skips first, a skipped test fails it too, and is named.
# Usage: test-summary.sh [--no-skips] BUILD|LOG...
set -eu
python3 - "$@" <<'PY'
import glob, json, os, sys
passed = failed = skipped = 0
missing = []
places = sys.argv[1:]
no_skips = places[:1] == ["--no-skips"]
if no_skips:
    places = places[1:]
for place in places:
    if place.endswith(".json"):
        logs = [place] if os.path.isfile(place) else []
    else:
        logs = sorted(glob.glob(f"{place}/meson-logs/testlog*.json"))
    if not logs:
        missing.append(place)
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
                        print(f"{place}: skipped, which fails this run: {test['name']}",
                              file=sys.stderr)
                else:
                    failed += 1
for place in missing:
    print(f"{place}: no test ran", file=sys.stderr)
print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
sys.exit(1 if failed or missing or (no_skips and skipped) else 0)
PY
