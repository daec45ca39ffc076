/*
 * Parses and runs the probe subcommands scan, limits and config, writes a text or JSON report to
 * standard output and returns the documented exit status. Each subcommand parses its flags with
 * Parse and Number and then runs the probe inside a scope that holds a SignalStop and a Progress,
 * plus a Line for scan and limits. Leaving that scope destroys them in reverse order: the line
 * closes, the progress line is cleared, and the signal thread is joined with the old mask
 * restored, all before the report is written. A shared Stopper links signals to the probe: SIGINT
 * or SIGTERM requests a stop, the probe returns what it found so far, and the command exits with
 * 130.
 */
#include "cmd/modbus_rtutcp/probe.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "cmd/modbus_rtutcp/check_config.h"
#include "cmd/modbus_rtutcp/probe_config.h"
#include "cmd/modbus_rtutcp/probe_limits.h"
#include "cmd/modbus_rtutcp/probe_line.h"
#include "cmd/modbus_rtutcp/probe_scan.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: modbus_rtutcp probe scan HOST:PORT [--units 1-247] [--timeout MS] [--sleep MS] [--json]\n"
    "       modbus_rtutcp probe limits HOST:PORT --unit N --area holding|input|coil|discrete --start A --count C\n"
    "                     [--timeout MS] [--sleep MS] [--json]\n"
    "       modbus_rtutcp probe config FILE [--config DIR] [--json]\n";

// 128 plus the number of SIGINT (2), the usual shell status for a process ended by Ctrl-C.
constexpr int kInterrupted = 130;

// Ctrl-C and SIGTERM become a stop request while the probe runs: the signals
// are blocked on the probing thread and taken by a thread of their own.
class SignalStop {
 public:
  explicit SignalStop(probe::Stopper& stopper) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals are blocked on the calling thread before the waiting thread starts. The new
    // thread inherits this mask, and sigtimedwait only works on blocked signals.
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    thread_ = std::thread([this, set, &stopper] {
      // Each wait lasts at most 100ms, so the loop notices done_ at most that long after the
      // destructor sets it.
      const timespec wait{0, 100'000'000};
      while (!done_) {
        // A positive return is the number of a caught signal; a time-out returns -1 and just loops
        // again.
        if (sigtimedwait(&set, nullptr, &wait) > 0) stopper.Request();
      }
    });
  }
  ~SignalStop() {
    // The destructor first stops the waiting thread, which ends within one wait, and only then
    // restores the mask saved by the constructor.
    done_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  // The calling thread's signal mask from before the constructor blocked SIGINT and SIGTERM.
  sigset_t old_;
  // Atomic because the destructor writes it while the signal thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// One line on a terminal, rewritten in place, at most ten times a second.
class Progress {
 public:
  // Progress is shown only when err is a terminal. Otherwise Callback returns an empty function,
  // and the probes skip the calls.
  explicit Progress(std::FILE* err) : err_(err), on_(isatty(fileno(err)) == 1) {}
  ~Progress() { Clear(); }

  // The returned callback captures this, so it must not be called after the Progress is destroyed.
  std::function<void(const std::string&)> Callback() {
    if (!on_) return {};
    return [this](const std::string& line) {
      const auto now = Clock::now();
      // The first line is always shown. A later one is dropped if less than 100ms have passed
      // since the last line shown, which limits the output to ten lines a second.
      if (shown_ && now - last_ < 100ms) return;
      last_ = now;
      shown_ = true;
      // A carriage return followed by the ANSI erase-to-end-of-line sequence rewrites the same
      // terminal line.
      std::fprintf(err_, "\r\033[K%s", line.c_str());
      std::fflush(err_);
    };
  }
  // Erases the progress line, if one is shown, so the report or an error message starts on a clean
  // line. The destructor calls it too.
  void Clear() {
    if (!shown_) return;
    std::fprintf(err_, "\r\033[K");
    std::fflush(err_);
    shown_ = false;
  }

 private:
  std::FILE* err_;
  bool on_;
  bool shown_ = false;
  Clock::time_point last_{};
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;  // without the leading "--"
  bool json = false;
};

// "--name value", "--name=value" and "--json"; `names` are the flags that take a value.
base::Result<Args> Parse(const std::vector<std::string>& args, size_t from, std::initializer_list<const char*> names) {
  // Any flag not in names fails with "unknown argument", even a misspelled known one. A later copy
  // of a flag replaces the earlier one. "--json" never takes a value, and anything that does not
  // start with "--" is positional.
  Args a;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--json") {
      a.json = true;
      continue;
    }
    if (!s.starts_with("--")) {
      a.positional.push_back(s);
      continue;
    }
    std::string name = s.substr(2), value;
    bool inline_ = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_ = true;
    }
    if (std::find_if(names.begin(), names.end(), [&](const char* n) { return name == n; }) == names.end())
      return base::Fail("unknown argument " + s);
    // Example: {"--timeout", "200"} consumes two arguments and "--timeout=200" one. A trailing
    // "--timeout" with nothing after it fails with "needs a value".
    if (!inline_) {
      if (i + 1 >= args.size()) return base::Fail("--" + name + " needs a value");
      value = args[++i];
    }
    a.flags[name] = value;
  }
  return a;
}

base::Result<int64_t> Number(const Args& a, const std::string& name, int64_t lo, int64_t hi, std::optional<int64_t> dflt) {
  // Returns dflt when the flag is absent, or fails when there is no default. Otherwise the whole
  // value must be a base-10 integer within lo..hi inclusive, so "12ms", " 12" and "+12" are all
  // rejected.
  auto it = a.flags.find(name);
  if (it == a.flags.end()) {
    if (dflt) return *dflt;
    return base::Fail("--" + name + " is required");
  }
  int64_t v = 0;
  const std::string& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
    return base::Fail(fmt::format("--{} must be a number from {} to {}, not \"{}\"", name, lo, hi, s));
  return v;
}

void Write(std::FILE* out, const std::string& text) {
  // The flush makes sure the report is out before the caller returns its status.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Declares var from expr and, on failure, returns 2 with the error text and the usage. It needs a
// lambda named usage in the enclosing scope.
#define PROBE_TRY(var, expr)                   \
  auto var = (expr);                           \
  if (!var) return usage(var.error().Text())

}  // namespace

int ProbeCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::FILE* out,
                 std::FILE* err) {
  auto usage = [&](const std::string& why) {
    std::fprintf(err, "%s\n%s", why.c_str(), kUsage);
    return 2;
  };
  if (args.empty()) return usage("probe needs a subcommand: scan, limits or config");
  const std::string& sub = args[0];
  // One Stopper per command, shared by SignalStop and the probe that runs under it.
  probe::Stopper stopper;

  if (sub == "scan" || sub == "limits") {
    const bool scan = sub == "scan";
    PROBE_TRY(a, scan ? Parse(args, 1, {"units", "timeout", "sleep"})
                      : Parse(args, 1, {"unit", "area", "start", "count", "timeout", "sleep"}));
    if (a->positional.size() != 1) return usage(sub + " needs one gateway address HOST:PORT");
    // The time-out defaults to 500ms for scan and 1000ms for limits; sleep defaults to 1ms for
    // both.
    PROBE_TRY(timeout, Number(*a, "timeout", 1, 600'000, scan ? 500 : 1000));
    PROBE_TRY(sleep, Number(*a, "sleep", 0, 60'000, 1));
    // The fourth value is fixed at 1ms; only the time-out and the sleep come from the command
    // line.
    probe::LineOptions opt{a->positional[0], std::chrono::milliseconds(*timeout), std::chrono::milliseconds(*sleep),
                           std::chrono::milliseconds(1), &stopper};
    if (scan) {
      PROBE_TRY(units, probe::ParseUnits(a->flags.contains("units") ? a->flags.at("units") : "1-247"));
      probe::ScanReport rep;
      {
        SignalStop signals(stopper);
        Progress progress(err);
        probe::Line line(opt);
        // Runs inside the scope, so the signal thread has ended and the progress line is erased
        // before the report below is written.
        rep = probe::Scan(line, *units, progress.Callback());
      }
      Write(out, a->json ? probe::ScanJson(rep) : probe::ScanText(rep));
      // An interrupted scan still prints its partial report before returning 130.
      if (rep.interrupted) return kInterrupted;
      bool any = std::any_of(rep.units.begin(), rep.units.end(), [](const probe::UnitScan& u) { return u.present(); });
      return any ? 0 : 1;
    }
    PROBE_TRY(unit, Number(*a, "unit", 0, 255, std::nullopt));
    if (!a->flags.contains("area")) return usage("--area is required");
    PROBE_TRY(area, probe::ParseArea(a->flags.at("area")));
    PROBE_TRY(start, Number(*a, "start", 0, 65535, std::nullopt));
    // The upper bound 65536 - start keeps the last address start + count - 1 within 65535; for
    // example, --start 65530 allows a count of at most 6.
    PROBE_TRY(count, Number(*a, "count", 1, 65536 - *start, std::nullopt));
    probe::LimitsReport rep;
    std::string connectError;
    {
      SignalStop signals(stopper);
      Progress progress(err);
      probe::Line line(opt);
      // A failed connect is only recorded here and reported after the scope, once the progress
      // line is cleared.
      if (auto c = line.Connect(); !c) {
        connectError = c.error().Text();
      } else {
        rep = probe::Limits(line, static_cast<uint8_t>(*unit), *area, *start, *count, progress.Callback());
      }
    }
    if (!connectError.empty()) {
      // A connect that failed while a stop was requested counts as an interruption, not as an
      // unreachable gateway.
      if (stopper.Requested()) return kInterrupted;
      std::fprintf(err, "cannot reach the gateway %s: %s\n", opt.address.c_str(), connectError.c_str());
      return 1;
    }
    Write(out, a->json ? probe::LimitsJson(rep) : probe::LimitsText(rep));
    if (rep.interrupted) return kInterrupted;
    return rep.runLength > 0 ? 0 : 1;
  }

  if (sub == "config") {
    PROBE_TRY(a, Parse(args, 1, {"config"}));
    if (a->positional.size() != 1) return usage("config needs one driver configuration FILE (\"-\": standard input)");
    auto document = ReadDocument(a->positional[0]);
    if (!document) {
      std::fprintf(err, "%s\n", document.error().c_str());
      return 1;
    }
    std::optional<std::string> dir;
    if (a->flags.contains("config")) dir = a->flags.at("config");
    // Driver keys come from the directory given with --config, if any, and from env.
    auto keys = LoadDriverKeys(dir, env);
    if (!keys) {
      std::fprintf(err, "%s\n", keys.error().c_str());
      return 1;
    }
    probe::ConfigReport rep;
    {
      SignalStop signals(stopper);
      Progress progress(err);
      // ProbeConfig opens its own Line per gateway, so only the signal and progress helpers are
      // held here.
      rep = probe::ProbeConfig(*document, *keys, &stopper, progress.Callback());
    }
    Write(out, a->json ? probe::ConfigJson(rep) : probe::ConfigText(rep));
    if (rep.interrupted) return kInterrupted;
    return rep.agrees() ? 0 : 1;
  }
  return usage("unknown probe subcommand \"" + sub + "\"");
}

#undef PROBE_TRY

std::optional<int> RunProbe(int argc, char** argv) {
  // Only argv[1] can select the probe, so a probe word anywhere later falls through to the daemon.
  // The arguments after "probe" are passed on.
  if (argc < 2 || std::string_view(argv[1]) != "probe") return std::nullopt;
  return ProbeCommand(std::vector<std::string>(argv + 2, argv + argc), Environment(), stdout, stderr);
}

}  // namespace cmd
