#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack, has lintian judge it and its debug
# package, checks that its binaries are stripped with their debug information in the debug
# package, installs it with dpkg -i, checks its dependencies and layout, runs the installed driver on the installed dummy plugin, builds an
# outside plugin against the installed SDK (found where CMake and pkg-config look by default),
# then removes the package with dpkg -r and checks that every file it installed is gone. The
# package is removed also when a step fails. Exit status 77: skipped (not root, or the package is
# installed on this machine already, which the test would replace).
# Usage: check_package.sh <cpack> <build dir> <outside_plugin source dir> <bindir> <libdir> <includedir>
set -euo pipefail
cpack=$1
build=$2
outside_src=$3
bindir=$4
libdir=$5
includedir=$6
package=energy-node-test
prefix=/usr

skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root"

# One package test at a time on this machine, whichever build tree it comes from.
lockdir=/run/lock
[ -d "$lockdir" ] || lockdir=/tmp
exec {lock}>"$lockdir/energy-node-test.package-test.lock"
flock -w 900 "$lock" || { echo "FAIL: another package test holds the lock"; exit 1; }
status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
case $status in
"" | *not-installed) ;;
*) skip "$package is on this machine already ($status)" ;;
esac

work=$(mktemp -d)
installed=0
cleanup() {
    if [ $installed = 1 ]; then
        dpkg -r "$package" >/dev/null || echo "dpkg -r $package failed: remove it by hand"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../install/install_support.sh
. "$(dirname "$0")/../install/install_support.sh"

# dpkg refuses at once while another dpkg or apt holds its lock: try again for a while.
dpkg_locked_retry() {
    local out try
    for ((try = 0; try < 60; try++)); do
        if out=$("$@" 2>&1); then
            return 0
        fi
        grep -q -i 'lock' <<<"$out" || break
        sleep 2
    done
    echo "$out"
    return 1
}

"$cpack" -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$work/cpack.log")"
debs=("$work"/deb/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made no single .deb: ${debs[*]}"
fi
deb=${debs[0]}
ddebs=("$work"/deb/*.ddeb)
if [ ${#ddebs[@]} -ne 1 ] || [ ! -f "${ddebs[0]}" ]; then
    fail "cpack made no single debug package (.ddeb): ${ddebs[*]}"
fi
ddeb=${ddebs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "package name $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',|' '\n' <<<"$depends" | sed -E 's/^ +//; s/[ (].*//')
for lib in libc6 libstdc++6; do
    grep -q -x -F "$lib" <<<"$depends_names" || fail "Depends lacks $lib: '$depends'"
done
echo "package: $(basename "$deb"), Depends: $depends, Installed-Size: $(dpkg-deb -f "$deb" Installed-Size) KiB"

# Debian's own judge: no error on either package. Its warnings stay in the log.
lintian --fail-on error "$deb" "$ddeb" >"$work/lintian.log" 2>&1 || fail "lintian:"$'\n'"$(cat "$work/lintian.log")"
grep -E '^[EW]:' "$work/lintian.log" || true
echo "lintian: no error"

# Every binary ships stripped, and the debug package holds its debug information under its build
# ID, where gdb and debuginfod look for it.
dpkg-deb -x "$deb" "$work/tree"
dpkg-deb -x "$ddeb" "$work/dbgsym"
elves=0
while IFS= read -r -d '' f; do
    info=$(LC_ALL=C file -b "$f")
    [[ $info == ELF* ]] || continue
    elves=$((elves + 1))
    rel=${f#"$work/tree"}
    [[ $info == *", stripped"* ]] || fail "$rel is not stripped: $info"
    id=$(LC_ALL=C readelf -n "$f" | sed -n -E 's/^ *Build ID: *([0-9a-f]+)$/\1/p')
    [ -n "$id" ] || fail "$rel has no build ID"
    debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$debug" ] || fail "the debug package has nothing for $rel (build ID $id)"
    # Read whole first: grep -q stops early, and readelf's SIGPIPE would fail the pipe.
    sections=$(LC_ALL=C readelf -S "$debug" 2>/dev/null)
    grep -q -F ' .debug_info ' <<<"$sections" || fail "${debug#"$work/dbgsym"} (for $rel) holds no .debug_info"
done < <(find "$work/tree" -type f -print0)
[ $elves -gt 0 ] || fail "the package holds no binary"
echo "stripped: ok ($elves binaries, their debug information in $(basename "$ddeb"))"

installed=1
dpkg_locked_retry dpkg -i "$deb" || fail "dpkg -i $deb"
dpkg -L "$package" >"$work/paths"
while IFS= read -r p; do
    [ -d "$p" ] || echo "$p"
done <"$work/paths" >"$work/files"
[ -s "$work/files" ] || fail "dpkg -L lists no file"
man_suffix=.gz check_layout "$prefix" "$work/files"
echo "layout: ok ($(wc -l <"$work/files") files)"

# An administrator's man finds a page for each program and for the plugin interface.
if command -v man >/dev/null; then
    for page in energy_node_test energy_plugin_check energy_cluster_check energy_cluster_report energy_job_report "7 energy_plugin"; do
        # shellcheck disable=SC2086
        where=$(man -w $page 2>/dev/null) || fail "man -w $page finds no page"
        [[ $where == /usr/share/man/* ]] || fail "man -w $page: $where, not the package's"
    done
    echo "man pages: ok"
else
    echo "man pages: not looked up (no man here)"
fi

plugindir=$prefix/$libdir/energy_node_test/plugins
check_dummy_run "$prefix/$bindir/energy_node_test" "$plugindir"

unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH
check_outside_plugin "$outside_src" "$prefix/$bindir/energy_node_test" "$plugindir"

dpkg_locked_retry dpkg -r "$package" || fail "dpkg -r $package"
installed=0
left=()
while IFS= read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then
        left+=("$f")
    fi
done <"$work/files"
for d in "$plugindir" "$prefix/$libdir/energy_node_test" "$prefix/$includedir/energy_node_test" \
    "$prefix/$libdir/cmake/energy_node_test" "$prefix/share/doc/energy_node_test"; do
    if [ -e "$d" ]; then
        left+=("$d")
    fi
done
[ ${#left[@]} -eq 0 ] || fail "left after dpkg -r: ${left[*]}"
echo "removed: ok"
