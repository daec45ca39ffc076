// `probe scan`: which unit ids behind a gateway answer, how fast, and what
// they say they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/modbus_rtutcp/probe_line.h"

namespace probe {

struct UnitScan {
  enum class State {
    Answers,           // a normal answer to the cheap read
    AnswersException,  // the unit's own exception answer: present all the same
    GatewayException,  // the gateway's exception 10 or 11: nobody there
    Silent,            // no answer within the time-out
    Failed,            // an answer that could not be read, or the connection failed
  };
  uint8_t unit = 0;
  State state = State::Silent;
  Reply first;  // the cheap read

  // Present units: the answer times of the timing reads, and how many of them failed.
  std::vector<std::chrono::nanoseconds> times;
  int timingFailures = 0;

  // Device identification (basic objects) of present units.
  enum class Ident { NotAsked, Objects, Refused, NoAnswer, Failed };
  Ident ident = Ident::NotAsked;
  std::vector<std::pair<uint8_t, std::string>> objects;
  std::string identError;  // for Refused, NoAnswer and Failed

  bool present() const { return state == State::Answers || state == State::AnswersException; }
  std::chrono::nanoseconds median() const;
  std::chrono::nanoseconds max() const;
};

struct ScanReport {
  std::string address;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds sleep{0};
  std::vector<uint8_t> asked;   // the unit ids to scan, in order
  std::vector<UnitScan> units;  // those scanned, in order (fewer than asked when interrupted)
  bool interrupted = false;
  std::chrono::nanoseconds elapsed{0};
  uint64_t requests = 0;
  std::string connectError;  // the gateway could not be reached at all
};

// Timing reads per present unit.
inline constexpr int kTimingReads = 5;

// Scans `units` one after the other: a cheap read (holding register 0), then
// for a present unit kTimingReads more and its identification. `progress` gets
// a line after each unit.
ScanReport Scan(Line& line, const std::vector<uint8_t>& units,
                const std::function<void(const std::string&)>& progress = {});

// The report as an aligned text, or as one JSON document.
std::string ScanText(const ScanReport& r);
std::string ScanJson(const ScanReport& r);

// Unit id lists such as "1-247" or "1,3,10-20"; ids 0..255 (0 is broadcast, never answered).
base::Result<std::vector<uint8_t>> ParseUnits(const std::string& text);
// "1-3, 7, 9-12": ids in ascending order, runs joined.
std::string UnitRanges(std::vector<uint8_t> ids);
// The name of an identification object id ("VendorName" for 0, ... "object 0x80").
std::string ObjectName(uint8_t id);

}  // namespace probe
