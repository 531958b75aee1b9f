#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, builds an outside plugin against it twice (with
# the CMake package and with pkg-config) and checks that the installed driver loads each one and
# prints its figures. Usage: check_install.sh <build dir> <source dir of outside_plugin>
set -euo pipefail
build=$1
outside_src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/energy_node_test bin/energy_plugin_check lib/plugins/energy/energy_dummy.so include/zel/metrics/energy/energy_plugin.h \
    lib/cmake/energy_node_test/energy_node_testConfig.cmake lib/pkgconfig/energy_node_test.pc; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

mkdir -p "$work/plugins/energy"
cmake -S "$outside_src" -B "$work/outside" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/outside" >/dev/null
cp "$work/outside/energy_outside.so" "$work/plugins/energy/"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror $(pkg-config --cflags energy_node_test) "$outside_src/outside.c" \
    $(pkg-config --libs energy_node_test) -o "$work/plugins/energy/energy_outside_pc.so"

# The first interval comes after 5 s; each line is flushed as printed, so two lines are enough.
first_lines() {
    local out=$work/$1.out
    "$prefix/bin/energy_node_test" "$work/plugins" "$1" >"$out" 2>"$work/$1.err" &
    local pid=$! waited=0
    while [ "$(wc -l <"$out")" -lt 2 ] && [ $waited -lt 600 ] && kill -0 $pid 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    head -n 2 "$out"
}

want=$'Energy units 1000 Energy size 8\nTotal energy 12345 mj. Avg Power 2.47 W'
status=0
for plugin in energy_outside.so energy_outside_pc.so; do
    got=$(first_lines "$plugin")
    if [ "$got" != "$want" ]; then
        echo "$plugin: expected"; echo "$want"; echo "got"; echo "$got"; cat "$work/$plugin.err"
        status=1
    else
        echo "$plugin: ok"
    fi
done

# The installed checker gives the plugin author's build its verdict.
if "$prefix/bin/energy_plugin_check" --seconds 1 --interval 0.5 "$work/plugins" energy_outside.so >"$work/check.out"; then
    echo "energy_plugin_check: $(tail -n 1 "$work/check.out")"
else
    cat "$work/check.out"
    echo "energy_plugin_check: the outside plugin did not pass"
    status=1
fi
exit $status
