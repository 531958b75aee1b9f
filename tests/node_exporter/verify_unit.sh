#!/usr/bin/env bash
# Validates the exporter's systemd unit with systemd-analyze where systemd is there; any line
# about the unit fails. Usage: verify_unit.sh <unit>
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed (no systemd here)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/"
name=$(basename "$1")
out=$(cd "$work" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$work/$name" 2>&1) || {
    echo "FAIL: systemd-analyze verify:"$'\n'"$out"
    exit 1
}
# Lines about the machine's own units are not ours.
ours=$(grep -F "${name%.service}" <<<"$out" || true)
[ -z "$ours" ] || { echo "FAIL: systemd-analyze verify:"$'\n'"$ours"; exit 1; }
echo "$name: ok"
