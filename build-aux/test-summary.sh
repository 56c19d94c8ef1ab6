#!/bin/sh
# Prints "N passed, N failed" over the meson test logs of the given build
# folders (the plain run's and those of any test setup, such as
# testlog-valgrind.json), and fails when any test failed or a folder has no
# log at all.
set -eu
python3 - "$@" <<'PY'
import glob, json, sys
passed = failed = skipped = 0
missing = []
for build in sys.argv[1:]:
    logs = sorted(glob.glob(f"{build}/meson-logs/testlog*.json"))
    if not logs:
        missing.append(build)
    for path in logs:
        with open(path) as log:
            for line in log:
                result = json.loads(line)["result"]
                if result in ("OK", "EXPECTEDFAIL"):
                    passed += 1
                elif result == "SKIP":
                    skipped += 1
                else:
                    failed += 1
for build in missing:
    print(f"{build}: no test ran", file=sys.stderr)
print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
sys.exit(1 if failed or missing else 0)
PY
