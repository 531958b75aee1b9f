#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, as an /opt-style install would, checks its layout,
# runs the installed driver on the installed dummy plugin, and builds an outside plugin against the
# installed SDK twice (with the CMake package and with pkg-config), each loaded by the driver.
# Usage: check_install.sh <build dir> <outside_plugin source dir> <bindir> <libdir> <includedir>
# (the last three relative to the prefix, as configured).
set -euo pipefail
build=$1
outside_src=$2
bindir=$3
libdir=$4
includedir=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=install_support.sh
. "$(dirname "$0")/install_support.sh"

prefix=$work/opt/energy_node_test
cmake --install "$build" --prefix "$prefix" >/dev/null
find "$prefix" -type f -o -type l >"$work/files"
check_layout "$prefix" "$work/files"
echo "layout: ok"

plugindir=$prefix/$libdir/energy_node_test/plugins
check_dummy_run "$prefix/$bindir/energy_node_test" "$plugindir"

export CMAKE_PREFIX_PATH=$prefix PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
check_outside_plugin "$outside_src" "$prefix/$bindir/energy_node_test" "$plugindir"

# The installed checker gives the plugin author's build its verdict.
[ -x "$prefix/$bindir/energy_plugin_check" ] || fail "not installed: $prefix/$bindir/energy_plugin_check"
if "$prefix/$bindir/energy_plugin_check" --seconds 1 --interval 0.5 "$work/stage$plugindir" energy_outside.so \
    >"$work/check.out"; then
    echo "energy_plugin_check: $(tail -n 1 "$work/check.out")"
else
    cat "$work/check.out"
    fail "energy_plugin_check: the outside plugin did not pass"
fi
