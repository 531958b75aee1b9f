#!/usr/bin/env bash
# Builds the benchmarks (default preset) and runs each against its baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target bench_forwarding bench_monitor bench_powercap bench_wholenode bench_cluster_report bench_gpu_nvml bench_gpu_rocm
b=build/default/bench
agg=(--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
"$b/bench_forwarding" "${agg[@]}"
"$b/bench_powercap" "${agg[@]}"
"$b/bench_wholenode" "${agg[@]}"
"$b/bench_gpu_nvml" "${agg[@]}"
"$b/bench_gpu_rocm" "${agg[@]}"
"$b/bench_monitor"
"$b/bench_cluster_report"
