/*
 * Gives every fuzz target its abort-on-failure check and a logger that is set up once per process,
 * however many inputs are run.
 */
#include "fuzz/support.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logger/logger.h"

namespace fuzz {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

void QuietLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    logger::Config cfg;
    cfg.Level = 0;
    cfg.Output = "stderr";
    logger::InitLogger(cfg);
  });
}

}  // namespace fuzz
