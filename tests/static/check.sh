#!/usr/bin/env bash
# clang-tidy (configuration: .clang-tidy) and cppcheck on our sources, both clean.
# Usage: check.sh <source dir> <build dir holding compile_commands.json> [--clang-tidy=<program>]
#        [--cppcheck=<program>]   (without an option: both, from PATH)
set -uo pipefail
src=$1
build=$2
shift 2
clang_tidy=
cppcheck=
for arg in "$@"; do
    case $arg in
    --clang-tidy=*) clang_tidy=${arg#*=} ;;
    --cppcheck=*) cppcheck=${arg#*=} ;;
    *) echo "check.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { clang_tidy=clang-tidy; cppcheck=cppcheck; }
cd "$src" || exit 2
mapfile -t sources < <(git ls-files 'src/*.cpp' 'plugins/*.c' 'plugins/*.cpp' 2>/dev/null ||
    find src plugins -name '*.cpp' -o -name '*.c')
status=0

if [ -n "$clang_tidy" ]; then
    echo "clang-tidy on ${#sources[@]} files"
    # One file per run: the analyser carries state from one file to the next within a run. Its
    # shallow mode follows fewer paths into callees: a fifth of the time of the deep one, which a
    # two-core CI cannot spare.
    log=$build/clang-tidy.log
    printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 1 "$clang_tidy" -p "$build" --quiet \
        --extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang --extra-arg=mode=shallow \
        >"$log" 2>&1
    tidy_status=$?
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' \
        "$log" >"$log.findings"
    if [ $tidy_status -eq 0 ] && [ ! -s "$log.findings" ]; then
        echo "clang-tidy: clean"
    else
        cat "$log.findings"
        echo "clang-tidy: findings (exit status $tidy_status)"
        status=1
    fi
fi

if [ -n "$cppcheck" ]; then
    echo "cppcheck"
    if "$cppcheck" --quiet --error-exitcode=1 --enable=warning,performance,portability --inline-suppr \
        --std=c++20 --suppressions-list="$src/tests/static/cppcheck.supp" -I include -I src "${sources[@]}"; then
        echo "cppcheck: clean"
    else
        status=1
    fi
fi
exit $status
