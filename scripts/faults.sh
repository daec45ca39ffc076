#!/usr/bin/env bash
# The whole fault-injection suite, long cases included: builds the test build
# (build/test: the daemon and faults_test under ASan + UBSan), runs every case
# with MRT_FAULTS_FULL=1 and prints each case's figures at the end.
#   scripts/faults.sh [gtest filter]
# MRT_FAULTS_KEEP=1 keeps every case's files (daemon, broker and subscriber
# logs) under /tmp; a failed case keeps them anyway.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh test faults_test
log="$(mktemp /tmp/faults-XXXXXX.log)"
status=0
MRT_FAULTS_FULL=1 build/test/tests/faults_test --gtest_filter="${1:-*}" >"$log" 2>&1 || status=$?
grep -aE '^\[ *(OK|FAILED|SKIPPED) *\]|Failure$|^kept ' "$log" || true
echo
echo "Figures (full output: $log):"
grep -a '^FIGURES ' "$log" | sed 's/^FIGURES //' || true
exit "$status"
