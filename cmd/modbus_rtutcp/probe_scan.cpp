/*
 * Scans a gateway for the units behind it and reports each unit's answer, response times and
 * device identification. Scan dials once, then reads holding register 0 once per unit to classify
 * it; units that count as present get kTimingReads more reads for timing and an Identify round.
 * Everything lands in one ScanReport of UnitScan entries. ScanText renders it as a table with
 * silent, gateway-exception and failed units summarized below, and ScanJson as ordered JSON. A
 * stop request cuts the scan short, and the report is marked interrupted only if some units were
 * left unscanned.
 */
#include "cmd/modbus_rtutcp/probe_scan.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/modbus_rtutcp/text_table.h"
#include "modbus/modbus.h"
#include "modbus/request.h"

namespace probe {
namespace {

using cmd::TextTable;

using Clock = std::chrono::steady_clock;

// Read Device Identification asks again from the next object while the unit
// says more follow; a unit that keeps saying so is not followed for ever.
constexpr int kIdentificationRounds = 8;

// Text form with two decimals: 1,234,567 ns prints as "1.23 ms".
std::string Ms(std::chrono::nanoseconds d) { return fmt::format("{:.2f} ms", static_cast<double>(d.count()) / 1e6); }

// JSON form, first rounded to whole microseconds: 1,234,567 ns becomes 1235 us, then 1.235.
double MsNumber(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::round<std::chrono::microseconds>(d).count()) / 1000.0;
}

const char* StateName(UnitScan::State s) {
  switch (s) {
    case UnitScan::State::Answers:
      return "answers";
    case UnitScan::State::AnswersException:
      return "answers with exception";
    case UnitScan::State::GatewayException:
      return "gateway exception";
    case UnitScan::State::Silent:
      return "silent";
    case UnitScan::State::Failed:
      return "failed";
  }
  return "";
}

const char* IdentName(UnitScan::Ident i) {
  switch (i) {
    case UnitScan::Ident::NotAsked:
      return "not asked";
    case UnitScan::Ident::Objects:
      return "ok";
    case UnitScan::Ident::Refused:
      return "refused";
    case UnitScan::Ident::NoAnswer:
      return "no answer";
    case UnitScan::Ident::Failed:
      return "failed";
  }
  return "";
}

// Walks the identification stream from object 0 with at most kIdentificationRounds requests,
// appending each reply's objects to u.objects. A reply with objects 0-2, more following and next
// object 3 makes the next request start at 3. The walk ends when nothing more follows, when the
// next id is not above the current one, or at the first failure.
void Identify(Line& line, UnitScan& u) {
  uint8_t next = 0;
  for (int round = 0; round < kIdentificationRounds; ++round) {
    // Read device id code 1 in every round; only the starting object changes.
    Reply r = line.ReadDeviceIdentification(u.unit, 1, next);
    if (!r.ok()) {
      // Objects already read stay; the failure of a later round is shown beside them.
      if (u.objects.empty()) {
        u.ident = r.kind == Reply::Kind::Exception  ? UnitScan::Ident::Refused
                  : r.kind == Reply::Kind::NoAnswer ? UnitScan::Ident::NoAnswer
                                                    : UnitScan::Ident::Failed;
      }
      // identError is set on every failure; Scan compares it with Describe's "interrupted" to tell
      // a stop from a real failure.
      u.identError = Describe(r);
      return;
    }
    auto id = modbus::ParseDeviceIdentification(r.data);
    // A reply that does not parse is handled like a failed read: Failed only if no objects came
    // before it.
    if (!id) {
      u.ident = u.objects.empty() ? UnitScan::Ident::Failed : u.ident;
      u.identError = id.error().Text();
      return;
    }
    u.ident = UnitScan::Ident::Objects;
    u.objects.insert(u.objects.end(), id->Objects.begin(), id->Objects.end());
    // Requiring a growing object id stops a unit that repeats its own next id from being asked for
    // the same object again and again.
    if (!id->MoreFollows || id->NextObjectId <= next) return;
    next = id->NextObjectId;
  }
}

// Device texts on the operator's terminal: control characters shown as '?'.
std::string Printable(std::string s) {
  // Bytes from 0x80 up are kept, so multi-byte UTF-8 text survives.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

std::string IdentText(const UnitScan& u) {
  switch (u.ident) {
    case UnitScan::Ident::NotAsked:
      return "-";
    case UnitScan::Ident::Objects: {
      std::string s;
      // Each object is shown as its name and quoted text, joined by commas; a failure after some
      // objects is added in parentheses.
      for (const auto& [id, text] : u.objects) s += (s.empty() ? "" : ", ") + ObjectName(id) + " \"" + Printable(text) + "\"";
      if (!u.identError.empty()) s += " (then " + u.identError + ")";
      // An Objects state with nothing collected comes from a reply that parsed but held no
      // objects.
      return s.empty() ? "no objects" : s;
    }
    case UnitScan::Ident::Refused:
      return "not supported: " + u.identError;
    case UnitScan::Ident::NoAnswer:
      return "no answer";
    case UnitScan::Ident::Failed:
      return "failed: " + u.identError;
  }
  return "";
}

}  // namespace

// Sorts a copy, so times keeps its read order. An odd count takes the middle value and an even
// count averages the two middle ones: 1, 2, 3, 4 ms gives 2.5 ms. Empty times gives zero.
std::chrono::nanoseconds UnitScan::median() const {
  if (times.empty()) return {};
  auto t = times;
  std::sort(t.begin(), t.end());
  return t.size() % 2 == 1 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

std::chrono::nanoseconds UnitScan::max() const {
  return times.empty() ? std::chrono::nanoseconds{} : *std::max_element(times.begin(), times.end());
}

// Ids 0-6 take their names from the table by index; any other id prints in hex, such as object
// 0x80.
std::string ObjectName(uint8_t id) {
  static constexpr const char* kNames[] = {"VendorName", "ProductCode", "MajorMinorRevision", "VendorUrl",
                                           "ProductName", "ModelName", "UserApplicationName"};
  if (id < std::size(kNames)) return kNames[id];
  return fmt::format("object 0x{:02X}", id);
}

// Accepts comma-separated ids and inclusive ranges within 0..255 and returns them in first-seen
// order without duplicates: "5,1-6" gives 5, 1, 2, 3, 4, 6. An empty part such as in ",1", a
// reversed range or a number above 255 fails the whole list, and empty text fails as having no
// unit ids.
base::Result<std::vector<uint8_t>> ParseUnits(const std::string& text) {
  std::vector<uint8_t> out;
  std::vector<bool> seen(256, false);
  auto number = [](std::string_view s, unsigned& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars must consume the whole part, so "3x" and " 3" are refused; numbers too large for
    // unsigned fail with an error code.
    return ec == std::errc() && end == s.data() + s.size() && !s.empty() && v <= 255;
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    // A trailing comma leaves rest empty and ends the loop without an empty part.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    unsigned lo = 0, hi = 0;
    auto dash = part.find('-');
    // A part without a dash is one id, read into both lo and hi so it becomes a one-id range.
    bool good = dash == std::string_view::npos ? number(part, lo) && number(part, hi)
                                               : number(part.substr(0, dash), lo) && number(part.substr(dash + 1), hi);
    if (!good || lo > hi) return base::Fail("bad unit list \"" + text + "\": use ids 0..255 such as 1-247 or 1,3,10-20");
    for (unsigned u = lo; u <= hi; ++u) {
      if (seen[u]) continue;
      seen[u] = true;
      out.push_back(static_cast<uint8_t>(u));
    }
  }
  if (out.empty()) return base::Fail("bad unit list \"" + text + "\": no unit ids");
  return out;
}

// Takes the ids by value so it can sort its own copy; each run of consecutive ids becomes one
// range: 1, 2, 3, 7 gives "1-3, 7".
std::string UnitRanges(std::vector<uint8_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::string s;
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!s.empty()) s += ", ";
    s += j == i ? std::to_string(ids[i]) : fmt::format("{}-{}", ids[i], ids[j]);
    i = j + 1;
  }
  return s;
}

// elapsed runs from the start of this call, and requests is the change in the line's counter, so
// earlier use of the line is not counted.
ScanReport Scan(Line& line, const std::vector<uint8_t>& units,
                const std::function<void(const std::string&)>& progress) {
  ScanReport rep;
  rep.address = line.options().address;
  rep.timeout = line.options().timeout;
  rep.sleep = line.options().sleep;
  rep.asked = units;
  const auto start = Clock::now();
  const uint64_t requestsBefore = line.requests();
  // Fills elapsed and requests wherever the scan ends and returns the report.
  auto finish = [&] {
    rep.elapsed = Clock::now() - start;
    rep.requests = line.requests() - requestsBefore;
    return rep;
  };
  // A failed dial ends the scan with no units. It is an interruption when the stopper was asked;
  // otherwise the dial error is kept for the text and JSON outputs.
  if (auto c = line.Connect(); !c) {
    rep.interrupted = line.options().stopper != nullptr && line.options().stopper->Requested();
    if (!rep.interrupted) rep.connectError = c.error().Text();
    return finish();
  }
  size_t found = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    UnitScan u;
    u.unit = units[i];
    // Holding register 0: one register, the cheapest read there is. A unit
    // without it answers with an exception, which is an answer all the same.
    u.first = line.Read(u.unit, 3, 0, 1);
    // A stop during the first read leaves this unit out of the report.
    if (u.first.kind == Reply::Kind::Stopped) {
      rep.interrupted = true;
      break;
    }
    switch (u.first.kind) {
      case Reply::Kind::Data:
        u.state = UnitScan::State::Answers;
        break;
      case Reply::Kind::Exception:
        // Exception codes 10 and 11 are gateway exceptions rather than an answer from the unit, so
        // they are kept apart from units that answer with an exception.
        u.state = u.first.exception == 10 || u.first.exception == 11 ? UnitScan::State::GatewayException
                                                                     : UnitScan::State::AnswersException;
        break;
      case Reply::Kind::NoAnswer:
        u.state = UnitScan::State::Silent;
        break;
      default:
        u.state = UnitScan::State::Failed;
        break;
    }
    if (u.present()) {
      ++found;
      // Repeated reads of the same register for timing; exception answers are timed too, since the
      // unit did answer. A stop ends the timing early without marking the unit.
      for (int k = 0; k < kTimingReads; ++k) {
        Reply r = line.Read(u.unit, 3, 0, 1);
        if (r.kind == Reply::Kind::Stopped) break;
        if (r.ok() || r.kind == Reply::Kind::Exception) {
          u.times.push_back(r.took);
        } else {
          ++u.timingFailures;
        }
      }
      Identify(line, u);
      // Identify records a stop as identError "interrupted", and that unit is then reported as not
      // asked rather than failed.
      if (u.identError == "interrupted") u.ident = UnitScan::Ident::NotAsked;
    }
    rep.units.push_back(std::move(u));
    if (progress) {
      progress(fmt::format("scan {}: unit {} ({} of {}), {} found, {:.1f} s", rep.address, units[i], i + 1,
                           units.size(), found,
                           std::chrono::duration<double>(Clock::now() - start).count()));
    }
    // The stopper is checked after each unit is stored, so a stop during timing or identification
    // still keeps that unit; interrupted is set only if units were left.
    if (line.options().stopper != nullptr && line.options().stopper->Requested()) {
      rep.interrupted = i + 1 < units.size();
      break;
    }
  }
  return finish();
}

// Answering units go into a table and every other state into summary lines; after a dial failure
// only the header and the error are written.
std::string ScanText(const ScanReport& r) {
  std::string out = fmt::format("scan of {}: units {}, time-out {} ms, pause {} ms before each request\n", r.address,
                                UnitRanges(r.asked), r.timeout.count(), r.sleep.count());
  if (!r.connectError.empty()) {
    out += "cannot reach the gateway: " + r.connectError + "\n";
    return out;
  }
  TextTable t({"unit", "answer", fmt::format("time median / max ({} reads)", kTimingReads), "identification"});
  std::vector<uint8_t> silent;
  std::vector<std::pair<uint8_t, const UnitScan*>> gateway, failed;
  size_t present = 0;
  for (const UnitScan& u : r.units) {
    switch (u.state) {
      case UnitScan::State::Answers:
      case UnitScan::State::AnswersException: {
        ++present;
        // A present unit whose timing reads all failed or were stopped shows "-" for time.
        std::string time = u.times.empty() ? "-" : Ms(u.median()) + " / " + Ms(u.max());
        if (u.timingFailures > 0) time += fmt::format(" ({} failed)", u.timingFailures);
        // A unit that read the register is shown as "registers"; one that answered with an
        // exception shows that exception's description instead.
        t.Row({std::to_string(u.unit), u.state == UnitScan::State::Answers ? "registers" : Describe(u.first), time,
               IdentText(u)});
        break;
      }
      case UnitScan::State::GatewayException:
        gateway.emplace_back(u.unit, &u);
        break;
      case UnitScan::State::Silent:
        silent.push_back(u.unit);
        break;
      case UnitScan::State::Failed:
        failed.emplace_back(u.unit, &u);
        break;
    }
  }
  // The table is printed only when some unit answered, so a scan with none shows just the summary
  // lines.
  if (present > 0) t.Print(out, "  ");
  // Gateway exceptions are grouped by code, each with its unit ranges and count.
  for (uint8_t code : {10, 11}) {
    std::vector<uint8_t> ids;
    for (const auto& [id, u] : gateway)
      if (u->first.exception == code) ids.push_back(id);
    if (!ids.empty())
      out += fmt::format("gateway exception {} ({}): {} ({} unit{})\n", code, modbus::ExceptionName(code),
                         UnitRanges(ids), ids.size(), ids.size() == 1 ? "" : "s");
  }
  if (!silent.empty())
    out += fmt::format("silent (no answer within {} ms): {} ({} unit{})\n", r.timeout.count(), UnitRanges(silent),
                       silent.size(), silent.size() == 1 ? "" : "s");
  // Failed units get one line each, since their error texts may differ.
  for (const auto& [id, u] : failed) out += fmt::format("unit {}: {}\n", id, u->first.error);
  // The summary counts units scanned out of those asked, then the answering, silent,
  // gateway-exception and failed units; the answering count covers both answer states.
  out += fmt::format("{} of {} unit{} scanned{}: {} answer, {} silent, {} gateway exception{}, {} failed; {} "
                     "request{} in {:.1f} s\n",
                     r.units.size(), r.asked.size(), r.asked.size() == 1 ? "" : "s",
                     r.interrupted ? " (interrupted)" : "", present, silent.size(), gateway.size(),
                     gateway.size() == 1 ? "" : "s", failed.size(), r.requests, r.requests == 1 ? "" : "s",
                     std::chrono::duration<double>(r.elapsed).count());
  return out;
}

// Timing and identification fields appear only for present units; exception appears for any
// exception first reply, gateway codes included, and error only for the Failed state.
std::string ScanJson(const ScanReport& r) {
  nlohmann::ordered_json j;
  j["gateway"] = r.address;
  j["timeoutMs"] = r.timeout.count();
  j["sleepMs"] = r.sleep.count();
  if (!r.connectError.empty()) j["connectError"] = r.connectError;
  j["interrupted"] = r.interrupted;
  j["asked"] = r.asked.size();
  j["scanned"] = r.units.size();
  j["requests"] = r.requests;
  j["elapsedMs"] = MsNumber(r.elapsed);
  auto& units = j["units"] = nlohmann::ordered_json::array();
  for (const UnitScan& u : r.units) {
    nlohmann::ordered_json e;
    e["unit"] = u.unit;
    e["state"] = StateName(u.state);
    e["present"] = u.present();
    if (u.first.kind == Reply::Kind::Exception) e["exception"] = u.first.exception;
    if (u.state == UnitScan::State::Failed) e["error"] = u.first.error;
    if (u.present()) {
      e["reads"] = u.times.size();
      e["failedReads"] = u.timingFailures;
      if (!u.times.empty()) {
        e["medianMs"] = MsNumber(u.median());
        e["maxMs"] = MsNumber(u.max());
      }
      auto& id = e["identification"];
      id["state"] = IdentName(u.ident);
      if (!u.identError.empty()) id["error"] = u.identError;
      auto& objects = id["objects"] = nlohmann::ordered_json::object();
      // Objects become keys by name, so an object id read twice keeps the later text.
      for (const auto& [oid, text] : u.objects) objects[ObjectName(oid)] = text;
    }
    units.push_back(std::move(e));
  }
  // Identification texts come from the devices: invalid UTF-8 is replaced, not fatal.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace probe
