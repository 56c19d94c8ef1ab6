#!/usr/bin/env python3
# device-path.py SYS_ROOT PATH: PATH as the device sees it, for meson.build.
# In a sysroot cross build pkg-config puts the sysroot in front of the paths
# that .pc files name (the sysroot of PKG_CONFIG_SYSROOT_DIR, which meson sets
# from the cross file's sys_root property and which an SDK's environment sets
# too): paths on the build machine, not on the device. This takes it off
# again. A path outside the sysroot is printed as it is.
# device-path.py SYS_ROOT: the sysroots of this build, one a line (none in a
# build without one), for the compiler to map off the paths it records.
import os
import sys


def sysroots(sys_root):
    roots = []
    for root in (sys_root, os.environ.get('PKG_CONFIG_SYSROOT_DIR', '')):
        root = root.rstrip('/')
        if root and root not in roots:
            roots.append(root)
    return roots


if len(sys.argv) == 2:
    print(''.join(root + '\n' for root in sysroots(sys.argv[1])), end='')
    sys.exit()
sys_root, path = sys.argv[1:3]
for root in sysroots(sys_root):
    if path == root or path.startswith(root + '/'):
        path = path[len(root):] or '/'
        break
print(path, end='')
