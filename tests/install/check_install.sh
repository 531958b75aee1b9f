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
for tool in energy_cluster_report energy_cluster_check energy_job_report; do
    version=$("$prefix/$bindir/$tool" --version) || fail "$tool --version failed"
    [[ $version == "$tool (energy_node_test) "[0-9]* ]] || fail "$tool --version: $version"
done
echo "cluster tools: ok"

plugindir=$prefix/$libdir/energy_node_test/plugins
check_dummy_run "$prefix/$bindir/energy_node_test" "$plugindir"

export CMAKE_PREFIX_PATH=$prefix PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
check_outside_plugin "$outside_src" "$prefix/$bindir/energy_node_test" "$plugindir"

[ -x "$prefix/$bindir/energy_plugin_check" ] || fail "not installed: $prefix/$bindir/energy_plugin_check"

# The installed checker gives the plugin author's build its verdict. The example plugin is the
# build it judges: the outside plugin above adds a fixed energy per read, not per second, which the
# checker rightly refuses (its power depends on how often it is read).
# The example plugin shipped for authors builds from its installed copy, installs under the prefix
# it is given alone, and passes the checker.
example=$prefix/share/doc/energy_node_test/example_plugin
cmake -S "$example" -B "$work/example" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/example" >/dev/null
DESTDIR=$work/example_stage cmake --install "$work/example" --prefix "$work/example_prefix" >/dev/null
written=$(cd "$work/example_stage" && find . -type f -o -type l)
[ "$written" = "./${work#/}/example_prefix/$libdir/energy_node_test/plugins/energy/energy_example.so" ] ||
    fail "the example plugin installed elsewhere than under its prefix: $written"
if "$prefix/$bindir/energy_plugin_check" --seconds 1 --interval 0.5 \
    "$work/example_stage$work/example_prefix/$libdir/energy_node_test/plugins" energy_example.so >"$work/example.out"; then
    grep -q '^pass' <(tail -n 1 "$work/example.out") || fail "the example plugin: $(tail -n 1 "$work/example.out")"
    echo "example plugin: $(tail -n 1 "$work/example.out")"
    # What authors copy passes without a warning too.
    "$prefix/$bindir/energy_plugin_check" --json --seconds 1 --interval 0.5 \
        "$work/example_stage$work/example_prefix/$libdir/energy_node_test/plugins" energy_example.so >"$work/example.json" ||
        fail "energy_plugin_check --json: the example plugin did not pass: $(cat "$work/example.json")"
    ! grep -q '"verdict":"warn"' "$work/example.json" || fail "the example plugin warns: $(cat "$work/example.json")"
else
    cat "$work/example.out"
    fail "energy_plugin_check: the example plugin did not pass"
fi
