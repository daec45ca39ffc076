// Pieces shared by the logger's own source files.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "logger/logger.h"

namespace logger::detail {

// The Syslog of the current default logger (the service and project fallbacks).
std::shared_ptr<const Syslog> DefaultSyslog();

// The record clock (the system clock unless a test replaced it).
std::chrono::system_clock::time_point Now();

// Forgets the cached zone conversion (called whenever a logger is installed).
void ResetTimeCache();

// Appends the context fields to `out` in their fixed record order.
void AppendContextFields(const base::Context& ctx, Fields& out);

}  // namespace logger::detail
