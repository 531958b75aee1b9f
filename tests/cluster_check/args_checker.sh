#!/bin/sh
# Stands in for energy_plugin_check on the nodes where a test needs to see what reaches the
# checker: one result line whose "args" check carries the arguments it was given, one per
# "[...]", and the environment that matters (the job's name, ENERGY_DCMI_HOST).
node=${SLURMD_NODENAME:-?}
args=''
for a in "$@"; do args="${args}[$a]"; done
detail="$args job=${SLURM_JOB_NAME:-} host=${ENERGY_DCMI_HOST:-}"
# The texts here hold no quote or backslash: the tests choose them so.
printf '{"node":"%s","verdict":"pass","checks":[{"name":"args","verdict":"warn","detail":"%s"}],"avg_power_w":100}\n' \
    "$node" "$detail"
