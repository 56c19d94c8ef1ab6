#!/usr/bin/env bash
# Says at once what the checks on throwaway roots (build-aux/roots.sh) need
# that this system lacks, and fails, before the Makefile installs their
# packages or builds anything for them: root, and / a mount point, which a
# plain chroot is not.
# Usage: can-make-roots.sh NAME (the check's name, which the line starts with)
set -euo pipefail
say_as=${1:?usage: can-make-roots.sh NAME}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=roots.sh
. "$source_dir/build-aux/roots.sh"
need_root_mount
