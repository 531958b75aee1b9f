# A Slurm cluster of several nodes on this machine, for tests: munged with its own key and socket,
# slurmctld, and one slurmd per node (-N <node>, each on its own port), all on loopback, in a
# temporary folder, on ports found free at run time. Every daemon is stopped by its PID.
# Sourced by a test; needs FREE_PORTS (the free_ports helper). Functions:
#   cluster_skip_unless_possible     exit 77 (skipped) with the reason when this machine cannot
#   cluster_start NODE...            start the cluster; SLURM_CONF is exported; nodes idle on return
#                                    (tried again on fresh ports if a daemon could not start)
#   cluster_stop                     stop every daemon still running, remove the folder (trap it)
#   node_stop NODE                   stop one node's slurmd
#   wait_until SECONDS COMMAND...    run COMMAND until it succeeds, at most SECONDS
#   slurm_guard_remove               remove the client commands' guard (trap it too)
# CLUSTER_EXTRA_CONF, when set, holds more slurm.conf lines (a health check, an epilog).
# CLUSTER_TWO_CPU_NODES, when set, names the nodes (space separated) that have two CPUs, so that a
# job can hold part of one.
#
# Slurm's client commands, run without SLURM_CONF and without a local slurm.conf, look the
# controller up in DNS. On sourcing, srun, sinfo, scontrol, salloc, sbatch, squeue and scancel are
# put first on the PATH as guards that refuse to run unless SLURM_CONF names the test cluster's
# file, for the test's own calls and for every program the test runs alike.
# shellcheck shell=bash

cluster_dir='' munged_pid='' slurmctld_pid=''
declare -A slurmd_pid=()

slurm_guard_dir=$(mktemp -d "${TMPDIR:-/tmp}/ent_slurm_guard.XXXXXX") || exit 1
for slurm_tool in srun sinfo scontrol salloc sbatch squeue scancel; do
    slurm_real=$(command -v "$slurm_tool") || continue
    # The guard refuses, with status 97, anything but the cluster that cluster_start made.
    cat >"$slurm_guard_dir/$slurm_tool" <<EOF_GUARD
#!/bin/sh
if [ -z "\${SLURM_CONF:-}" ] || [ "\$SLURM_CONF" != "\${ENT_TEST_SLURM_CONF:-}" ] || [ ! -f "\$SLURM_CONF" ]; then
    echo "$slurm_tool: refused by the test harness: SLURM_CONF does not name the test cluster's slurm.conf" >&2
    exit 97
fi
exec "$slurm_real" "\$@"
EOF_GUARD
    chmod 0755 "$slurm_guard_dir/$slurm_tool"
done
unset slurm_tool slurm_real
PATH=$slurm_guard_dir:$PATH
export PATH

slurm_guard_remove() {
    [ -n "$slurm_guard_dir" ] && rm -rf "$slurm_guard_dir"
    slurm_guard_dir=''
}

cluster_skip_unless_possible() {
    local tool
    for tool in munged munge unmunge slurmctld slurmd srun salloc sinfo scontrol; do
        if ! command -v "$tool" >/dev/null; then
            echo "skipped: $tool is not installed (scripts/install-deps.sh installs slurm-wlm and munge)"
            exit 77
        fi
    done
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: slurmd must run as root to start tasks"
        exit 77
    fi
}

wait_until() { # <seconds> <command...>: polls, asking, never a fixed sleep for the whole bound
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

cluster_log_tail() {
    local f
    for f in "$cluster_dir"/log/*.log; do
        [ -e "$f" ] || continue
        echo "--- $f"
        tail -n 20 "$f"
    done
}

munge_answers() {
    munge -n -S "$cluster_dir/munge/socket" 2>/dev/null | unmunge -S "$cluster_dir/munge/socket" >/dev/null 2>&1
}

controller_answers() {
    scontrol ping 2>/dev/null | grep -q 'is UP'
}

nodes_idle() { # <node...>
    local n
    for n in "$@"; do
        sinfo --noheader --nodes="$n" --format=%T 2>/dev/null | grep -qx idle || return 1
    done
}

# Stops waiting when the daemon ended: a port taken since it was found free, say.
controller_ready() {
    controller_answers || pid_ended "$slurmctld_pid"
}

nodes_ready() { # <node...>
    local n
    nodes_idle "$@" && return 0
    for n in "$@"; do
        pid_ended "${slurmd_pid[$n]}" && return 0
    done
    return 1
}

cluster_start() { # <node...>: a few tries, each on ports found free anew
    local attempt
    for attempt in 1 2 3; do
        cluster_try_start "$@" && return 0
        echo "the cluster did not start (try $attempt):"
        cluster_log_tail
        cluster_stop
    done
    return 1
}

cluster_try_start() { # <node...>
    cluster_dir=$(mktemp -d "${TMPDIR:-/tmp}/ent_slurm.XXXXXX") || return 1
    # munged wants every folder above its socket searchable by all, and its key private.
    chmod 0755 "$cluster_dir"
    mkdir -p "$cluster_dir"/{munge,state,spool,log,run}
    local n
    for n in "$@"; do mkdir -p "$cluster_dir/spool/$n"; done
    head -c 1024 /dev/urandom >"$cluster_dir/munge.key"
    chmod 0400 "$cluster_dir/munge.key"

    local ports
    mapfile -t ports < <("$FREE_PORTS" $(($# + 1))) || return 1
    local user
    user=$(id -un)
    {
        echo "ClusterName=ent$$"
        echo "SlurmctldHost=localhost(127.0.0.1)"
        echo "SlurmctldPort=${ports[0]}"
        echo "SlurmUser=$user"
        echo "SlurmdUser=$user"
        echo "AuthType=auth/munge"
        echo "CredType=cred/munge"
        # The munge socket is not the default one.
        echo "AuthInfo=socket=$cluster_dir/munge/socket"
        echo "StateSaveLocation=$cluster_dir/state"
        echo "SlurmdSpoolDir=$cluster_dir/spool/%n"
        echo "SlurmctldPidFile=$cluster_dir/run/slurmctld.pid"
        echo "SlurmdPidFile=$cluster_dir/run/slurmd.%n.pid"
        echo "SlurmctldLogFile=$cluster_dir/log/slurmctld.log"
        echo "SlurmdLogFile=$cluster_dir/log/slurmd.%n.log"
        echo "ProctrackType=proctrack/linuxproc"
        echo "TaskPlugin=task/none"
        echo "JobAcctGatherType=jobacct_gather/none"
        echo "AccountingStorageType=accounting_storage/none"
        echo "MpiDefault=none"
        echo "SelectType=select/cons_tres"
        echo "SelectTypeParameters=CR_Core"
        # Every node claims one CPU whatever the machine has, so that none is drained for it.
        echo "SlurmdParameters=config_overrides"
        echo "ReturnToService=2"
        # A stopped slurmd is seen as not responding within seconds, not minutes.
        echo "SlurmdTimeout=5"
        echo "MessageTimeout=5"
        local i=1 n cpus
        for n in "$@"; do
            cpus=1
            [[ " ${CLUSTER_TWO_CPU_NODES:-} " == *" $n "* ]] && cpus=2
            echo "NodeName=$n NodeHostname=localhost NodeAddr=127.0.0.1 Port=${ports[i]} CPUs=$cpus"
            i=$((i + 1))
        done
        echo "PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
        echo "PartitionName=closed Nodes=ALL MaxTime=INFINITE State=DOWN"
        [ -z "${CLUSTER_EXTRA_CONF:-}" ] || echo "$CLUSTER_EXTRA_CONF"
    } >"$cluster_dir/slurm.conf"
    export SLURM_CONF=$cluster_dir/slurm.conf
    export ENT_TEST_SLURM_CONF=$SLURM_CONF

    munged -F -S "$cluster_dir/munge/socket" --key-file="$cluster_dir/munge.key" \
        --pid-file="$cluster_dir/run/munged.pid" --seed-file="$cluster_dir/munge/seed" \
        --log-file="$cluster_dir/log/munged.log" >>"$cluster_dir/log/munged.log" 2>&1 &
    munged_pid=$!
    wait_until 30 munge_answers || { echo "munged did not answer"; return 1; }

    slurmctld -D -i -f "$SLURM_CONF" >>"$cluster_dir/log/slurmctld.out.log" 2>&1 &
    slurmctld_pid=$!
    if ! wait_until 60 controller_ready || ! controller_answers; then
        echo "slurmctld did not answer"
        return 1
    fi

    for n in "$@"; do
        slurmd -D -N "$n" -f "$SLURM_CONF" >>"$cluster_dir/log/slurmd.$n.out.log" 2>&1 &
        slurmd_pid[$n]=$!
    done
    if ! wait_until 60 nodes_ready "$@" || ! nodes_idle "$@"; then
        echo "the nodes did not come up"
        sinfo -N
        return 1
    fi
}

pid_ended() { # <pid>: gone, or a zombie waiting to be reaped
    local stat
    stat=$(ps -o stat= -p "$1" 2>/dev/null)
    [[ -z $stat || $stat == Z* ]]
}

stop_pid() { # <pid>: TERM, then KILL if it outlives a bound; reaped either way
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    wait_until 30 pid_ended "$pid" || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

node_stop() { # <node>
    stop_pid "${slurmd_pid[$1]:-}"
    unset "slurmd_pid[$1]"
}

no_jobs_left() {
    [ -z "$(squeue --noheader --format=%i 2>/dev/null)" ]
}

cluster_stop() {
    local n
    # A job still running (a test that ended early) is cancelled while slurmd can still end its
    # slurmstepd, which would otherwise outlive the cluster.
    if [ -n "$slurmctld_pid" ] && [ -n "${ENT_TEST_SLURM_CONF:-}" ] && ! pid_ended "$slurmctld_pid"; then
        SLURM_CONF=$ENT_TEST_SLURM_CONF scancel --quiet --full --user="$(id -un)" 2>/dev/null
        SLURM_CONF=$ENT_TEST_SLURM_CONF wait_until 30 no_jobs_left
    fi
    for n in "${!slurmd_pid[@]}"; do
        node_stop "$n"
    done
    stop_pid "$slurmctld_pid"
    slurmctld_pid=''
    stop_pid "$munged_pid"
    munged_pid=''
    [ -n "$cluster_dir" ] && rm -rf "$cluster_dir"
    cluster_dir=''
    unset ENT_TEST_SLURM_CONF
}
