#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [test|release|tsan|bench|fuzz|portable] [ninja targets...]
#   test    (default) ASan + UBSan with tests      -> build/test
#   release optimised daemon and tools              -> build/release
#   tsan    ThreadSanitizer with tests              -> build/tsan
#   bench   optimised, with benchmarks              -> build/bench
#   fuzz    clang-16 libFuzzer targets              -> build/fuzz
#   portable as test, without the Asio 1.22.1 fast paths -> build/portable
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-test}"
shift || true
args=(-G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
case "$kind" in
  test)    args+=(-DCMAKE_BUILD_TYPE=Debug -DMRT_SANITIZE=ON -DMRT_TESTS=ON) ;;
  release) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMRT_TESTS=OFF) ;;
  tsan)    args+=(-DCMAKE_BUILD_TYPE=Debug -DMRT_TSAN=ON -DMRT_TESTS=ON) ;;
  bench)   args+=(-DCMAKE_BUILD_TYPE=Release -DMRT_TESTS=OFF -DMRT_BENCH=ON) ;;
  portable) args+=(-DCMAKE_BUILD_TYPE=Debug -DMRT_SANITIZE=ON -DMRT_TESTS=ON -DMRT_ASIO_PORTABLE=ON) ;;
  fuzz)    args+=(-DCMAKE_BUILD_TYPE=Debug -DMRT_TESTS=OFF -DMRT_FUZZ=ON
                  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
dir="build/$kind"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" "${args[@]}"
fi
# Two cores: one job per core keeps the machine responsive and memory in bounds.
cmake --build "$dir" -j "${MRT_JOBS:-2}" ${1:+--target "$@"}
