#!/usr/bin/env bash
# The checker under valgrind's memcheck on one sound plugin: no error in the checker nor in its
# child process, which runs the plugin. Usage: memcheck.sh <checker> <plugin dir> <plugin file name>
set -uo pipefail
checker=$1
plugins=$2
plugin=$3

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# One log per process: the child's report would otherwise go to its captured output.
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --track-origins=yes --log-file="$logs/vg.%p" \
    "$checker" --seconds 2 --interval 0.5 "$plugins" "$plugin" >"$logs/out"
status=$?
cat "$logs/out"
cat "$logs"/vg.*
if [ $status -ne 0 ]; then
    echo "memcheck: exit status $status"
    exit 1
fi
count=$(ls "$logs"/vg.* | wc -l)
if [ "$count" -lt 2 ]; then
    echo "memcheck: expected a log of the checker and of its child, found $count"
    exit 1
fi
if grep -L 'ERROR SUMMARY: 0 errors' "$logs"/vg.* | grep -q .; then
    echo "memcheck: errors reported (see above)"
    exit 1
fi
if ! grep -q '^pass: ' "$logs/out"; then
    echo "memcheck: the plugin did not pass its check"
    exit 1
fi
