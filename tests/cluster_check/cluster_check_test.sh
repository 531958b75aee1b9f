#!/usr/bin/env bash
# energy_cluster_check end to end, on a Slurm cluster started on this machine. Every node is this
# host: the test plugin (node_meter.so) behaves as its Slurm node is told to by NODE_METER_PLAN.
# Usage: cluster_check_test.sh SCENARIO, with CLUSTER_CHECK, FREE_PORTS and PLUGIN_DIR set.
#   usage          options and arguments refused or answered (no Slurm needed)
#   no_slurm       no Slurm client commands on the PATH
#   mixed          sound, failing, warned, outlying, stopped and drained nodes in one partition
#   sound          every node sound: exit 0; both ways of naming the plugin; checker options
#   allocation     run inside an allocation of salloc
#   no_allocation  a partition that runs nothing, and nodes that all cannot answer
#   busy           a node running a job, a drained one, --allow-state, a node completing a job,
#                  a job holding part of a node, nodes in a maintenance and a plain reservation
#   interrupt      one Ctrl-C while a node's check hangs: the report of what came, exit 1
#   pass_through   --compare, --srun-arg, checker options and the environment reach the nodes
#   health_check   slurmd runs the check as its HealthCheckProgram into a folder; the report
#                  reads the folder, groups identical failures, and --max-age ages a result
#   health_drain   slurmd runs the check with --slurm-drain as its HealthCheckProgram: a failing
#                  node drained with the failed checks, resumed once mended; a node drained by
#                  hand stays drained, failing or passing
set -uo pipefail
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=slurm_harness.sh
. "$here/slurm_harness.sh"

scenario=${1:?scenario}
# The test may itself run inside an allocation; only the allocation scenario makes its own.
unset SLURM_JOB_ID SLURM_JOB_NODELIST
meter=$PLUGIN_DIR/energy/node_meter.so
scratch=$(mktemp -d "${TMPDIR:-/tmp}/cluster_check_test.XXXXXX")
failures=0

finish() {
    local status=$?
    ((failures == 0 && status == 0)) || [ -z "$cluster_dir" ] || cluster_log_tail
    cluster_stop
    slurm_guard_remove
    rm -rf "$scratch"
}
trap finish EXIT

check() { # <what> <want> <got>
    if [ "$2" != "$3" ]; then
        echo "FAIL $1: expected [$2], got [$3]"
        failures=$((failures + 1))
    fi
}

check_has() { # <what> <text> <needle>
    if [[ $2 != *"$3"* ]]; then
        echo "FAIL $1: [$3] not in:"
        echo "$2"
        failures=$((failures + 1))
    fi
}

check_lacks() { # <what> <text> <needle>
    if [[ $2 == *"$3"* ]]; then
        echo "FAIL $1: [$3] in:"
        echo "$2"
        failures=$((failures + 1))
    fi
}

# Runs energy_cluster_check; sets out, err and status.
run_check() {
    out=$("$CLUSTER_CHECK" "$@" 2>"$scratch/err")
    status=$?
    err=$(<"$scratch/err")
}

# A field of a node's CSV row in $out, by column name (the texts of these rows hold no comma).
field() { # <node> <column>
    awk -F, -v node="$1" -v col="$2" 'NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next }
        $1 == node { print $(at[col]) }' <<<"$out"
}

nodes_of() { # the node column of $out, CSV, one line
    awk -F, 'NR > 1 { printf "%s%s", sep, $1; sep = " " }' <<<"$out"
}

verdicts_are() { # <node>=<verdict>...
    local item
    for item in "$@"; do
        check "verdict of ${item%%=*}" "${item#*=}" "$(field "${item%%=*}" verdict)"
    done
}

node_flagged() { # <node>: Slurm no longer takes it for sound
    local s
    s=$(sinfo --noheader --nodes="$1" --format=%T)
    [[ $s == *'*'* || $s == down* ]]
}

# $scratch/health_check as the cluster's HealthCheckProgram, run every 5 s on nodes in any state.
run_as_health_check() {
    chmod 0755 "$scratch/health_check"
    export CLUSTER_EXTRA_CONF="HealthCheckProgram=$scratch/health_check
HealthCheckInterval=5
HealthCheckNodeState=ANY"
}

case $scenario in
usage)
    cases=(
        "2|arguments: expected PLUGIN.so or PLUGIN_DIR PLUGIN_FILE, got 0 arguments|--partition|debug"
        "2|arguments: expected PLUGIN.so or PLUGIN_DIR PLUGIN_FILE, got 3 arguments|-p|debug|a|b|c"
        "2|--nodes: \"0\" is not a whole number of at least 1|--nodes|0|p.so"
        "2|-N: \"x\" is not a whole number of at least 1|-Nx|p.so"
        "2|--seconds: \"1e3\" is not a whole number of at least 1|--seconds=1e3|-p|debug|p.so"
        "2|-t: \"99999999999\" is not a whole number of at least 1|-t|99999999999|p.so"
        "2|--wait: needs a value|p.so|--wait"
        "2|--bogus: unknown option|--bogus|p.so"
        "2|nodes: give --nodelist, --partition, --nodes or --reservation, or run inside an allocation|p.so"
        "2|--reservation: needs a value|-p|debug|p.so|--reservation"
        "2|--timeout: 3 s is below --seconds 10: no check could finish within it|-t|3|-s|10|-p|debug|p.so"
        "2|--allow-state: \"Drain\" is no Slurm state name (drain, down, allocated, ...)|--allow-state=down,Drain|-p|debug|p.so"
        "2|--srun-arg: needs a value|-p|debug|p.so|--srun-arg"
    )
    # status|first line of stderr after "energy_cluster_check: "|arguments...
    for entry in "${cases[@]}"; do
        IFS='|' read -r -a parts <<<"$entry"
        run_check "${parts[@]:2}"
        check "status of ${parts[*]:2}" "${parts[0]}" "$status"
        check "message of ${parts[*]:2}" "energy_cluster_check: ${parts[1]}" "$(head -n 1 <<<"$err")"
        check "stdout of ${parts[*]:2}" "" "$out"
    done
    SLURM_JOB_ID=7 SLURM_JOB_NODELIST=n1 run_check --partition debug p.so
    check "--partition in an allocation" 2 "$status"
    check_has "--partition in an allocation" "$err" "inside an allocation (job 7) the nodes are the allocation's"
    SLURM_JOB_ID=7 SLURM_JOB_NODELIST=n1 run_check --srun-arg=--reservation=maint p.so
    check "--reservation in an allocation" 2 "$status"
    check_has "--reservation in an allocation" "$err" "energy_cluster_check: --reservation: inside an allocation (job 7)"
    run_check --help
    check "--help status" 0 "$status"
    check_has "--help" "$out" "Usage: energy_cluster_check [OPTION]... PLUGIN.so [-- CHECK_OPTION...]"
    check_has "--help" "$out" "Exit status:"
    run_check -V
    check "--version" 0 "$status"
    check_has "--version" "$out" "energy_cluster_check (energy_node_test) "
    ;;

no_slurm)
    # Every command of the PATH but Slurm's.
    mkdir "$scratch/bin"
    IFS=: read -r -a dirs <<<"$PATH"
    for d in "${dirs[@]}"; do
        for f in "$d"/*; do
            name=${f##*/}
            case $name in srun | sinfo | scontrol | salloc | sbatch) continue ;; esac
            [ -x "$f" ] && [ ! -e "$scratch/bin/$name" ] && ln -s "$f" "$scratch/bin/$name"
        done
    done
    PATH=$scratch/bin run_check --partition debug "$meter"
    check "status without srun" 1 "$status"
    check_has "message without srun" "$err" "energy_cluster_check: srun: not found: this command runs the check through Slurm's client commands"
    check_has "message without srun" "$err" "pdsh or clush"
    ;;

mixed)
    cluster_skip_unless_possible
    cluster_start n1 n2 n3 n4 n5 n6 n7 || exit 1
    scontrol update nodename=n7 state=drain reason="fan replaced"
    node_stop n6
    wait_until 120 node_flagged n6 || { echo "Slurm never saw n6 stop"; exit 1; }
    export NODE_METER_PLAN="n1=100,n2=104,n3=fail,n4=900,n5=warn"

    run_check --csv --partition debug --seconds 1 "$meter"
    check "status" 1 "$status"
    check "rows" "n1 n2 n3 n4 n5 n6 n7" "$(nodes_of)"
    verdicts_are n1=pass n2=pass n3=fail n4=pass n5=warn n6=missing n7=missing
    for n in n1 n2 n3 n5; do check "outlier mark of $n" no "$(field $n outlier)"; done
    check "outlier mark of n4" yes "$(field n4 outlier)"
    check_has "failed checks of n3" "$(field n3 checks)" "init=fail"
    # A plugin that did not init read nothing: its figures are none, the others' measured.
    check "figures of n3" none "$(field n3 figures)"
    check "figures of n1" measured "$(field n1 figures)"
    check_has "warned checks of n5" "$(field n5 checks)" "is_null=warn"
    check_has "reason of n6" "$(field n6 reason)" "ot responding"
    check "reason of n7" "fan replaced (state drained)" "$(field n7 reason)"
    check_has "what ran" "$err" "energy_cluster_check: checking 5 of 7 nodes (n[1-5]), up to 61 s each"
    check "n7 not allowed" no "$(field n7 allowed)"

    run_check --partition debug --seconds 1 "$meter"
    check "status of the table" 1 "$status"
    check_has "summary" "$out" "Nodes: 7 expected: 5 reported (3 passed, 1 warned, 1 failed), 2 missing"
    check_has "figures" "$out" "Figures: 4 measured, 0 modelled, 0 synthetic, 1 none ("
    check_has "outliers" "$out" "from the median): n4 ("
    check_has "missing n7" "$out" "  n7: fan replaced (state drained)"
    check_has "detail of n3" "$out" "n3: init (fail): "
    check_has "detail of n3" "$out" "no meter answers on n3"

    # Three nodes of the partition: the ones that can answer come first.
    run_check --csv --partition debug --nodes 3 --seconds 1 "$meter"
    check "rows of --nodes 3" "n1 n2 n3" "$(nodes_of)"
    check "status of --nodes 3" 1 "$status"
    ;;

sound)
    cluster_skip_unless_possible
    cluster_start n1 n2 n3 || exit 1
    export NODE_METER_PLAN="n1=100,n2=101,n3=99"

    run_check --nodelist 'n[1-3]' --seconds 1 "$meter"
    check "status" 0 "$status"
    check_has "summary" "$out" "Nodes: 3 expected: 3 reported (3 passed, 0 warned, 0 failed), 0 missing"
    check_has "outliers" "$out" "Outliers: none"

    # The plugin as <dir> <file>, relative to where the command runs.
    pushd "$PLUGIN_DIR/.." >/dev/null || exit 1
    run_check --csv -w n2 -s 1 "$(basename "$PLUGIN_DIR")" node_meter.so
    popd >/dev/null || exit 1
    check "status of dir and file" 0 "$status"
    verdicts_are n2=pass

    # Options after -- go to energy_plugin_check: no node draws less than 50 W.
    run_check -w 'n[1-2]' --json -s 1 "$meter" -- --max-watts 50
    check "status with --max-watts 50" 1 "$status"
    check_has "merged JSON" "$out" '"failed":2'

    run_check --csv -w 'n[1-2],n9' -s 1 "$meter"
    check "status with an unknown node" 1 "$status"
    verdicts_are n1=pass n2=pass n9=missing
    check_has "reason of n9" "$(field n9 reason)" "not known to Slurm"

    # The harness's guards: no Slurm client command without the test cluster's SLURM_CONF.
    for conf in '' /etc/slurm/slurm.conf "$SLURM_CONF.other"; do
        SLURM_CONF=$conf sinfo >/dev/null 2>"$scratch/guard.err"
        check "sinfo with SLURM_CONF=[$conf]" 97 "$?"
        check_has "sinfo with SLURM_CONF=[$conf]" "$(<"$scratch/guard.err")" "refused by the test harness"
    done
    (unset SLURM_CONF; run_check -p debug -s 1 "$meter"; check "the command without SLURM_CONF" 1 "$status"
        check_has "the command without SLURM_CONF" "$err" "sinfo: refused by the test harness"
        exit "$failures") || failures=$((failures + 1))

    run_check -w 'n[1-' "$meter"
    check "status of a bad node list" 2 "$status"
    check_has "message of a bad node list" "$err" "energy_cluster_check: --nodelist: \"n[1-\" is no node list"
    ;;

allocation)
    cluster_skip_unless_possible
    cluster_start n1 n2 || exit 1
    export NODE_METER_PLAN="n1=100,n2=102"
    out=$(salloc --nodes=2 --immediate=120 --quiet "$CLUSTER_CHECK" --csv --seconds 1 "$meter" 2>"$scratch/err")
    status=$?
    err=$(<"$scratch/err")
    check "status inside an allocation" 0 "$status"
    verdicts_are n1=pass n2=pass
    [ "$status" = 0 ] || echo "$err"
    ;;

no_allocation)
    cluster_skip_unless_possible
    cluster_start n1 n2 || exit 1
    # Partition "closed" is down: srun cannot have an allocation there.
    run_check --csv --partition closed --wait 2 --seconds 1 "$meter"
    check "status" 1 "$status"
    check_has "message" "$err" "energy_cluster_check: srun: no node sent a result"
    check_has "message" "$err" "no allocation could be had within 2 s"
    verdicts_are n1=missing n2=missing
    # srun gave up on the allocation long before the nodes' bound could run out.
    check_has "reason of n1" "$(field n1 reason)" "sent no result: srun ended after "
    check_has "reason of n1" "$(field n1 reason)" "Unable to allocate resources"

    # srun refuses at once: its own message and exit status, not an allocation waited for, nor
    # a bound that ran out.
    run_check --csv -w 'n[1-2]' --seconds 1 --timeout 590 --srun-arg=--bogus "$meter"
    check "status when srun refuses" 1 "$status"
    check_has "message when srun refuses" "$err" "energy_cluster_check: srun: no node sent a result (exit status "
    check_has "message when srun refuses" "$err" "unrecognized option '--bogus'"
    check_lacks "message when srun refuses" "$err" "no allocation could be had"
    verdicts_are n1=missing n2=missing
    check_has "reason of n2 when srun refuses" "$(field n2 reason)" "sent no result: srun ended after "
    check_has "reason of n2 when srun refuses" "$(field n2 reason)" "unrecognized option '--bogus')"

    scontrol update nodename='n[1-2]' state=drain reason="rack work"
    run_check --csv --partition debug --seconds 1 "$meter"
    check "status with every node drained" 1 "$status"
    check_has "message" "$err" "energy_cluster_check: none of the 2 nodes can run the check now"
    check "reason of n2" "rack work (state drained)" "$(field n2 reason)"
    ;;

busy)
    cluster_skip_unless_possible
    # Every job leaves its nodes completing for 15 s, as a slow epilog does: long enough for the
    # test to see it even on a loaded machine.
    printf '#!/bin/sh\nsleep 15\n' >"$scratch/epilog"
    chmod 0755 "$scratch/epilog"
    export CLUSTER_EXTRA_CONF="Epilog=$scratch/epilog"
    # n4 has two CPUs, for a job that holds one of them; n5 and n6 are reserved.
    export CLUSTER_TWO_CPU_NODES=n4
    cluster_start n1 n2 n3 n4 n5 n6 || exit 1
    export NODE_METER_PLAN="n1=100,n2=101,n3=99,n4=100,n5=102,n6=98"
    scontrol update nodename=n3 state=drain reason="fan replaced"
    job=$(sbatch --parsable --nodelist=n2 --nodes=1 --output=/dev/null --wrap "sleep 600") || exit 1
    sbatch --parsable --nodelist=n4 --ntasks=1 --output=/dev/null --wrap "sleep 600" >/dev/null || exit 1
    scontrol create reservation ReservationName=maint Nodes=n5 StartTime=now Duration=60 Users="$(id -un)" \
        Flags=maint >/dev/null || exit 1
    scontrol create reservation ReservationName=plain Nodes=n6 StartTime=now Duration=60 Users="$(id -un)" \
        >/dev/null || exit 1
    # From the whole list: sinfo asked for one node alone shows a mixed one as allocated.
    node_is() { # <node> <state>
        [[ $(sinfo --noheader --Node --format='%N %T' | awk -v n="$1" '$1 == n { print $2; exit }') == "$2"* ]]
    }
    wait_until 120 node_is n2 allocated || { echo "the job never ran on n2"; exit 1; }
    wait_until 120 node_is n4 mixed || { echo "the job never ran on n4"; exit 1; }
    wait_until 120 node_is n5 maint || { echo "n5 never showed maint"; exit 1; }
    wait_until 120 node_is n6 reserved || { echo "n6 never showed reserved"; exit 1; }

    # Nodes that other jobs or reservations hold: none run on, each with its reason, and a
    # reservation's nodes checked inside it. args|verdicts|reasons (node=text, ";" between)
    cases=(
        "-w n[4-6]|n4=busy n5=missing n6=missing|n4=busy with other jobs (state mixed);n5=in reservation maint (state maint): --reservation maint checks it there;n6=in reservation plain (state reserved): --reservation plain checks it there"
        "--reservation maint|n5=pass|"
        "--srun-arg=--reservation=plain -w n[5-6]|n5=missing n6=pass|n5=not in reservation plain"
        "--allow-state mixed -w n4|n4=pass|"
    )
    for entry in "${cases[@]}"; do
        IFS='|' read -r args verdicts reasons <<<"$entry"
        read -r -a argv <<<"$args"
        run_check --csv --seconds 1 "${argv[@]}" "$meter"
        [[ $verdicts == *busy* || $verdicts == *missing* ]] && want=1 || want=0
        check "status of $args" "$want" "$status"
        check "rows of $args" "$(sed -E 's/=[a-z]+//g' <<<"$verdicts")" "$(nodes_of)"
        read -r -a items <<<"$verdicts"
        verdicts_are "${items[@]}"
        IFS=';' read -r -a items <<<"$reasons"
        for item in "${items[@]}"; do
            check "reason of ${item%%=*} with $args" "${item#*=}" "$(field "${item%%=*}" reason)"
        done
        [ "$status" = "$want" ] || echo "$err"
    done
    run_check --reservation nosuch "$meter"
    check "status of an unknown reservation" 1 "$status"
    check "message of an unknown reservation" "energy_cluster_check: --reservation: Slurm has no reservation nosuch" "$err"

    run_check --csv -w 'n[1-3]' --seconds 1 "$meter"
    check "status with a busy and a drained node" 1 "$status"
    verdicts_are n1=pass n2=busy n3=missing
    check "reason of n2" "busy with other jobs (state allocated)" "$(field n2 reason)"
    check "n2 not allowed" no "$(field n2 allowed)"

    run_check -w 'n[1-3]' --seconds 1 "$meter"
    check_has "summary" "$out" "Nodes: 3 expected: 1 reported (1 passed, 0 warned, 0 failed), 1 busy, 1 missing"
    check_has "busy list" "$out" $'Busy (not checked):\n  n2: busy with other jobs (state allocated)\n'

    # Accepted states fail nothing and are still listed with Slurm's reason.
    run_check --csv -w 'n[1-3]' --seconds 1 --allow-state drain,allocated "$meter"
    check "status with the states allowed" 0 "$status"
    verdicts_are n1=pass n2=busy n3=missing
    check "n2 allowed" yes "$(field n2 allowed)"
    check "n3 allowed" yes "$(field n3 allowed)"
    check "reason of n3" "fan replaced (state drained)" "$(field n3 reason)"

    # A node completing its job is waited for, not called busy. n1 is let finish its own
    # epilog first, so that n2 alone is completing.
    wait_until 120 node_is n1 idle || { echo "n1 never came back to idle"; exit 1; }
    scancel "$job"
    wait_until 120 node_is n2 completing || { echo "n2 never showed completing"; exit 1; }
    run_check --csv -w 'n[1-2]' --seconds 1 --wait 120 "$meter"
    check "status after waiting for the completing node" 0 "$status"
    verdicts_are n1=pass n2=pass
    check_has "the wait said" "$err" "energy_cluster_check: waiting up to 120 s for the nodes completing a job: n2"
    ;;

interrupt)
    cluster_skip_unless_possible
    cluster_start n1 n2 || exit 1
    export NODE_METER_PLAN="n1=100,n2=slow"
    # One Ctrl-C at a terminal (SIGINT to the whole foreground group, once), the same when the
    # command was started with SIGINT ignored, and SIGINT to the command alone, which tells srun.
    # how|what starts the command|whom the signal is sent to
    rounds=(
        "at a terminal||group"
        "started with SIGINT ignored|env --ignore-signal=INT|group"
        "to the command alone||command"
    )
    for round in "${rounds[@]}"; do
        IFS='|' read -r how launcher whom <<<"$round"
        read -r -a launcher <<<"$launcher"
        rm -rf "$scratch/tmp"
        mkdir "$scratch/tmp"
        # Job control: the run gets a process group of its own, as at a terminal, and SIGINT is
        # not ignored in it as it is in a background job without job control.
        set -m
        # The nodes' bound is 590 s: a run that went on after the interrupt would wait that long
        # for n2, far past the 120 s allowed below.
        TMPDIR=$scratch/tmp "${launcher[@]}" "$CLUSTER_CHECK" --csv -w 'n[1-2]' --seconds 1 --timeout 590 \
            "$meter" >"$scratch/out" 2>"$scratch/err" &
        pid=$!
        set +m
        n1_came() { grep -qs '"node":"n1"' "$scratch"/tmp/energy_cluster_check.*/framed; }
        wait_until 180 n1_came || { echo "$how: n1's result never came"; cat "$scratch/err"; exit 1; }
        if [ "$whom" = group ]; then kill -INT -- "-$pid"; else kill -INT "$pid"; fi
        wait_until 120 pid_ended "$pid" || { echo "$how: one SIGINT did not end the run"; kill -KILL -- "-$pid"; }
        wait "$pid"
        status=$?
        out=$(<"$scratch/out")
        err=$(<"$scratch/err")
        check "status after one interrupt $how" 1 "$status"
        verdicts_are n1=pass n2=missing
        check "reason of n2 $how" "sent no result before the run was interrupted" "$(field n2 reason)"
        check_has "message $how" "$err" "energy_cluster_check: interrupted: the report holds the results that came before"
        # The step ended too: nothing of it is left on the nodes.
        wait_until 120 no_jobs_left || check "jobs left after the interrupt $how" "" "$(squeue --noheader)"
    done
    ;;

pass_through)
    cluster_skip_unless_possible
    cluster_start n1 n2 || exit 1
    mkdir -p "$scratch/run"
    cd "$scratch/run" || exit 1
    ENERGY_DCMI_HOST=%n-bmc run_check --csv -w 'n[1-2]' --seconds 2 --checker "$ARGS_CHECKER" \
        --compare other.so --compare /opt/p/energy:energy_hwmon.so --srun-arg=--job-name=site-check \
        "$meter" -- --max-watts 50
    cd - >/dev/null || exit 1
    check "status" 0 "$status"
    want="[--json][--seconds][2][--compare][$scratch/run/other.so][--compare][/opt/p/energy:energy_hwmon.so]"
    want+="[--max-watts][50][$meter] job=site-check host=%n-bmc"
    for n in n1 n2; do
        check "what reached the checker on $n" "args=warn: $want" "$(field $n checks)"
    done
    ;;

health_check)
    cluster_skip_unless_possible
    results=$scratch/results
    mkdir "$results"
    checker=$(dirname "$CLUSTER_CHECK")/energy_plugin_check
    report=$(dirname "$CLUSTER_CHECK")/energy_cluster_report
    # slurmd gives its health check only SLURMD_NODENAME: the program carries the rest. The
    # checker's --output writes the result under a temporary name and renames it, so that a
    # reader never sees half a line.
    cat >"$scratch/health_check" <<EOF_CHECK
#!/bin/sh
NODE_METER_PLAN="n1=100,n2=down,n3=down" "$checker" --seconds 1 --output "$results/%n.json" "$meter" >/dev/null
exit 0
EOF_CHECK
    run_as_health_check
    cluster_start n1 n2 n3 || exit 1
    all_written() { [ -s "$results/n1.json" ] && [ -s "$results/n2.json" ] && [ -s "$results/n3.json" ]; }
    wait_until 180 all_written || { echo "the health check wrote no result"; ls -la "$results"; exit 1; }

    out=$("$report" --expect 'n[1-4]' "$results" 2>"$scratch/err")
    status=$?
    check "status of the folder's report" 1 "$status"
    check_has "n1's row" "$(grep '^n1 ' <<<"$out")" "pass"
    check_has "grouped failures" "$out" $'\n  n[2-3]: init (fail): energy_init returned'
    check_has "grouped failures" "$out" "node_meter: the meter does not answer"
    check_has "summary" "$out" "Nodes: 4 expected: 3 reported (1 passed, 0 warned, 2 failed), 1 missing"
    check_has "n4" "$out" "  n4: sent no result"

    # A node that stopped: its last result ages and, past --max-age, it is missing with its age.
    node_stop n1
    touch -d '3 hours ago' "$results/n1.json"
    out=$("$report" --csv --expect 'n[1-3]' --max-age 2h "$results" 2>"$scratch/err")
    check "status with an old result" 1 "$?"
    check_has "age of n1" "$(field n1 reason)" "last result 3 h "
    verdicts_are n1=missing n2=fail n3=fail
    out=$("$report" --csv --expect 'n[1-3]' --max-age 1d "$results" 2>"$scratch/err")
    verdicts_are n1=pass
    ;;

health_drain)
    cluster_skip_unless_possible
    checker=$(dirname "$CLUSTER_CHECK")/energy_plugin_check
    # slurmd gives its health check no PATH and no SLURM_CONF: the program reads them from a file
    # written once the cluster is up, so that no check drains a node before the cluster starts.
    # Each run notes its node and the plan it ran under.
    cat >"$scratch/health_check" <<EOF_CHECK
#!/bin/sh
[ -f "$scratch/slurm_env" ] || exit 0
. "$scratch/slurm_env"
plan=\$(cat "$scratch/plan")
NODE_METER_PLAN=\$plan "$checker" --seconds 1 --interval 0.5 --slurm-drain "$meter" >/dev/null 2>>"$scratch/drain.log"
echo "\$? \$SLURMD_NODENAME:\$plan" >>"$scratch/runs"
exit 0
EOF_CHECK
    run_as_health_check
    cluster_start n1 n2 || exit 1
    scontrol update NodeName=n2 State=DRAIN Reason="disk replaced"
    echo "n1=fail,n2=fail" >"$scratch/plan"
    echo "PATH='$PATH' SLURM_CONF='$SLURM_CONF' ENT_TEST_SLURM_CONF='$SLURM_CONF'; export PATH SLURM_CONF ENT_TEST_SLURM_CONF" \
        >"$scratch/slurm_env"
    node_is() { [ "$(sinfo --noheader --nodes="$1" --format='%T|%E')" = "$2" ]; }
    ran_under() { grep -qx "[0-9]* $1" "$scratch/runs" 2>/dev/null; }
    wait_until 120 node_is n1 'drained|energy: init' ||
        { echo "FAIL n1 not drained: $(sinfo --noheader --nodes=n1 --format='%T|%E')"; failures=$((failures + 1)); }
    wait_until 120 ran_under 'n2:n1=fail,n2=fail' || { echo "FAIL no check ran on n2"; failures=$((failures + 1)); }
    check "the failing check on n1" "1 n1:n1=fail,n2=fail" "$(grep -m1 ' n1:' "$scratch/runs")"
    check "n2 failing, drained by hand" "drained|disk replaced" "$(sinfo --noheader --nodes=n2 --format='%T|%E')"
    log=$(<"$scratch/drain.log")
    check_has "what was done on n1" "$log" "energy_plugin_check: Slurm node n1 (SLURMD_NODENAME): drained: energy: init"
    check_has "what was left on n2" "$log" \
        "energy_plugin_check: Slurm node n2 (SLURMD_NODENAME): left as it is: IDLE+DRAIN for another reason (\"disk replaced\")"

    # Mended: n1 resumed, n2 passes and stays as its administrator left it.
    : >"$scratch/plan"
    wait_until 120 node_is n1 'idle|none' ||
        { echo "FAIL n1 not resumed: $(sinfo --noheader --nodes=n1 --format='%T|%E')"; failures=$((failures + 1)); }
    wait_until 120 ran_under 'n2:' || { echo "FAIL no passing check ran on n2"; failures=$((failures + 1)); }
    check "n2 passing, drained by hand" "drained|disk replaced" "$(sinfo --noheader --nodes=n2 --format='%T|%E')"
    check_has "n1 resumed" "$(<"$scratch/drain.log")" \
        "energy_plugin_check: Slurm node n1 (SLURMD_NODENAME): resumed (drained before with \"energy: init\")"
    ;;

*)
    echo "unknown scenario $scenario"
    exit 2
    ;;
esac

echo "$scenario: $failures failures"
((failures == 0))
