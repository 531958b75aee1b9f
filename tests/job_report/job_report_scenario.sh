#!/usr/bin/env bash
# energy_job_report end to end, in one scenario to keep the suite short: the local Slurm cluster of
# the cluster check's tests, an energy_node_exporter per node on energy_dummy.so at a set power
# with --label node=nX, and a real Prometheus scraping them every second and serving its API over
# TLS with basic authentication, all on loopback in a temporary folder and stopped by PID. The jobs
# run at the same time:
#   A  20 s on n1 (100 W) and n2 (150 W): 5000 J within 3 %, the true figure inside its error bar
#   B  20 s on one CPU of n3, while C (10 s) holds its other CPU: both flagged shared
#   D  20 s on n5, whose exporter is stopped for 5 s in the middle: flagged gap, a wider error bar
#   E  10 s on n4, which no exporter serves: flagged no_data, no energy rather than 0 J
# Needs JOB_REPORT, EXPORTER, DUMMY_PLUGIN, FREE_PORTS and BCRYPT_HASH.
set -uo pipefail
here=$(dirname "$0")
# shellcheck source=../cluster_check/slurm_harness.sh
. "$here/../cluster_check/slurm_harness.sh"

unset SLURM_JOB_ID SLURM_JOB_NODELIST
scratch=$(mktemp -d "${TMPDIR:-/tmp}/job_report_test.XXXXXX")
failures=0
prometheus_pid=''
declare -A exporter_pid=() exporter_port=()
declare -A watts=([n1]=100 [n2]=150 [n3]=100 [n5]=100)

finish() {
    local status=$? n
    ((failures == 0 && status == 0)) || [ -z "$cluster_dir" ] || cluster_log_tail
    stop_pid "$prometheus_pid"
    for n in "${!exporter_pid[@]}"; do stop_pid "${exporter_pid[$n]}"; done
    cluster_stop
    slurm_guard_remove
    rm -rf "$scratch"
}
trap finish EXIT

fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

for tool in prometheus jq curl openssl; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
        exit 77
    fi
done
cluster_skip_unless_possible

# A CA, Prometheus's certificate for 127.0.0.1, and its one user.
ssl() { openssl "$@" >>"$scratch/openssl.log" 2>&1 || { echo "openssl $1 failed"; cat "$scratch/openssl.log"; exit 1; }; }
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
ssl req -x509 "${ec[@]}" -keyout "$scratch/ca.key" -out "$scratch/ca.crt" -subj "/CN=test CA" -days 2
ssl req "${ec[@]}" -keyout "$scratch/server.key" -out "$scratch/server.csr" -subj /CN=server
echo "subjectAltName=IP:127.0.0.1" >"$scratch/server.ext"
ssl x509 -req -in "$scratch/server.csr" -CA "$scratch/ca.crt" -CAkey "$scratch/ca.key" -CAcreateserial \
    -out "$scratch/server.crt" -days 2 -extfile "$scratch/server.ext"
password='s3cret "report"'
printf '%s\n' "$password" >"$scratch/password"
chmod 0600 "$scratch/password"
hash=$("$BCRYPT_HASH" "$password") || { echo "no bcrypt hash"; exit 1; }
{
    echo "tls_server_config:"
    echo "  cert_file: $scratch/server.crt"
    echo "  key_file: $scratch/server.key"
    echo "basic_auth_users:"
    echo "  reporter: $hash"
} >"$scratch/web.yml"

export CLUSTER_TWO_CPU_NODES=n3
cluster_start n1 n2 n3 n4 n5 || { echo "the cluster did not start"; exit 1; }

mapfile -t ports < <("$FREE_PORTS" 5) || exit 1
prometheus_port=${ports[4]}
exporter_port=([n1]=${ports[0]} [n2]=${ports[1]} [n3]=${ports[2]} [n5]=${ports[3]})

start_exporter() { # <node>
    ENERGY_DUMMY_WATTS=${watts[$1]} "$EXPORTER" --listen "127.0.0.1:${exporter_port[$1]}" --label node=$1 \
        "$DUMMY_PLUGIN" >>"$scratch/exporter.$1.log" 2>&1 &
    exporter_pid[$1]=$!
}
exporter_answers() { # <node>
    curl -sf "http://127.0.0.1:${exporter_port[$1]}/metrics" 2>/dev/null | grep -q "node=\"$1\""
}
for n in n1 n2 n3 n5; do start_exporter $n; done
for n in n1 n2 n3 n5; do
    wait_until 30 exporter_answers $n || { echo "the exporter of $n did not answer"; cat "$scratch/exporter.$n.log"; exit 1; }
done

{
    echo "global:"
    echo "  scrape_interval: 1s"
    echo "scrape_configs:"
    echo "  - job_name: energy"
    echo "    static_configs:"
    echo "      - targets: ['127.0.0.1:${exporter_port[n1]}', '127.0.0.1:${exporter_port[n2]}', '127.0.0.1:${exporter_port[n3]}', '127.0.0.1:${exporter_port[n5]}']"
} >"$scratch/prometheus.yml"
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/data" \
    --web.listen-address="127.0.0.1:$prometheus_port" --web.config.file="$scratch/web.yml" --log.level=warn >>"$scratch/prometheus.log" 2>&1 &
prometheus_pid=$!
prom=https://127.0.0.1:$prometheus_port
targets_up() {
    [ "$(curl -sf --cacert "$scratch/ca.crt" -u "reporter:$password" "$prom/api/v1/targets" 2>/dev/null | jq '[.data.activeTargets[] | select(.health == "up")] | length')" = 4 ]
}
wait_until 60 targets_up || { echo "Prometheus did not scrape the four exporters"; cat "$scratch/prometheus.log"; exit 1; }

submit() { # <sbatch arguments...>: the job's id
    sbatch --parsable --output=/dev/null "$@"
}
job_a=$(submit --nodelist=n1,n2 --nodes=2 --wrap "sleep 20") || exit 1
job_b=$(submit --nodelist=n3 --ntasks=1 --wrap "sleep 20") || exit 1
job_c=$(submit --nodelist=n3 --ntasks=1 --wrap "sleep 10") || exit 1
job_d=$(submit --nodelist=n5 --nodes=1 --wrap "sleep 20") || exit 1
job_e=$(submit --nodelist=n4 --nodes=1 --wrap "sleep 10") || exit 1

job_state() { # <job>
    scontrol show job --oneliner "$1" 2>/dev/null | grep -o 'JobState=[A-Z]*' | cut -d= -f2
}
running() { [ "$(job_state "$1")" = RUNNING ]; }
wait_until 60 running "$job_d" || { echo "job D did not start"; scontrol show job --oneliner; exit 1; }
# The exporter of n5 stopped for 5 s in the middle of job D.
sleep 7
stop_pid "${exporter_pid[n5]}"
sleep 5
start_exporter n5
wait_until 30 exporter_answers n5 || fail "the exporter of n5 did not come back"

wait_until 90 no_jobs_left || { echo "the jobs did not end"; squeue; exit 1; }
# A scrape of every exporter after the last end, for the samples at the edges; a loaded machine
# may scrape late.
ended=$(date +%s)
scraped_since_end() {
    local oldest
    oldest=$(curl -sf --cacert "$scratch/ca.crt" -u "reporter:$password" \
        --data-urlencode 'query=min(timestamp(energy_node_energy_joules_total))' "$prom/api/v1/query" |
        jq -r '.data.result[0].value[1] // 0')
    awk -v t="$oldest" -v e="$ended" 'BEGIN { exit !(t > e + 1) }'
}
wait_until 60 scraped_since_end || fail "Prometheus did not scrape every exporter after the jobs ended"

run_report() { # <args...>: sets out, err, status
    out=$("$JOB_REPORT" --prometheus "$prom" --ca-file "$scratch/ca.crt" --user reporter \
        --password-file "$scratch/password" "$@" 2>"$scratch/err")
    status=$?
    err=$(<"$scratch/err")
}

run_report --json "$job_a" "$job_b" "$job_c" "$job_d" "$job_e"
echo "$out"
[ -z "$err" ] || echo "stderr: $err"
[ "$status" = 1 ] || fail "flagged jobs: exit status 1 expected, got $status"
[ "$(jq -s length <<<"$out")" = 5 ] || fail "one line a job expected"
report=$out

of() { # <job> <jq filter>
    jq -r --arg job "$1" "select(.job == \$job) | $2" <<<"$report"
}
has_flag() { # <job> <flag>
    [ "$(of "$1" "[.flags[] | select(. == \"$2\")] | length")" = 1 ]
}

# A: the set powers times Slurm's span, within 3 %, inside the error bar.
truth_a=$(of "$job_a" '250 * .duration_s')
of "$job_a" "(.energy_j - $truth_a | fabs) <= 0.03 * $truth_a" | grep -qx true ||
    fail "job A: $(of "$job_a" .energy_j) J, not within 3 % of $truth_a J"
of "$job_a" "(.energy_j - $truth_a | fabs) <= .error_j" | grep -qx true ||
    fail "job A: $(of "$job_a" .energy_j) ± $(of "$job_a" .error_j) J does not hold $truth_a J"
of "$job_a" '.duration_s >= 19 and .duration_s <= 40' | grep -qx true || fail "job A: span $(of "$job_a" .duration_s) s"
for f in shared gap no_data; do has_flag "$job_a" $f && fail "job A flagged $f"; done
[ "$(of "$job_a" '.duration_s as $d | .per_node | map(.node + "=" + (.energy_j / $d | round | tostring)) | join(" ")')" = "n1=100 n2=150" ] ||
    fail "job A: the nodes' powers are not 100 W and 150 W: $(of "$job_a" .per_node)"

# B and C share n3.
has_flag "$job_b" shared || fail "job B not flagged shared"
has_flag "$job_c" shared || fail "job C not flagged shared"
[ "$(of "$job_b" '.shared_with | join(",")')" = "$job_c" ] || fail "job B: shared with $(of "$job_b" .shared_with), not $job_c"

# D: a gap, a wider error bar than n1's in A, and still the truth inside it.
has_flag "$job_d" gap || fail "job D not flagged gap"
truth_d=$(of "$job_d" '100 * .duration_s')
of "$job_d" "(.energy_j - $truth_d | fabs) <= .error_j" | grep -qx true ||
    fail "job D: $(of "$job_d" .energy_j) ± $(of "$job_d" .error_j) J does not hold $truth_d J"
error_n1=$(of "$job_a" '.per_node[] | select(.node == "n1") | .error_j')
of "$job_d" ".error_j > $error_n1 + 300 and .gap_error_j >= 300" | grep -qx true ||
    fail "job D: error bar $(of "$job_d" .error_j) J is not wider than n1's $error_n1 J by the gap"

# E: no series for n4.
has_flag "$job_e" no_data || fail "job E not flagged no_data"
[ "$(of "$job_e" .energy_j)" = null ] || fail "job E: $(of "$job_e" .energy_j) J reported, not none"
[ "$(of "$job_e" '.per_node[0].why_none')" != null ] || fail "job E: no reason for n4"

# A alone, the dummy's synthetic figures allowed: exit 0; the table and CSV say the same.
run_report --allow modelled "$job_a"
[ "$status" = 0 ] || fail "job A with --allow modelled: exit status $status: $err"
[[ $out == *"$job_a"*"n[1-2]"*"±"* ]] || fail "job A's table row: $out"
run_report --csv --allow modelled "$job_a" "$job_e"
[ "$(awk -F, -v j="$job_e" '$1 == j { print $6 "|" $9 }' <<<"$out")" = "|no_data" ] ||
    fail "job E's CSV row: $out"

# A span of nodes by time, without Slurm, gives job A's figure.
energy_a=$(of "$job_a" '.energy_j | round')
start_a=$(of "$job_a" .start) end_a=$(of "$job_a" .end)
run_report --json --allow modelled --nodes 'n[1-2]' --start "${start_a%.*}" --end "${end_a%.*}"
[ "$status" = 0 ] || fail "the span of job A: exit status $status: $err"
[ "$(jq -r '.energy_j | round' <<<"$out")" = "$energy_a" ] || fail "the span of job A is not job A's $energy_a J: $out"

# A job Slurm does not know; a plugin name PromQL must quote; Prometheus's own words for its error.
run_report 999999
[ "$status" = 1 ] && [[ $err == *"999999"* ]] || fail "unknown job: status $status, stderr $err"
run_report --json --plugin 'x"\' --nodes n1 --start "${start_a%.*}" --end "${end_a%.*}"
[ "$status" = 1 ] && [ -z "$err" ] && [ "$(jq -r '.flags | join(",")' <<<"$out")" = no_data ] ||
    fail "a plugin that serves nothing, named with a quote: status $status, stderr $err, $out"
run_report --plugin $'\xff' --nodes n1 --start "${start_a%.*}" --end "${end_a%.*}"
[ "$status" = 1 ] && [[ $err == *"Prometheus: "* ]] || fail "Prometheus's own error text expected: status $status, stderr $err"

# An answer larger than --max-bytes is not read on.
run_report --max-bytes 1024 "$job_a"
[ "$status" = 1 ] && [[ $err == *"larger than --max-bytes 1024"* ]] || fail "--max-bytes 1024: status $status, stderr $err"

# Without the CA, or with another password, nothing is reported.
out=$("$JOB_REPORT" --prometheus "$prom" --user reporter --password-file "$scratch/password" "$job_a" 2>&1)
[ $? = 1 ] && [[ $out == *"certificate"* ]] || fail "an unknown CA is refused: $out"
printf 'wrong\n' >"$scratch/wrong"
chmod 0600 "$scratch/wrong"
out=$("$JOB_REPORT" --prometheus "$prom" --ca-file "$scratch/ca.crt" --user reporter --password-file "$scratch/wrong" \
    "$job_a" 2>&1)
[ $? = 1 ] && [[ $out == *"HTTP status 401: the login was refused"* ]] || fail "a wrong password: $out"
chmod 0640 "$scratch/wrong"
out=$("$JOB_REPORT" --prometheus "$prom" --user reporter --password-file "$scratch/wrong" "$job_a" 2>&1)
[ $? = 2 ] && [[ $out == *"group or others may read"* ]] || fail "a password file others may read: $out"

((failures == 0)) || exit 1
echo "all passed"
