#!/usr/bin/env bash
# Builds the ThreadSanitizer configuration and runs the concurrency tests:
# the job timer, the connection pool and handler, the driver, the publish
# queue and the trace writer.
#   scripts/tsan.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
bash scripts/build.sh tsan timer_test services_modbus_test logger_test gateway_sim_test driver_test modbus_test
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1"
cd build/tsan
ctest --output-on-failure -R '^(Timer|DriverTest|HandlerTest|PymodbusPeer|Simulator|SimulatorTest|Logger|Concurrency|AppTest|TraceLines)' "$@"
