#!/usr/bin/env bash
# The soak: the optimised daemon with 2,000 devices behind 200 simulated
# gateways, faults injected every few seconds, RSS, descriptors and threads
# sampled every 10 s, judged for unbounded growth at the end.
#   tests/soak/soak.sh [seconds]      (default 1200)
# Builds what it needs in build/release; the report (lines beginning with
# "SOAK") goes to standard output and to report.txt in the run's folder
# (SOAK_OUT, default /tmp/soak-<date>). Exit status 0 on PASS.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-1200}"
bash scripts/build.sh release modbus_rtutcp gateway-sim soak-driver
out="${SOAK_OUT:-/tmp/soak-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out"
build/release/tests/soak-driver --seconds "$seconds" --out "$out" | tee "$out/report.txt"
