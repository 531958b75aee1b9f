#!/usr/bin/env bash
# Builds and runs the whole test suite on each preset given (default: default, asan and tsan).
# Usage: scripts/test.sh [preset...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for preset in "${presets[@]}"; do
    echo "=== preset $preset"
    start=$SECONDS
    run=(cmake --workflow --preset "$preset")
    # ThreadSanitizer's shadow memory does not fit every randomised address layout.
    [ "$preset" = tsan ] && run=(setarch "$(uname -m)" -R "${run[@]}")
    "${run[@]}" 2>&1 | tee -a "$log"
    echo "=== preset $preset passed in $((SECONDS - start)) s"
done
# ctest's own summaries, added up over the presets.
total=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" |
    awk '{ failed += $4; all += $NF } END { print all - failed, failed }')
read -r passed failed <<<"$total"
skipped=$(grep -c -E '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log" || true)
echo "all presets: $((passed - skipped)) passed, $failed failed, $skipped skipped"
