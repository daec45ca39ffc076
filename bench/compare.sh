#!/bin/bash
# Compares the CPU per device-poll of two builds of the daemon, run side by
# side in the same workload so that both see the same neighbours: on this kind
# of VM one build measured alone swings by a third from run to run, while two
# copies of one build side by side agree within 2% over four rounds.
# Each round starts the two in the other order.
#
#   bench/compare.sh DAEMON_A DAEMON_B [ROUNDS] [W1|W2|W3] [DURATION_S]
set -euo pipefail
a=$(realpath "$1"); b=$(realpath "$2")
rounds=${3:-4}; workload=${4:-W1}; duration=${5:-30}
here=$(cd "$(dirname "$0")/.." && pwd)
load=${DAEMON_LOAD:-$here/build/bench/bench/daemon_load}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpu() { grep -o 'CPU per device-poll: [0-9.]*' "$1" | awk '{print $4}'; }

results=()
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then first=$a; second=$b; else first=$b; second=$a; fi
  "$load" "$workload" --duration "$duration" --daemon "$first" > "$out/first" 2>&1 &
  p1=$!
  "$load" "$workload" --duration "$duration" --daemon "$second" > "$out/second" 2>&1 &
  p2=$!
  ok=1
  wait $p1 || ok=0
  wait $p2 || ok=0
  ((ok)) || { echo "compare: a run failed" >&2; cat "$out/first" "$out/second" >&2; exit 1; }
  if ((r % 2)); then ca=$(cpu "$out/first"); cb=$(cpu "$out/second"); else ca=$(cpu "$out/second"); cb=$(cpu "$out/first"); fi
  echo "round $r: A $ca us, B $cb us per device-poll"
  results+=("$ca $cb")
done
printf '%s\n' "${results[@]}" |
  awk '{a += $1; b += $2; n++} END {printf "mean: A %.1f us, B %.1f us per device-poll; B/A %.3f\n", a / n, b / n, b / a}'
