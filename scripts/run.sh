#!/usr/bin/env bash
# Builds energy_node_test and runs it on the best energy plugin this machine can serve: powercap
# where its energy counters are readable, the CPU-utilisation model otherwise.
# Usage: scripts/run.sh [plugin file name]   (e.g. energy_dummy.so to force one)
set -euo pipefail
cd "$(dirname "$0")/.."

# The build's own output goes to stderr: stdout holds the plugin line and the report alone.
{
    bash scripts/install-deps.sh
    cmake --preset default >/dev/null
    cmake --build --preset default --target energy_node_test energy_powercap energy_cpu_model energy_dummy
} >&2

powercap_readable() {
    local root=${ENERGY_POWERCAP_ROOT:-/sys/class/powercap} zone
    for zone in "$root"/intel-rapl:*; do
        [[ $zone == *:*:* ]] && continue
        [ -r "$zone/energy_uj" ] && cat "$zone/energy_uj" >/dev/null 2>&1 && return 0
    done
    return 1
}

if [ $# -ge 1 ]; then
    plugin=$1
    why="as asked"
elif powercap_readable; then
    plugin=energy_powercap.so
    why="the powercap energy counters are readable"
else
    plugin=energy_cpu_model.so
    why="no readable powercap energy counter here: the figures are modelled from CPU utilisation"
fi
echo "Plugin: $plugin ($why)"
exec build/default/bin/energy_node_test build/default/lib/plugins "$plugin"
