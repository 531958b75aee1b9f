#!/usr/bin/env bash
# Builds energy_node_test and runs it on the best energy plugin this machine can serve: the BMC
# over DCMI where one is configured or the in-band IPMI device exists, then an hwmon whole-node
# meter, then powercap where its energy counters are readable, the CPU-utilisation model otherwise.
# Usage: scripts/run.sh [plugin file name]   (e.g. energy_dummy.so to force one)
set -euo pipefail
cd "$(dirname "$0")/.."

# The build's own output goes to stderr: stdout holds the plugin line and the report alone.
{
    bash scripts/install-deps.sh
    cmake --preset default >/dev/null
    cmake --build --preset default --target energy_node_test energy_plugin_check energy_powercap energy_cpu_model energy_dummy
} >&2

# Builds one more plugin (its build output to stderr); fails where the tree cannot build it, as
# energy_dcmi.so without FreeIPMI.
built() {
    [ -e "build/default/lib/plugins/energy/$1" ] ||
        cmake --build --preset default --target "${1%.so}" >&2 2>/dev/null
}

# The in-band IPMI device of the kernel's driver, under the names its versions and udev give it.
ipmi_device() {
    local dev
    for dev in /dev/ipmi0 /dev/ipmi/0 /dev/ipmidev/0; do
        [ -e "$dev" ] && echo "$dev" && return 0
    done
    return 1
}

# A whole-node meter among the hwmon chips: an ACPI power meter with a readable power average or
# energy counter. Prints the chip's directory.
hwmon_meter() {
    local root=${ENERGY_HWMON_ROOT:-/sys/class/hwmon} chip file
    for chip in "$root"/hwmon*; do
        [ "$(cat "$chip/name" 2>/dev/null)" = power_meter ] || continue
        for file in "$chip"/power*_average "$chip"/energy*_input; do
            [ -r "$file" ] && cat "$file" >/dev/null 2>&1 && echo "$chip" && return 0
        done
    done
    return 1
}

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
    built "$plugin" || true
elif [ -n "${ENERGY_DCMI_HOST:-}" ] && built energy_dcmi.so; then
    plugin=energy_dcmi.so
    why="ENERGY_DCMI_HOST names the BMC $ENERGY_DCMI_HOST: its DCMI power readings, the whole node"
elif dev=$(ipmi_device) && built energy_dcmi.so; then
    plugin=energy_dcmi.so
    why="the in-band IPMI device $dev reaches the BMC: its DCMI power readings, the whole node"
elif meter=$(hwmon_meter) && built energy_hwmon.so; then
    plugin=energy_hwmon.so
    why="the ACPI power meter $meter measures the whole node"
elif powercap_readable; then
    plugin=energy_powercap.so
    why="the powercap energy counters are readable (processor packages and DRAM, not the whole node)"
else
    plugin=energy_cpu_model.so
    why="no BMC, whole-node meter or readable powercap energy counter here: the figures are modelled from CPU utilisation"
fi
echo "Plugin: $plugin ($why)"
status=0
build/default/bin/energy_node_test build/default/lib/plugins "$plugin" || status=$?
# Then the checker's verdict on the same plugin: its summary line (the whole table without tail).
check_status=0
summary=$(build/default/bin/energy_plugin_check --seconds 5 build/default/lib/plugins "$plugin") || check_status=$?
echo "Check: $(tail -n 1 <<<"$summary")"
[ "$status" -ne 0 ] || status=$check_status
exit "$status"
