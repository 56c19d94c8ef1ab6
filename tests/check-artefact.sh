#!/bin/sh
# The built plug-in has the host's file name as its soname, exports its entry
# point and nothing else, stays mapped once loaded, and (when asked) is built
# for the given machine.
# Usage: check-artefact.sh PLUGIN [MACHINE]
set -eu
# readelf's headings, which are matched here, untranslated.
export LC_ALL=C
so=$1
machine=${2:-}
fail=0

soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "librotation-service-plugin-streamer.so" ]; then
	echo "FAIL: soname is '$soname'"
	fail=1
fi

# Defined dynamic symbols that another object can bind to.
exported=$(readelf --dyn-syms -W "$so" |
	awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" { print $4, $8 }')
if [ "$exported" != "FUNC rotation_service_plugin_init" ]; then
	echo "FAIL: exported symbols are:"
	echo "$exported"
	fail=1
fi

if ! readelf -d "$so" | grep -q 'Flags:.*NODELETE'; then
	echo "FAIL: not linked with -z nodelete"
	fail=1
fi

for lib in libgio-2.0.so.0 libgobject-2.0.so.0 libglib-2.0.so.0; do
	if ! readelf -d "$so" | grep -q "(NEEDED).*\[$lib\]"; then
		echo "FAIL: not linked against $lib"
		fail=1
	fi
done

if [ -n "$machine" ]; then
	actual=$(readelf -h "$so" | sed -n 's/^ *Machine: *//p')
	if [ "$actual" != "$machine" ]; then
		echo "FAIL: built for '$actual', not '$machine'"
		fail=1
	fi
fi

[ "$fail" = 0 ] && echo "ok: $so"
exit "$fail"
