// Shared by the load benchmarks: the plant they configure and the paced floor
// they compare against.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tests/support/process.h"

namespace benchload {

// A driver configuration of `devices` devices spread over `gateways`
// consecutive simulator ports from `base_port`: each reads 10 Int16BE holding
// registers at 0..9, 5 FloatBE at 100..108 and 5 UInt16BE input registers at
// 0..4 (three block reads) every `interval` seconds, pausing `sleep_ms` first.
// With `absent_unit`, every gateway gets one more device on that unit, which the
// simulator started with --absent-unit never answers.
std::string PlantConfig(int devices, int gateways, uint16_t base_port, double interval, int sleep_ms,
                        int absent_unit = 0);

// CPU seconds of the calling thread for one paced round of the same three
// requests over one blocking socket to the gateway at `port`: the median of
// seven measurements over `rounds` rounds in all.
double PacedFloor(uint16_t port, int rounds, int sleep_ms);

// The same measurement repeated alongside a run under test until `stop` is
// set: the median of batches of `rounds` rounds. CPU time on a shared VM swings
// with its neighbours, so floor and daemon are measured in the same moments.
double PacedFloorAlongside(uint16_t port, int rounds, int sleep_ms, const std::atomic<bool>& stop);

// For the benchmarks that run the polling core in process: frame traces
// (standard output) go to /dev/null, the log keeps warnings and errors on
// standard error. False when standard output could not be redirected.
bool QuietLogs();

// Starts the simulator at `path` with `gateways` gateways on consecutive
// ports from `base_port`, which it picks below the ephemeral range (no
// outgoing connection holds one of ours), every slave id answering; waits
// until each gateway accepts. False when it did not come up.
bool StartSimulator(const std::string& path, int gateways, testsupport::ScopedProcess& simulator,
                    uint16_t& base_port);

}  // namespace benchload
