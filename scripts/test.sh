#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (ASan + UBSan) and runs every test.
#   scripts/test.sh            all tests
#   scripts/test.sh -L unit    only the tests that need no services (any ctest arguments)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh test
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The code written against Asio 1.22.1's internals has fallbacks for other
# versions: they are built and their tests run here, so that they stay sound.
bash scripts/build.sh portable base_test modbus_test
build/portable/base/base_test --gtest_brief=1
build/portable/modbus/modbus_test --gtest_brief=1
cd build/test
ctest --output-on-failure --timeout 300 "$@"
