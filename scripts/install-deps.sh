#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, where they are missing.
set -euo pipefail
packages=(g++ cmake ninja-build pkgconf libgtest-dev libgmock-dev libbenchmark-dev libelf-dev valgrind clang-tidy cppcheck clang make dpkg-dev file nlohmann-json3-dev)
# The BMC plugin's library, and the simulator and tools its tests talk to.
packages+=(libfreeipmi-dev freeipmi-tools openipmi libopenipmi-dev)
# ROCm SMI's header for the AMD GPU plugin, and its library for the clean-failure test.
packages+=(librocm-smi-dev librocm-smi64-1)
# groff renders the man pages in their test.
packages+=(groff-base)
# lintian judges the Debian package in its test.
packages+=(lintian)
# The Slurm the cluster check's tests start, with its authentication daemon.
packages+=(slurm-wlm munge)
# The exporter's HTTP server, and the Prometheus and node_exporter its tests start.
packages+=(libmicrohttpd-dev prometheus prometheus-node-exporter)
# The exporter's --web-config: YAML, TLS and bcrypt libraries, and openssl for the test certificates.
packages+=(libyaml-dev libgnutls28-dev libcrypt-dev openssl)
# libcurl: the job report's HTTP client and the Redfish plugin's HTTPS client; curl and jq for the
# job report's end-to-end test; the Redfish client and the Python its tests run.
packages+=(libcurl4-openssl-dev curl jq redfishtool python3)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
