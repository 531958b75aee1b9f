#!/usr/bin/env bash
# A full run of the driver (ten real intervals) under valgrind's memcheck on one shipped plugin.
# Usage: memcheck.sh <valgrind> <driver> <plugin dir> <plugin file name>
set -uo pipefail
valgrind=$1
driver=$2
plugins=$3
plugin=$4

if [ "$plugin" = energy_powercap.so ]; then
    readable=0
    for zone in "${ENERGY_POWERCAP_ROOT:-/sys/class/powercap}"/intel-rapl:*; do
        [[ $zone == *:*:* ]] && continue
        cat "$zone/energy_uj" >/dev/null 2>&1 && readable=1
    done
    if [ $readable = 0 ]; then
        echo "skipped: this machine has no readable powercap energy counter"
        exit 77
    fi
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$valgrind" --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --track-origins=yes -q "$driver" "$plugins" "$plugin" >"$out"
status=$?
cat "$out"
if [ $status -ne 0 ]; then
    echo "memcheck: exit status $status"
    exit 1
fi
if [ "$(grep -c '^Total energy ' "$out")" -ne 10 ]; then
    echo "memcheck: expected ten interval lines"
    exit 1
fi
