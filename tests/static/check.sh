#!/usr/bin/env bash
# clang-tidy (configuration: .clang-tidy) and cppcheck on our sources, both clean.
# Usage: check.sh <source dir> <build dir holding compile_commands.json>
set -uo pipefail
src=$1
build=$2
cd "$src" || exit 2
mapfile -t sources < <(git ls-files 'src/*.cpp' 'plugins/*.c' 'plugins/*.cpp' 2>/dev/null ||
    find src plugins -name '*.cpp' -o -name '*.c')
status=0

echo "clang-tidy on ${#sources[@]} files"
if ! printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>&1 |
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' |
    tee "$build/clang-tidy.log" | grep -q .; then
    echo "clang-tidy: clean"
else
    cat "$build/clang-tidy.log"
    status=1
fi

echo "cppcheck"
if cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability --inline-suppr \
    --std=c++20 --suppressions-list="$src/tests/static/cppcheck.supp" -I src "${sources[@]}"; then
    echo "cppcheck: clean"
else
    status=1
fi
exit $status
