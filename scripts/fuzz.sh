#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60] [target names...]
# Seeds come from fuzz/seeds/<target>/ when present; new inputs are kept in
# build/fuzz/corpus/<target>/, crashes in build/fuzz/crashes/, the whole output
# of each run in build/fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
shift || true
bash scripts/install-deps.sh >/dev/null
targets=("$@")
# Only the targets asked for are built (all of them when none is named).
bash scripts/build.sh fuzz "${targets[@]}"
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find build/fuzz -maxdepth 2 -type f -executable -name '*_fuzz' -printf '%f\n' | sort)
fi
mkdir -p build/fuzz/crashes build/fuzz/logs
# Undefined behaviour ends the run like a crash, so that its input is kept.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
status=0
for t in "${targets[@]}"; do
  bin=$(find build/fuzz -maxdepth 2 -type f -executable -name "$t" | head -1)
  [ -n "$bin" ] || { echo "no fuzz target $t" >&2; status=1; continue; }
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
  echo "== $t for ${secs}s"
  # An input that runs for more than 25 s is reported as a hang.
  if ! "$bin" -max_total_time="$secs" -timeout=25 -print_final_stats=1 -artifact_prefix="build/fuzz/crashes/$t-" \
        "$corpus" "${seeds[@]}" 2>&1 | tee "build/fuzz/logs/$t.log" |
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE|==[0-9]+==ERROR|SUMMARY|fuzz invariant|.*runtime error)'; then
    :
  fi
  if ls build/fuzz/crashes/"$t"-* >/dev/null 2>&1; then
    echo "$t: crash inputs in build/fuzz/crashes/"; status=1
  fi
done
exit $status
