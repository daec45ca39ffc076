// The bodies of the fuzz targets. Each libFuzzer binary (fuzz/<name>_fuzz.cpp)
// calls one of them, and the replay test feeds every kept seed and crash input
// to the same function. Each takes arbitrary bytes, returns 0, and aborts only
// on a broken invariant (sanitizers report the rest).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Configuration documents: parse, merge every device, plan its reads.
int ConfigInput(const uint8_t* data, size_t size);
// Block decoding of random answers and tag tables; write encoding.
int DecodeInput(const uint8_t* data, size_t size);
// The answer checks of the Modbus stack over arbitrary frames.
int ModbusInput(const uint8_t* data, size_t size);
// The bootstrap settings: command line, environment and settings file.
int SettingsInput(const uint8_t* data, size_t size);
// The payloads of the request streams (start, run, write tag, HTTP proxy
// headers) and the answers built for them.
int StreamInput(const uint8_t* data, size_t size);
// Answers of a fuzzed gateway through the whole client: request, RTU-over-TCP
// transport on a loopback socket, answer checks.
int RtuClientInput(const uint8_t* data, size_t size);

}  // namespace fuzz
