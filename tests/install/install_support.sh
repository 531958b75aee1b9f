# shellcheck shell=bash disable=SC2154
# Shared by the install and the package tests (sourced): checks an installed tree, runs its driver
# and builds an outside plugin against its SDK. The caller sets `work` to a scratch directory it
# removes, and `bindir`, `libdir`, `includedir` to the install directories relative to the prefix.

fail() {
    echo "FAIL: $*"
    exit 1
}

# first_report_lines <n> <driver> <plugin dir> <plugin file>: the first n lines the driver prints,
# read from a pipe as they come (up to 120 s each), so nothing is polled before the driver has
# started; then the driver is stopped by its PID. Its stderr is kept in $work/<plugin file>.err.
first_report_lines() {
    local n=$1 driver=$2 dir=$3 file=$4
    local fifo=$work/$file.fifo line i fd pid
    mkfifo "$fifo"
    "$driver" "$dir" "$file" >"$fifo" 2>"$work/$file.err" &
    pid=$!
    exec {fd}<"$fifo"
    for ((i = 0; i < n; i++)); do
        IFS= read -r -t 120 -u "$fd" line || break
        printf '%s\n' "$line"
    done
    exec {fd}<&-
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$fifo"
}

# check_layout <prefix> <file list>: the files the driver, the plugin SDK and the shipped plugins
# need are where docs/packaging.md says, and every installed file (one path a line in <file list>)
# lies in a place of the project's own, never in a directory another package could also claim. The
# caller sets man_suffix to .gz where the man pages are compressed (the package).
check_layout() {
    local prefix=$1 list=$2 f rel ms=${man_suffix-}
    for f in "$bindir/energy_node_test" "$libdir/energy_node_test/plugins/energy/energy_dummy.so" \
        "$includedir/energy_node_test/metrics/energy/energy_plugin.h" \
        "$libdir/cmake/energy_node_test/energy_node_testConfig.cmake" \
        "$libdir/cmake/energy_node_test/energy_plugin_recipe.cmake" "$libdir/pkgconfig/energy_node_test.pc" \
        share/man/man1/energy_node_test.1$ms share/man/man1/energy_plugin_check.1$ms \
        share/man/man1/energy_cluster_check.1$ms share/man/man1/energy_cluster_report.1$ms \
        share/man/man7/energy_plugin.7$ms share/man/man1/energy_node_exporter.1$ms \
        share/man/man1/energy_job_report.1$ms \
        lib/systemd/system/energy-plugin-check.service lib/systemd/system/energy-node-exporter.service \
        lib/systemd/system/energy-plugin-check.timer share/doc/energy_node_test/energy-plugin-check.default \
        share/doc/energy_node_test/example_plugin/CMakeLists.txt share/doc/energy_node_test/example_plugin/example.c \
        share/doc/energy_node_test/gpu-devices.conf; do
        [ -f "$prefix/$f" ] || fail "not installed: $prefix/$f"
    done
    grep -q "^ExecStart=$prefix/$bindir/energy_plugin_check " "$prefix/lib/systemd/system/energy-plugin-check.service" ||
        fail "the service does not run $prefix/$bindir/energy_plugin_check: $(grep ExecStart "$prefix/lib/systemd/system/energy-plugin-check.service")"
    while IFS= read -r f; do
        rel=${f#"$prefix"/}
        case $rel in
        "$bindir"/energy_* | "$includedir"/energy_node_test/* | "$libdir"/energy_node_test/* | \
            "$libdir"/cmake/energy_node_test/* | "$libdir"/pkgconfig/energy_node_test.pc | \
            share/doc/energy-node-test/* | share/doc/energy_node_test/* | share/man/man[17]/energy_*.[17]"$ms" | \
            share/lintian/overrides/energy-node-test | \
            lib/systemd/system/energy-plugin-check.* | lib/systemd/system/energy-node-exporter.service) ;;
        *) fail "installed outside the project's own directories: $f" ;;
        esac
    done <"$list"
}

# check_dummy_run <driver> <plugin dir>: the installed driver loads the installed dummy plugin and
# reports its fixed 100 W (at least: a late wake-up only adds energy).
check_dummy_run() {
    local got power
    got=$(first_report_lines 2 "$1" "$2" energy_dummy.so)
    [ "$(sed -n 1p <<<"$got")" = "Energy units 1000000 Energy size 24" ] ||
        fail "energy_dummy.so from $2: unexpected report:"$'\n'"$got"$'\n'"$(cat "$work/energy_dummy.so.err")"
    power=$(sed -n -E '2s/^Total energy [0-9]+ mj\. Avg Power ([0-9]+\.[0-9]{2}) W$/\1/p' <<<"$got")
    if [ -z "$power" ] || ! awk -v p="$power" 'BEGIN { exit !(p >= 99.99) }'; then
        fail "energy_dummy.so from $2: expected an interval of about 100 W, got:"$'\n'"$got"
    fi
    echo "energy_dummy.so: ok ($power W)"
}

# check_outside_plugin <outside source> <driver> <expected plugin dir>: builds the outside plugin against the
# installed SDK, which the caller's environment lets CMake and pkg-config find. energy_outside.so
# comes from the CMake package and is installed by the project's own rule into the plugin directory
# the package names; energy_outside_pc.so comes from pkg-config and goes into the one the .pc file
# names. Both are staged under $work/stage (DESTDIR), so the installed tree gains no file. Then the
# installed driver runs each from there.
check_outside_plugin() {
    local src=$1 driver=$2 want_dir=$3 stage=$work/stage dir plugin got
    local want=$'Energy units 1000 Energy size 8\nTotal energy 12345 mj. Avg Power 2.47 W'
    local own=$work/own_prefix
    cmake -S "$src" -B "$work/outside" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$work/outside" >/dev/null
    # Installed with a prefix of its own, into an empty DESTDIR: every file must land under that
    # prefix, in the plugin directory's place relative to it.
    DESTDIR=$stage cmake --install "$work/outside" --prefix "$own" >/dev/null
    local outside
    outside=$(cd "$stage" && find . -type f -o -type l)
    [ "$outside" = "./${own#/}/$libdir/energy_node_test/plugins/energy/energy_outside.so" ] ||
        fail "cmake --install --prefix $own wrote elsewhere than its plugin directory: $outside"
    mkdir -p "$stage$want_dir/energy"
    mv "$stage$own/$libdir/energy_node_test/plugins/energy/energy_outside.so" "$stage$want_dir/energy/"
    [ "$(realpath -m "$(pkg-config --variable=checker energy_node_test)")" = "$(realpath -m "$(dirname "$driver")/energy_plugin_check")" ] ||
        fail "pkg-config names the checker $(pkg-config --variable=checker energy_node_test)"

    dir=$(realpath -m "$(pkg-config --variable=plugindir energy_node_test)")
    [ "$dir" = "$want_dir" ] || fail "pkg-config names the plugin directory $dir, expected $want_dir"
    # shellcheck disable=SC2046
    "${CC:-cc}" -std=c11 -Wall -Werror $(pkg-config --cflags energy_node_test) "$src/outside.c" \
        $(pkg-config --libs energy_node_test) -o "$stage$dir/energy/energy_outside_pc.so"

    for plugin in energy_outside.so energy_outside_pc.so; do
        got=$(first_report_lines 2 "$driver" "$stage$want_dir" "$plugin")
        [ "$got" = "$want" ] ||
            fail "$plugin: expected"$'\n'"$want"$'\n'"got"$'\n'"$got"$'\n'"$(cat "$work/$plugin.err")"
        echo "$plugin: ok"
    done
}
