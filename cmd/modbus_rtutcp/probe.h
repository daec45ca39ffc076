// `modbus_rtutcp probe`: commissioning a serial line with the daemon's own
// Modbus stack, pacing and time-outs, one request at a time per gateway.
//   probe scan HOST:PORT [--units 1-247] [--timeout MS] [--sleep MS] [--json]
//   probe limits HOST:PORT --unit N --area holding|input|coil|discrete --start A --count C
//                [--timeout MS] [--sleep MS] [--json]
//   probe config FILE [--config DIR] [--json]
// A progress line goes to standard error when it is a terminal; Ctrl-C ends
// the probe with what was found so far.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cmd {

// Runs the probe's command line (the arguments after "probe"); returns the
// exit status: scan and limits 0, or 1 when nothing answers or the gateway
// cannot be reached; config 0 when everything agrees, 1 otherwise; 2 for a bad
// command line; 130 when interrupted.
int ProbeCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::FILE* out,
                 std::FILE* err);

// nullopt when the command line is not `probe ...`.
std::optional<int> RunProbe(int argc, char** argv);

}  // namespace cmd
