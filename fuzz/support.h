// Shared by the fuzz target bodies: the invariant check and quiet logging.
#pragma once

namespace fuzz {

// A broken invariant: names it on standard error and aborts, which libFuzzer
// keeps as a crash input and the replay test reports as a failure.
void Check(bool ok, const char* what);

// Logs only what cannot be silenced (level 0, standard error): bodies go through
// code that logs on every bad input, and the output would drown the fuzzer's.
void QuietLogs();

}  // namespace fuzz
