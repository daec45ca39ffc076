// The process around the application object: NewApp checks the identity,
// starts the logger and the message queue; Start runs the link until a
// termination signal and shuts everything down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "driver/app.h"
#include "driver/interfaces.h"

namespace driver {

// How long a shutdown may take, from the first termination signal to the exit,
// whatever the gateways, the manager and the brokers do.
inline constexpr std::chrono::seconds kStopBound{15};

// Takes the termination and interrupt signals away from every thread started
// after it and hands them to a thread of their own: before Start one ends the
// process at once (start-up is abandoned, status 0); from Start on the first
// begins the shutdown and any later one takes the system's default effect.
// Also ignores SIGPIPE: a log stream whose reader went away fails its writes,
// which are dropped, instead of killing the process. Call first thing in main.
void BlockTerminationSignals();

// Builds the application object from the settings. Ends the process with status
// 2 on an empty service id, driver id or name, or an unusable message queue.
std::unique_ptr<app> NewApp();

// Live figures of the running driver, for the diagnostics endpoint (text lines).
void SetDiagnostics(std::function<std::string()> vars);

class MetricsWriter;
// The driver's Prometheus families for "/metrics"; the framework adds its own
// (link, streams, publishing) after them.
void SetMetrics(std::function<void(MetricsWriter&)> driverMetrics);

// Starts the link with `driver`, waits for SIGTERM or SIGINT, stops the driver,
// the link and the message queue, and ends the process with status 0, within
// kStopBound of the signal: requests still being handled are cancelled first,
// and every step that overruns its share of the bound is left behind.
[[noreturn]] void Start(app& a, Driver& driver);

// The listening address of the diagnostics endpoint: host and port joined by a
// colon, an IPv6 host in brackets, loopback when the host is empty.
std::string PprofAddress(const std::string& host, const std::string& port);

}  // namespace driver
