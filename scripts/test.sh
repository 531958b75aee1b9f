#!/usr/bin/env bash
# Builds and runs the whole test suite on each preset given (default: default, asan and tsan).
# Usage: scripts/test.sh [preset...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)
for preset in "${presets[@]}"; do
    echo "=== preset $preset"
    start=$SECONDS
    if [ "$preset" = tsan ]; then
        # ThreadSanitizer's shadow memory does not fit every randomised address layout.
        setarch "$(uname -m)" -R cmake --workflow --preset "$preset"
    else
        cmake --workflow --preset "$preset"
    fi
    echo "=== preset $preset passed in $((SECONDS - start)) s"
done
