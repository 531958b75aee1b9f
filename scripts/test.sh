#!/usr/bin/env bash
# Builds and runs the test suite in each step given (default: all of them), each the workflow
# preset of that name in CMakePresets.json: default, asan, tsan, and clang-make, the usual build
# (Unix Makefiles) with clang in Debug. The default step runs every test; the others leave out the
# tests labelled realtime (each waits seconds of real time) and static (the static checks), which
# their test presets exclude. Every step runs even when an earlier one fails; the closing line
# counts the tests of all steps, and the exit status is 1 when any step failed.
# Usage: scripts/test.sh [default|asan|tsan|clang-make|quick]...
# quick, the inner loop, is no part of the default list: the default preset's tests labelled
# quick (each well under a second), built and run in a minute or two.
# Parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL, by default the number of processors this process may
# run on (nproc), and CTEST_PARALLEL_LEVEL, by default twice that: most tests spend their time
# waiting on a clock, a child or a socket.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

all_steps=(default asan tsan clang-make)
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=("${all_steps[@]}")
for step in "${steps[@]}"; do
    [[ " ${all_steps[*]} quick " == *" $step "* ]] || { echo "test.sh: unknown step $step (${all_steps[*]} quick)" >&2; exit 2; }
done

bash scripts/install-deps.sh || exit 1
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$((2 * $(nproc)))}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# A step's configure and build, then its tests, each timed.
run_step() {
    local start=$SECONDS
    cmake --preset "$1" && cmake --build --preset "$1" || return
    echo "=== step $1 built in $((SECONDS - start)) s"
    ctest --preset "$1"
}

quick() {
    cmake --preset default &&
        cmake --build --preset default &&
        ctest --test-dir build/default -L quick --output-on-failure --timeout 60
}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
passed=0 failed=0 skipped=0 failed_steps=()
for step in "${steps[@]}"; do
    echo "=== step $step"
    start=$SECONDS
    if [ "$step" = quick ]; then
        quick 2>&1 | tee "$log"
    else
        run_step "$step" 2>&1 | tee "$log"
    fi
    status=${PIPESTATUS[0]}
    # ctest's own summary of the step; none when configuring or building failed.
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    step_skipped=$(grep -c -E '^[[:space:]]*[0-9]+ - .*\((Skipped|Disabled)\)$' "$log")
    if [ -n "$summary" ]; then
        read -r step_failed step_all < <(awk '{ print $4, $NF }' <<<"$summary")
        passed=$((passed + step_all - step_failed - step_skipped))
        failed=$((failed + step_failed))
        skipped=$((skipped + step_skipped))
    fi
    if [ "$status" -eq 0 ]; then
        echo "=== step $step passed in $((SECONDS - start)) s"
    else
        [ -n "$summary" ] || echo "=== step $step failed before its tests ran"
        echo "=== step $step failed (exit status $status) in $((SECONDS - start)) s"
        failed_steps+=("$step")
    fi
done
line="all steps: $passed passed, $failed failed, $skipped skipped"
if [ ${#failed_steps[@]} -gt 0 ]; then
    echo "$line; failed steps: ${failed_steps[*]}"
    exit 1
fi
echo "$line"
