#!/usr/bin/env bash
# Renders each man page with groff's warnings on, and validates the systemd units with
# systemd-analyze where systemd is there. Any warning fails.
# Usage: check_docs.sh man <page>... | check_docs.sh units <unit>... |
#        check_docs.sh dropin <drop-in> <unit>...
set -euo pipefail
what=$1
shift
case $what in
man)
    command -v groff >/dev/null || { echo "skipped: groff is not installed (apt-get install groff-base)"; exit 0; }
    for page in "$@"; do
        warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "FAIL: $page: $warnings"; exit 1; }
        [ -z "$warnings" ] || { echo "FAIL: $page:"$'\n'"$warnings"; exit 1; }
        grep -q '^\.SH NAME' "$page" || { echo "FAIL: $page has no NAME section"; exit 1; }
        echo "$page: ok"
    done
    ;;
units)
    command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed (no systemd here)"; exit 0; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # The service runs the checker at its installed path: a stand-in of that name lets verify
    # check the command line without an install.
    for unit in "$@"; do cp "$unit" "$work/"; done
    out=$(cd "$work" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$work"/*.service "$work"/*.timer 2>&1) || {
        echo "FAIL: systemd-analyze verify:"$'\n'"$out"
        exit 1
    }
    # Lines about the machine's own units are not ours.
    ours=$(grep -E 'energy-plugin-check' <<<"$out" || true)
    [ -z "$ours" ] || { echo "FAIL: systemd-analyze verify:"$'\n'"$ours"; exit 1; }
    echo "units: ok"
    ;;
dropin)
    command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed (no systemd here)"; exit 0; }
    dropin=$1
    shift
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # verify reads a unit's drop-ins only when it finds the unit by name on the unit path.
    verify_with() {
        local unit=$1 conf=$2 name
        name=$(basename "$unit")
        rm -rf "$work/units"
        mkdir -p "$work/units/$name.d"
        cp "$unit" "$work/units/"
        cp "$conf" "$work/units/$name.d/"
        (cd "$work" && SYSTEMD_UNIT_PATH=$work/units: SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$name" 2>&1)
    }
    # A drop-in with a line verify refuses shows that the drop-in is read at all.
    probe=$work/$(basename "$dropin")
    { cat "$dropin"; echo "DeviceAllow=/not-a-device rw"; } >"$probe"
    for unit in "$@"; do
        out=$(verify_with "$unit" "$probe") || true
        grep -q "not-a-device" <<<"$out" || { echo "FAIL: systemd-analyze verify did not read the drop-in beside $unit:"$'\n'"$out"; exit 1; }
        out=$(verify_with "$unit" "$dropin") || { echo "FAIL: systemd-analyze verify $unit with $dropin:"$'\n'"$out"; exit 1; }
        # Lines about the machine's own units are not ours.
        ours=$(grep -F "$work/units" <<<"$out" || true)
        [ -z "$ours" ] || { echo "FAIL: systemd-analyze verify $unit with $dropin:"$'\n'"$ours"; exit 1; }
        echo "$(basename "$unit") with $(basename "$dropin"): ok"
    done
    ;;
*)
    echo "usage: check_docs.sh man|units|dropin FILE..."
    exit 2
    ;;
esac
