#!/usr/bin/env bash
# Builds every shipped program and plugin, then runs energy_node_test on the best energy plugin
# this machine can serve: the BMC over DCMI where one is configured or the in-band IPMI device
# exists, then an hwmon whole-node meter, then powercap where its energy counters are readable,
# the CPU-utilisation model otherwise.
# Usage: scripts/run.sh [plugin file name]   (e.g. energy_dummy.so to force one)
set -euo pipefail
cd "$(dirname "$0")/.."

# The build's own output goes to stderr: stdout holds the plugin line and the report alone.
{
    bash scripts/install-deps.sh
    cmake --preset default >/dev/null
    # Every shipped program and plugin (ent_shipped), not the tests.
    cmake --build --preset default --target ent_shipped
} >&2

# Whether the tree built the plugin: energy_dcmi.so needs FreeIPMI (libfreeipmi-dev).
built() {
    [ -e "build/default/lib/plugins/energy/$1" ]
}

# A program the run needs, built above; the message says how to get it when it is not there.
need() {
    [ -x "build/default/bin/$1" ] && return 0
    echo "run.sh: build/default/bin/$1 is missing: build it with cmake --build --preset default --target $2" >&2
    exit 1
}
need energy_node_test energy_node_test
need energy_plugin_check energy_plugin_check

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
    if ! built "$plugin"; then
        case $plugin in
        energy_dcmi.so) how="install FreeIPMI's headers (apt-get install libfreeipmi-dev), then run this again" ;;
        *) how="the plugins of this tree are: $(cd build/default/lib/plugins/energy && echo *.so)" ;;
        esac
        echo "run.sh: $plugin is not built here: $how" >&2
        exit 1
    fi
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
