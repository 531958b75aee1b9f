#!/usr/bin/env bash
# energy_cluster_check: checks one energy plugin on many nodes through Slurm and prints one report.
# It asks Slurm for the nodes' states first and runs only on the nodes that can answer now (srun
# with a node list naming a down node waits until the job is revoked), then runs
# energy_plugin_check --json once per node through srun and merges the lines with
# energy_cluster_report, the silent nodes reported with Slurm's own reason.
set -uo pipefail

# Started with SIGINT ignored (a script's background job), this shell could not trap Ctrl-C, which
# srun obeys all the same: the run starts again with SIGINT at its default, so that it sees one.
if [[ -z ${ENERGY_CLUSTER_CHECK_SIGINT:-} ]] && [[ -r /proc/$$/status ]]; then
    ignored=$(awk '/^SigIgn:/ { print $2 }' "/proc/$$/status")
    if [[ $ignored =~ ^[0-9a-f]+$ ]] && ((16#$ignored & 2)) && env --default-signal=INT true 2>/dev/null; then
        exec env --default-signal=INT ENERGY_CLUSTER_CHECK_SIGINT=default "$BASH" "$0" "$@"
    fi
fi
unset ENERGY_CLUSTER_CHECK_SIGINT

prog=energy_cluster_check
version="@PROJECT_VERSION@"
here=$(dirname "$(readlink -f "$0")")

# The plugin directory of this installation, for the examples: the one beside this command when
# it is installed, the configured one otherwise.
example_plugin_dir() {
    local beside
    beside=$(dirname "$here")/@ENT_PLUGIN_BASE_INSTALL_DIR@
    if [ -d "$beside" ]; then echo "$beside"; else echo "@ENT_INSTALLED_PLUGIN_DIR@"; fi
}

usage() {
    cat <<'EOF'
Usage: energy_cluster_check [OPTION]... PLUGIN.so [-- CHECK_OPTION...]
   or: energy_cluster_check [OPTION]... PLUGIN_DIR PLUGIN_FILE [-- CHECK_OPTION...]
Check an energy plugin on many nodes through Slurm and print one report.

Runs energy_plugin_check --json once on each node (one srun task per node, a time bound per
node) and merges the results with energy_cluster_report. Slurm is asked for the nodes' states
first: a node that is down, drained or not responding is not run on, and is reported missing
with Slurm's reason; a node running other jobs (allocated or mixed: any of its CPUs taken) is
reported busy and not run on; a node completing a job is waited for (within --wait). The plugin
is PLUGIN.so (a path) or PLUGIN_DIR/energy/PLUGIN_FILE, as energy_plugin_check takes them; it
must be at that path on every node. Options after -- go to energy_plugin_check as they are; the
environment goes along too (ENERGY_DCMI_HOST=%n-bmc reaches each node as it is, for the plugin
to put the node's name in).

Nodes (inside an allocation, the allocation's nodes; else one of these is needed):
  -w, --nodelist=LIST     these nodes, in Slurm's host-list syntax (n[001-128])
  -p, --partition=NAME    the nodes of this partition
  -N, --nodes=N           N nodes of the selection (of the default partition if no other),
                          the ones that can answer first
      --reservation=NAME  run inside this reservation (srun --reservation): its nodes, in
                          maintenance or not, can be run on, and the nodes outside it are
                          reported missing; alone, the nodes are the reservation's

Run:
  -s, --seconds=N         sampling time of each check, in seconds (default 10)
  -t, --timeout=S         bound of each node's check, in seconds (default: seconds + 60)
      --wait=S            how long srun may wait for the allocation, and how long nodes
                          completing a job are waited for (default 60)
      --srun-arg=ARG      one more option for srun, as it is (--account=ops, --qos=admin);
                          may be given more than once; --srun-arg=--reservation=NAME is
                          taken as --reservation NAME
      --allow-state=LIST  nodes in these Slurm states (comma separated, a state or the start
                          of its name: drain,down) are listed with Slurm's reason but do not
                          fail the run; "allocated" lets busy nodes pass unchecked; "mixed"
                          checks the nodes that run jobs on some of their CPUs, beside those
                          jobs (on a CPU they leave free; the figures include the jobs')
      --compare=PLUGIN    a second source for energy_plugin_check --compare (a path, made
                          absolute, or PLUGIN_DIR:PLUGIN_FILE); may be given more than once
      --checker=PATH      energy_plugin_check to run on the nodes (default: the one beside
                          this command)

Output:
  -j, --json              the merged report as one JSON object
      --csv               one CSV row per node
  -h, --help              print this help and exit
  -V, --version           print the version and exit

One Ctrl-C stops the run: srun ends the job step at once (--quit-on-interrupt), the report
shows what came, and the exit status is 1.

Busy nodes: this command checks idle nodes only. To check every node whatever its jobs, let
each node check itself (slurm.conf's HealthCheckProgram, or the shipped timer) with
energy_plugin_check --output DIR/%n.json, and read DIR with energy_cluster_report --max-age;
or run this command inside a maintenance reservation (--reservation NAME).

Exit status:
  0  every node passed (warnings allowed), or is in an allowed state
  1  a node failed, read an outlying power or ratio, is missing or busy; the run was
     interrupted; or Slurm could not run the check
  2  usage error

EOF
    local dir
    dir=$(example_plugin_dir)
    cat <<EOF
Examples:
  energy_cluster_check --partition batch $dir energy_powercap.so
  salloc -N 16 energy_cluster_check --seconds 5 $dir energy_powercap.so
  energy_cluster_check -w 'n[001-064]' $dir energy_powercap.so -- --max-watts 2000
  energy_cluster_check --reservation maint --allow-state drain,down $dir energy_dcmi.so
EOF
}

fail() { # <what> <why>: a failed run
    echo "$prog: $1: $2" >&2
    exit 1
}

usage_error() { # <what> <why>
    echo "$prog: $1: $2" >&2
    echo "Try '$prog --help' for more information." >&2
    exit 2
}

whole_number() { # <option> <value> <least>
    if ! [[ $2 =~ ^[0-9]{1,9}$ ]] || ((10#$2 < $3)); then
        usage_error "$1" "\"$2\" is not a whole number of at least $3"
    fi
}

nodes='' nodelist='' partition='' reservation='' seconds=10 timeout='' wait_s=60 output=() checker=''
operands=() check_options=() srun_args=() allow_states=() compare_args=()
while (($#)); do
    arg=$1
    shift
    value=''
    case $arg in
    --*=*)
        value=${arg#*=}
        arg=${arg%%=*}
        ;;
    -[Nwpst]?*)
        value=${arg:2}
        arg=${arg:0:2}
        ;;
    esac
    case $arg in
    -N | --nodes | -w | --nodelist | -p | --partition | -s | --seconds | -t | --timeout | --wait | --checker | \
        --srun-arg | --allow-state | --compare | --reservation)
        if [[ -z $value ]]; then
            (($#)) || usage_error "$arg" "needs a value"
            value=$1
            shift
        fi
        ;;
    esac
    case $arg in
    -N | --nodes) whole_number "$arg" "$value" 1 && nodes=$((10#$value)) ;;
    -w | --nodelist) nodelist=$value ;;
    -p | --partition) partition=$value ;;
    -s | --seconds) whole_number "$arg" "$value" 1 && seconds=$((10#$value)) ;;
    -t | --timeout) whole_number "$arg" "$value" 1 && timeout=$((10#$value)) ;;
    --wait) whole_number "$arg" "$value" 0 && wait_s=$((10#$value)) ;;
    --checker) checker=$value ;;
    --reservation) reservation=$value ;;
    --srun-arg)
        # The reservation decides which nodes can run, so it is known by name, not only passed on.
        if [[ $value == --reservation=?* ]]; then
            reservation=${value#*=}
        else
            srun_args+=("$value")
        fi
        ;;
    --allow-state)
        IFS=, read -r -a states_given <<<"$value"
        for s in "${states_given[@]}"; do
            [[ $s =~ ^[a-z_]+$ ]] || usage_error "$arg" "\"$s\" is no Slurm state name (drain, down, allocated, ...)"
            allow_states+=("$s")
        done
        ;;
    --compare)
        # A path is made absolute for the nodes; DIR:FILE names the plugin as the checker reads it.
        [[ $value == /* || ( $value == *:* && ! -e $value ) ]] || value=$PWD/$value
        compare_args+=(--compare "$value")
        ;;
    -j | --json) output=(--json) ;;
    --csv) output=(--csv) ;;
    -h | --help)
        usage
        exit 0
        ;;
    -V | --version)
        echo "$prog (energy_node_test) $version"
        exit 0
        ;;
    --)
        check_options=("$@")
        break
        ;;
    -?*) usage_error "$arg" "unknown option" ;;
    *) operands+=("$arg") ;;
    esac
done

((${#operands[@]} == 1 || ${#operands[@]} == 2)) ||
    usage_error "arguments" "expected PLUGIN.so or PLUGIN_DIR PLUGIN_FILE, got ${#operands[@]} arguments"
# The tasks may start elsewhere than here: relative paths are made absolute, not resolved, since
# the plugin need only exist on the nodes.
[[ ${operands[0]} == /* ]] || operands[0]=$PWD/${operands[0]}
[[ -n $timeout ]] || timeout=$((seconds + 60))
# A bound below the sampling time would end every check before its result.
((timeout >= seconds)) ||
    usage_error "--timeout" "$timeout s is below --seconds $seconds: no check could finish within it"

in_allocation=0
[[ -n ${SLURM_JOB_ID:-} && -n ${SLURM_JOB_NODELIST:-} ]] && in_allocation=1
if ((in_allocation)) && [[ -n $partition ]]; then
    usage_error "--partition" "inside an allocation (job $SLURM_JOB_ID) the nodes are the allocation's"
fi
if ((in_allocation)) && [[ -n $reservation ]]; then
    usage_error "--reservation" "inside an allocation (job $SLURM_JOB_ID) the nodes are the allocation's"
fi
if ((!in_allocation)) && [[ -z $nodelist && -z $partition && -z $nodes && -z $reservation ]]; then
    usage_error "nodes" "give --nodelist, --partition, --nodes or --reservation, or run inside an allocation"
fi

for tool in srun sinfo scontrol; do
    command -v "$tool" >/dev/null ||
        fail "$tool" "not found: this command runs the check through Slurm's client commands; without Slurm, run energy_plugin_check --json on each node with pdsh or clush and pipe the lines into energy_cluster_report"
done
[[ -n $checker ]] || checker=$here/energy_plugin_check
[[ -x $checker ]] ||
    fail "$checker" "no energy_plugin_check there: give --checker PATH, or build it beside this command (cmake --build <build> --target ent_shipped, as scripts/run.sh does) or install the energy-node-test package"
report=$here/energy_cluster_report
[[ -x $report ]] ||
    fail "$report" "not found: it belongs beside this command; build it (cmake --build <build> --target ent_shipped, as scripts/run.sh does) or install the energy-node-test package"

interrupted=0
work=$(mktemp -d "${TMPDIR:-/tmp}/energy_cluster_check.XXXXXX") || fail "mktemp" "no temporary folder"
trap 'rm -rf "$work"' EXIT

# Node names expanded by Slurm's own parser.
hostnames() { # <list>
    scontrol show hostnames "$1" 2>"$work/scontrol.err"
}

# Names folded into one host list by Slurm, a slice at a time: one argument of a command may not
# exceed 128 KiB, which the names of a large cluster would.
compress_names() { # <name...>
    local list='' part
    while (($#)); do
        part=$(IFS=,; scontrol show hostlist "${*:1:2000}") || return 1
        list+=${list:+,}$part
        shift $(($# < 2000 ? $# : 2000))
    done
    echo "$list"
}

# The nodes in question, in order, and why any of them is out of reach whatever its state.
declare -a expected=()
declare -A outside=()
if [[ -n $nodelist ]]; then
    mapfile -t expected < <(hostnames "$nodelist")
    # Slurm's parser lets some bad lists through as names with brackets in them.
    if ((${#expected[@]} == 0)) || [[ ${expected[*]} == *[][]* ]]; then
        usage_error "--nodelist" "\"$nodelist\" is no node list: $(tr '\n' ' ' <"$work/scontrol.err")"
    fi
fi
if ((in_allocation)); then
    mapfile -t allocated < <(hostnames "$SLURM_JOB_NODELIST")
    if ((${#expected[@]})); then
        declare -A in_job=()
        for n in "${allocated[@]}"; do in_job[$n]=1; done
        for n in "${expected[@]}"; do
            [[ -n ${in_job[$n]:-} ]] || outside[$n]="not in this allocation (job $SLURM_JOB_ID)"
        done
    else
        expected=("${allocated[@]}")
    fi
fi

# The reservations that hold nodes, for the reason of a node in one; with --reservation, its nodes
# are the ones that can run (and, given no other selection, the ones in question).
declare -A reserved_by=() in_reservation=()
scontrol --oneliner show reservation >"$work/reservations" 2>"$work/scontrol.err" ||
    [[ -z $reservation ]] || grep -q 'No reservations' "$work/scontrol.err" ||
    fail "scontrol" "cannot ask Slurm for its reservations: $(tr '\n' ' ' <"$work/scontrol.err")"
reservation_found=0
while read -r -a words; do
    name='' nodes_of='' active='' start=''
    for word in "${words[@]}"; do
        case $word in
        ReservationName=*) name=${word#*=} ;;
        Nodes=*) nodes_of=${word#*=} ;;
        State=*) active=${word#*=} ;;
        StartTime=*) start=${word#*=} ;;
        esac
    done
    [[ -n $name ]] || continue
    declare -a members=()
    [[ -z $nodes_of || $nodes_of == '(null)' ]] || mapfile -t members < <(hostnames "$nodes_of")
    if [[ $name == "$reservation" ]]; then
        reservation_found=1
        [[ $active == ACTIVE ]] ||
            fail "--reservation" "reservation $reservation is not active now (it starts at $start)"
        ((${#members[@]})) || fail "--reservation" "reservation $reservation holds no node"
        for n in "${members[@]}"; do in_reservation[$n]=1; done
        reservation_nodes=("${members[@]}")
    elif [[ $active == ACTIVE ]]; then
        for n in "${members[@]}"; do reserved_by[$n]=${reserved_by[$n]:-$name}; done
    fi
done <"$work/reservations"
if [[ -n $reservation ]]; then
    ((reservation_found)) || fail "--reservation" "Slurm has no reservation $reservation"
    ((${#expected[@]})) || [[ -n $partition ]] || expected=("${reservation_nodes[@]}")
fi

# Slurm's view of each node: state, CPUs (allocated/idle/other/total) and reason, one line per
# node and partition.
sinfo_args=(--noheader --Node --format='%N|%T|%C|%E')
[[ -n $partition ]] && sinfo_args+=(--partition="$partition")
if ((${#expected[@]})); then
    # sinfo asks for one node alone by a call that leaves its jobs out (a mixed node reads
    # allocated, none of its CPUs taken): one node is named twice, to be asked for as many are.
    sinfo_nodes=$(compress_names "${expected[@]}")
    ((${#expected[@]} > 1)) || sinfo_nodes+=,$sinfo_nodes
    sinfo_args+=(--nodes="$sinfo_nodes")
elif [[ -z $partition ]]; then
    # --nodes alone: the default partition, as srun would choose.
    default=$(sinfo --noheader --format='%P' 2>"$work/sinfo.err" | sed -n 's/\*$//p' | head -n 1)
    [[ -n $default ]] || fail "sinfo" "no default partition to take nodes from: $(tr '\n' ' ' <"$work/sinfo.err")"
    partition=$default
    sinfo_args+=(--partition="$partition")
fi
declare -A state=() taken=() reason=()
declare -a listed=()
read_states() {
    sinfo "${sinfo_args[@]}" >"$work/states" 2>"$work/sinfo.err" ||
        fail "sinfo" "cannot ask Slurm for the nodes' states: $(tr '\n' ' ' <"$work/sinfo.err")"
    state=() taken=() reason=() listed=()
    local n s c r
    while IFS='|' read -r n s c r; do
        [[ -n $n && -z ${state[$n]:-} ]] || continue
        state[$n]=$s
        taken[$n]=${c%%/*}
        reason[$n]=$r
        listed+=("$n")
    done <"$work/states"
}
read_states
((${#expected[@]})) || expected=("${listed[@]}")
if [[ -n $reservation ]]; then
    for n in "${expected[@]}"; do
        [[ -n ${in_reservation[$n]:-} || -n ${outside[$n]:-} ]] || outside[$n]="not in reservation $reservation"
    done
fi

# A node completing a job is about to be idle: wait for it, within --wait, rather than call it
# busy. Inside an allocation such nodes can run the step already.
completing_nodes() {
    local n
    for n in "${expected[@]}"; do
        [[ ${state[$n]:-} == completing* ]] && echo "$n"
    done
}
if ((!in_allocation)); then
    waited=0
    mapfile -t completing < <(completing_nodes)
    if ((${#completing[@]})); then
        echo "$prog: waiting up to $wait_s s for the nodes completing a job: $(compress_names "${completing[@]}")" >&2
    fi
    while ((${#completing[@]} && waited < wait_s)); do
        sleep 1
        waited=$((waited + 1))
        read_states
        mapfile -t completing < <(completing_nodes)
    done
fi
((${#expected[@]})) || fail "nodes" "Slurm lists no node${partition:+ in partition $partition}"

# Whether a node runs other jobs: a busy state, or any of its CPUs taken (draining, say).
is_busy() { # <node>
    local s=${state[$1]%%[*~#!%\$@^+-]*}
    [[ $s == allocated || $s == completing || $s == mixed ]] ||
        { [[ ${taken[$1]:-} =~ ^[0-9]+$ ]] && ((taken[$1] > 0)); }
}

# Whether a node can run a task now, by its state; the flags after the name (not responding,
# powered down or powering, reboot, maintenance) all say it cannot, but for the maintenance mark
# of the reservation the run is in. A node busy with other jobs is left to them, unless the run
# was told to check mixed nodes beside their jobs; a node held by another reservation is not ours.
can_answer() { # <node>
    local n=$1 s=${state[$1]} ours=${in_reservation[$1]:-}
    [[ -n $ours ]] && s=${s//\$/}
    [[ $s == *[*~#!%\$@^-]* ]] && return 1
    s=${s%+}
    if ((in_allocation)); then
        [[ $s == idle || $s == mixed || $s == allocated || $s == completing ]]
        return
    fi
    [[ -n ${reserved_by[$n]:-} && -z $ours ]] && return 1
    if is_busy "$n"; then
        [[ $s == mixed ]] && state_allowed "$s"
        return
    fi
    case $s in
    idle) return 0 ;;
    maint | reserved) [[ -n $ours ]] ;;
    *) return 1 ;;
    esac
}

why_not() { # <node>: Slurm's reason, with the state it is in
    local n=$1 s=${state[$1]} r=${reason[$1]} held=${reserved_by[$1]:-}
    if [[ -n $r && $r != none ]]; then
        echo "$r (state $s)"
    elif [[ $s == *'*'* ]]; then
        echo "not responding (state $s)"
    elif is_busy "$n"; then
        echo "busy with other jobs (state $s)"
    elif [[ -n $held ]]; then
        echo "in reservation $held (state $s): --reservation $held checks it there"
    else
        echo "cannot run a job now (state $s)"
    fi
}

# Whether the run was told to accept a node in this state: a name given, or the start of it
# ("drain" for drained and draining), with Slurm's flag marks left out.
state_allowed() { # <state>
    local s=${1%%[*~#!%\$@^+-]*} a
    for a in "${allow_states[@]}"; do
        [[ $s == "$a"* ]] && return 0
    done
    return 1
}

declare -a answering=() silent=()
declare -A why=() flags=()
for n in "${expected[@]}"; do
    if [[ -n ${outside[$n]:-} ]]; then
        why[$n]=${outside[$n]}
    elif [[ -z ${state[$n]:-} ]]; then
        why[$n]="not known to Slurm${partition:+ in partition $partition}"
    elif can_answer "$n"; then
        answering+=("$n")
        continue
    else
        why[$n]=$(why_not "$n")
        f=''
        is_busy "$n" && f=busy
        state_allowed "${state[$n]}" && f=${f:+$f,}allowed
        flags[$n]=$f
    fi
    silent+=("$n")
done
if [[ -n $nodes ]]; then
    # N nodes: those that can answer first, then silent ones to make up the count.
    chosen=("${answering[@]:0:nodes}")
    left=$((nodes - ${#chosen[@]}))
    ((left > 0)) && chosen+=("${silent[@]:0:left}")
    ((${#chosen[@]} < nodes)) &&
        echo "$prog: only ${#chosen[@]} nodes to choose from, not $nodes" >&2
    answering=("${answering[@]:0:nodes}")
    expected=("${chosen[@]}")
fi

# srun forwards a task's output in messages of at most 1 KiB and interleaves those of different
# tasks, so a result line (a few KiB) could come back cut and mixed with another node's. On each
# node the lines are cut into pieces that fit one message, "+" before a piece that the next one
# continues and "=" before the last; srun's --label names the task of each, and unframe joins
# each task's pieces again. The arguments come in as "$@", never as text to be parsed.
read -r -d '' node_script <<'EOF'
{
    "$@"
    status=$?
    case $status in
    0 | 1) ;;
    124) echo "${SLURMD_NODENAME:-?}: energy_plugin_check: no result within the bound" >&2 ;;
    *) echo "${SLURMD_NODENAME:-?}: energy_plugin_check ended with exit status $status" >&2 ;;
    esac
} | LC_ALL=C awk '{ while (length($0) > 900) { print "+" substr($0, 1, 900); $0 = substr($0, 901) } print "=" $0 }'
EOF

# The result lines again from srun's labelled pieces; a line that is no piece passes as it is,
# and a line cut short (its task ended mid-line) passes as far as it came, for the report to name.
unframe() {
    LC_ALL=C awk '
        match($0, /^ *[0-9]+: [+=]/) {
            task = substr($0, 1, RLENGTH - 1)
            piece = substr($0, RLENGTH + 1)
            if (substr($0, RLENGTH, 1) == "+") {
                part[task] = part[task] piece
            } else {
                print part[task] piece
                delete part[task]
            }
            next
        }
        { print }
        END { for (task in part) print part[task] }'
}

expect=$(compress_names "${expected[@]}") || fail "scontrol" "cannot write the node list"

# srun's own word on why it ended: its first error, else its first line, else any line no task
# wrote (a task's lines carry its label).
srun_said() {
    local f=$work/srun.err line
    line=$(grep -m 1 -E '^[^ :]*srun: error: ' "$f") || line=$(grep -m 1 -E '^[^ :]*srun: ' "$f") ||
        line=$(grep -m 1 -v -E '^ *[0-9]+: ' "$f")
    echo "${line//$'\t'/ }"
}

: >"$work/results"
: >"$work/srun.err"
no_result="sent no result"
if ((${#answering[@]} == 0)); then
    echo "$prog: none of the ${#expected[@]} nodes can run the check now" >&2
else
    run_list=$(compress_names "${answering[@]}")
    count=${#answering[@]}
    srun_cmd=(srun --nodelist="$run_list" --nodes="$count" --ntasks="$count" --ntasks-per-node=1 --label
        --job-name="$prog" --kill-on-bad-exit=0 --quit-on-interrupt --time="$(((timeout + 30 + 59) / 60))")
    if ((in_allocation)); then
        srun_cmd+=(--overlap)
    else
        srun_cmd+=(--immediate="$wait_s")
        [[ -n $partition ]] && srun_cmd+=(--partition="$partition")
        [[ -n $reservation ]] && srun_cmd+=(--reservation="$reservation")
    fi
    # The site's options last, so that they win over ours where they overlap.
    srun_cmd+=("${srun_args[@]}")
    task=(sh -c "$node_script" "$prog" timeout --kill-after=5 "$timeout" "$checker" --json --seconds "$seconds"
        "${compare_args[@]}" "${check_options[@]}" "${operands[@]}")
    echo "$prog: checking $count of ${#expected[@]} nodes ($run_list), up to $timeout s each" >&2
    # srun's messages pass on as they come and are kept, for the reason when no result came.
    mkfifo "$work/srun.fifo" || fail "mkfifo" "no pipe for srun's messages in $work"
    (
        trap '' INT
        exec tee "$work/srun.err" <"$work/srun.fifo" >&2
    ) &
    tee_pid=$!
    # A Ctrl-C at a terminal reaches srun too, which ends the step at once; one sent to this
    # command alone is told to srun. Here it only marks the run, so that the report of what came
    # is still printed.
    srun_pid=''
    trap 'interrupted=1; [[ -z $srun_pid ]] || kill -INT "$srun_pid" 2>/dev/null' INT
    started=$SECONDS
    "${srun_cmd[@]}" "${task[@]}" >"$work/framed" 2>"$work/srun.fifo" &
    srun_pid=$!
    # A trapped signal ends the wait early: srun is waited for again until it is gone.
    while :; do
        wait "$srun_pid"
        srun_status=$?
        kill -0 "$srun_pid" 2>/dev/null || break
    done
    elapsed=$((SECONDS - started))
    trap - INT
    wait "$tee_pid"
    said=$(srun_said)
    unframe <"$work/framed" >"$work/results"
    # Why a node that ran sent nothing: the bound could run out only if srun lasted that long.
    if ((interrupted)); then
        echo "$prog: interrupted: the report holds the results that came before" >&2
        no_result="sent no result before the run was interrupted"
    elif ((elapsed >= timeout)); then
        no_result="sent no result within the bound of $timeout s (see the messages above)"
    elif ((srun_status != 0)); then
        no_result="sent no result: srun ended after $elapsed s with exit status $srun_status${said:+ ($said)}"
    else
        no_result="sent no result: its check ended within $elapsed s without one (see the messages above)"
    fi
    if ((srun_status != 0 && !interrupted)) && ! grep -q . "$work/results"; then
        if ((in_allocation)); then
            cause="the job step could not start in allocation $SLURM_JOB_ID${said:+: $said}"
        elif grep -q 'queued and waiting for resources' "$work/srun.err"; then
            # Only an allocation waited for can have run out of time.
            cause="no allocation could be had within $wait_s s, or the tasks could not start; srun's messages above say which"
        else
            cause=${said:-srun said nothing}
        fi
        echo "$prog: srun: no node sent a result (exit status $srun_status): $cause" >&2
    fi
fi

# The report learns each node's reason; a node that ran but sent nothing has the run's.
: >"$work/reasons"
for n in "${expected[@]}"; do
    # Slurm's reason is one field: a tab in it would be read as the flags' separator.
    r=${why[$n]:-$no_result}
    printf '%s\t%s%s\n' "$n" "${r//$'\t'/ }" "${flags[$n]:+$'\t'${flags[$n]}}" >>"$work/reasons"
done

"$report" "${output[@]}" --expect "$expect" --reasons "$work/reasons" <"$work/results"
report_status=$?
((interrupted)) && exit 1
exit "$report_status"
