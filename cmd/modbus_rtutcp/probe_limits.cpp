/*
 * Finds, for one unit and one area, which addresses of a range fail a read of their own and how
 * large a block the unit accepts. Limits reads every address singly through the Line, picks the
 * longest run of addresses that answered, and hands its start and a length capped by
 * services::maxReadQuantity to FindLargestBlock, which halves and then bisects. The resulting
 * LimitsReport and its BlockLimit are then only read by LimitsText and LimitsJson, which both
 * group the failed singles and report the refusal chosen by BlockLimit::refusal. A stop request
 * ends the work early, sets interrupted and leaves the partial results in the report.
 */
#include "cmd/modbus_rtutcp/probe_limits.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/device/plan.h"

namespace probe {

// Prefers the refused try whose quantity is exactly one above the result, since that is the
// refusal that bounds it; when that quantity was never tried, as after an interruption, it falls
// back to the first refused try. A search that ends at 60 returns its try of 61, and a search
// where every try succeeded returns nullptr.
const BlockTry* BlockLimit::refusal() const {
  const BlockTry* first = nullptr;
  for (const BlockTry& t : tries) {
    if (t.reply.ok()) continue;
    if (t.quantity == largest + 1) return &t;
    if (first == nullptr) first = &t;
  }
  return first;
}

// Every try is appended to tries in the order sent, so the report can show the whole search.
// Example, a unit that takes up to 60 of 100: halving tries 100 (refused) and 50 (ok), then
// bisection tries 75 and 62 (refused), 56, 59 and 60 (ok) and 61 (refused), and it stops when bad
// is good + 1, so largest is 60.
BlockLimit FindLargestBlock(Line& line, uint8_t unit, int64_t area, int64_t start, int64_t quantity) {
  BlockLimit b;
  b.start = start;
  b.asked = quantity;
  // Narrows start and q to the 16-bit request fields, sends one read and records it as a BlockTry;
  // a Stopped reply marks the whole search interrupted and counts as refused.
  auto accepted = [&](int64_t q) {
    Reply r = line.Read(unit, area, static_cast<uint16_t>(start), static_cast<uint16_t>(q));
    if (r.kind == Reply::Kind::Stopped) b.interrupted = true;
    const bool ok = r.ok();
    b.tries.push_back({start, q, std::move(r)});
    return ok;
  };
  int64_t good = 0, bad = 0;
  // Halving from the asked quantity, for example 100, 50, 25, 12, 6, 3, 1, until one is accepted;
  // if none is, good stays 0 and so does largest.
  for (int64_t q = quantity; q >= 1; q /= 2) {
    if (accepted(q)) {
      good = q;
      break;
    }
    // A stop during halving ends the search at once, with largest 0 and no bisection.
    if (b.interrupted) return b;
    bad = q;
  }
  // Between the last quantity accepted and the first refused.
  while (good > 0 && bad > good + 1) {
    // The midpoint lies strictly between good and bad because the loop requires bad > good + 1.
    const int64_t mid = good + (bad - good) / 2;
    if (accepted(mid)) {
      good = mid;
    } else {
      // On a stop the last accepted quantity becomes the result, with interrupted still set.
      if (b.interrupted) break;
      bad = mid;
    }
  }
  b.largest = good;
  return b;
}

// Only exception 2 counts as a hole; silence and other exception codes are left to the grouped
// failures.
std::vector<int64_t> LimitsReport::holes() const {
  std::vector<int64_t> out;
  for (size_t i = 0; i < singles.size(); ++i)
    if (singles[i].kind == Reply::Kind::Exception && singles[i].exception == 2) out.push_back(start + static_cast<int64_t>(i));
  return out;
}

// Reads every address of [start, start + count) on its own, then searches for a block only inside
// the longest answering run. requests is the change in the line's counter over this call, so it
// includes the block search.
LimitsReport Limits(Line& line, uint8_t unit, int64_t area, int64_t start, int64_t count,
                    const std::function<void(const std::string&)>& progress) {
  LimitsReport r;
  r.address = line.options().address;
  r.unit = unit;
  r.area = area;
  r.start = start;
  r.count = count;
  r.timeout = line.options().timeout;
  const uint64_t before = line.requests();
  // Every address alone first: a hole inside a block refuses the whole block,
  // which would look like a size limit.
  for (int64_t i = 0; i < count; ++i) {
    Reply rep = line.Read(unit, area, static_cast<uint16_t>(start + i), 1);
    // A stop returns at once with the singles read so far and no block search; the Stopped reply
    // is not kept, so singles holds only real outcomes.
    if (rep.kind == Reply::Kind::Stopped) {
      r.interrupted = true;
      r.requests = line.requests() - before;
      return r;
    }
    r.singles.push_back(std::move(rep));
    // Reports after every eighth address and after the last: with count 20 that is after the 8th,
    // 16th and 20th reads.
    if (progress && (i % 8 == 7 || i + 1 == count))
      progress(fmt::format("limits {} unit {}: address {} ({} of {})", r.address, unit, start + i, i + 1, count));
  }
  // Finds the longest run of consecutive addresses that answered alone, and a tie keeps the
  // earlier run because the comparison is strict. Example, offsets 0-2 ok, 3 failed, 4-9 ok:
  // runStart is start + 4 and runLength is 6.
  for (int64_t i = 0; i < count;) {
    if (!r.singles[static_cast<size_t>(i)].ok()) {
      ++i;
      continue;
    }
    int64_t j = i;
    while (j < count && r.singles[static_cast<size_t>(j)].ok()) ++j;
    if (j - i > r.runLength) {
      r.runStart = start + i;
      r.runLength = j - i;
    }
    i = j;
  }
  // With no answering address there is no block search and block stays default, which the text and
  // JSON outputs check through runLength.
  if (r.runLength > 0) {
    if (progress) progress(fmt::format("limits {} unit {}: largest block from {}", r.address, unit, r.runStart));
    // The search starts from the run's length, capped at the largest quantity one read of this
    // area may ask for, so that no address inside the block is a known hole.
    r.block = FindLargestBlock(line, unit, area, r.runStart,
                               std::min<int64_t>(r.runLength, services::maxReadQuantity(area)));
    r.interrupted = r.block.interrupted;
  }
  r.requests = line.requests() - before;
  return r;
}

// Maps names and digits to the area numbers Line::Read takes; the lookup is exact, so case and
// spaces must match.
base::Result<int64_t> ParseArea(const std::string& name) {
  static const std::map<std::string, int64_t> kNames = {
      {"coil", 1},    {"coils", 1},   {"discrete", 2}, {"discretes", 2}, {"holding", 3},
      {"holdings", 3}, {"input", 4},  {"inputs", 4},   {"1", 1},         {"2", 2},
      {"3", 3},        {"4", 4}};
  auto it = kNames.find(name);
  if (it == kNames.end()) return base::Fail("unknown area \"" + name + "\": use holding, input, coil or discrete");
  return it->second;
}

std::string AreaName(int64_t area) {
  switch (area) {
    case 1:
      return "coils";
    case 2:
      return "discrete inputs";
    case 3:
      return "holding registers";
    case 4:
      return "input registers";
    default:
      return fmt::format("area {}", area);
  }
}

std::string Count(int64_t n, int64_t area) {
  // Area 1 counts coils, 2 inputs and every other area registers: Count(1, 3) is "1 register" and
  // Count(5, 1) is "5 coils".
  const char* what = area == 1 ? "coil" : area == 2 ? "input" : "register";
  return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
}

// Expects ascending addresses, as Failures and holes produce them, and turns each run of
// consecutive values into one range: {3, 4, 5, 9} gives "3-5, 9".
std::string AddressRanges(const std::vector<int64_t>& a) {
  std::string s;
  for (size_t i = 0; i < a.size();) {
    size_t j = i;
    while (j + 1 < a.size() && a[j + 1] == a[j] + 1) ++j;
    if (!s.empty()) s += ", ";
    s += j == i ? std::to_string(a[i]) : fmt::format("{}-{}", a[i], a[j]);
    i = j + 1;
  }
  return s;
}

namespace {

// The addresses with the same outcome, by its description, in first-seen order.
std::vector<std::pair<std::string, std::vector<int64_t>>> Failures(const LimitsReport& r) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> out;
  for (size_t i = 0; i < r.singles.size(); ++i) {
    if (r.singles[i].ok()) continue;
    std::string d = Describe(r.singles[i]);
    // A linear search keeps the groups in the order their description first appears; addresses
    // inside a group stay ascending because singles are visited in order.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == d; });
    if (it == out.end()) it = out.insert(out.end(), {d, {}});
    it->second.push_back(r.start + static_cast<int64_t>(i));
  }
  return out;
}

}  // namespace

// Writes a header line, the singles summary with failures grouped by description, then one block
// outcome chosen by runLength, largest and tries, then the interruption flag and the request
// count.
std::string LimitsText(const LimitsReport& r) {
  std::string out = fmt::format("limits of unit {} at {}: {} {}-{} ({}), time-out {} ms\n", r.unit, r.address,
                                AreaName(r.area), r.start, r.start + r.count - 1, Count(r.count, r.area),
                                r.timeout.count());
  size_t answered = 0;
  for (const Reply& s : r.singles) answered += s.ok() ? 1 : 0;
  out += fmt::format("  read alone: {} of {} answer\n", answered, r.singles.size());
  for (const auto& [what, addresses] : Failures(r)) out += fmt::format("    {}: {}\n", what, AddressRanges(addresses));
  const BlockLimit& b = r.block;
  // No answering run: the block line is written only when the singles finished, because an
  // interruption during them also leaves runLength 0.
  if (r.runLength == 0) {
    if (!r.interrupted) out += "  largest block: none tried, no address answers alone\n";
  } else if (b.largest == 0 && !b.tries.empty()) {
    out += fmt::format("  largest block: none, even one at {} is refused: {}\n", b.start,
                       Describe(b.tries.back().reply));
  } else if (!b.tries.empty()) {
    // The run is named only when it is shorter than the whole range, that is, when some address
    // failed alone.
    std::string where = r.runLength == r.count ? fmt::format("from {}", b.start)
                                               : fmt::format("from {}, in the longest run that answers alone ({}-{})",
                                                             b.start, r.runStart, r.runStart + r.runLength - 1);
    if (b.wholeAccepted()) {
      out += fmt::format("  largest block: {} {}, all asked for; the limit lies higher, if any\n",
                         Count(b.largest, r.area), where);
    } else {
      const BlockTry* no = b.refusal();
      out += fmt::format("  largest block: {} {}; {} refused: {}\n", Count(b.largest, r.area), where,
                         no ? Count(no->quantity, r.area) : std::string("more"), no ? Describe(no->reply) : "");
    }
    std::string tries;
    // Lists the tries in the order they were sent, such as "100 refused, 50 ok, 75 refused".
    for (const BlockTry& t : b.tries) tries += fmt::format("{}{} {}", tries.empty() ? "" : ", ", t.quantity, t.reply.ok() ? "ok" : "refused");
    out += "  tries: " + tries + "\n";
  }
  if (r.interrupted) out += "  interrupted\n";
  out += fmt::format("  {} request{}\n", r.requests, r.requests == 1 ? "" : "s");
  return out;
}

// ordered_json keeps keys in insertion order, so fields come out as written here; failures lists
// each failed address on its own, unlike the grouped text.
std::string LimitsJson(const LimitsReport& r) {
  nlohmann::ordered_json j;
  j["gateway"] = r.address;
  j["unit"] = r.unit;
  j["area"] = r.area;
  j["start"] = r.start;
  j["count"] = r.count;
  j["timeoutMs"] = r.timeout.count();
  j["interrupted"] = r.interrupted;
  j["requests"] = r.requests;
  size_t answered = 0;
  for (const Reply& s : r.singles) answered += s.ok() ? 1 : 0;
  j["answerAlone"] = answered;
  j["holes"] = r.holes();
  auto& failures = j["failures"] = nlohmann::ordered_json::array();
  for (size_t i = 0; i < r.singles.size(); ++i) {
    const Reply& s = r.singles[i];
    if (s.ok()) continue;
    nlohmann::ordered_json f;
    f["address"] = r.start + static_cast<int64_t>(i);
    f["outcome"] = Describe(s);
    if (s.kind == Reply::Kind::Exception) f["exception"] = s.exception;
    failures.push_back(std::move(f));
  }
  auto& block = j["largestBlock"];
  block["start"] = r.block.start;
  block["asked"] = r.block.asked;
  block["largest"] = r.block.largest;
  // Guarded by runLength because a default BlockLimit has largest and asked both 0, which
  // wholeAccepted alone would report as true.
  block["wholeAccepted"] = r.runLength > 0 && r.block.wholeAccepted();
  // Both refusal keys are left out when there is no refused try, including when no search ran.
  if (const BlockTry* no = r.block.refusal()) {
    block["refused"] = no->quantity;
    block["refusal"] = Describe(no->reply);
  }
  auto& tries = block["tries"] = nlohmann::ordered_json::array();
  for (const BlockTry& t : r.block.tries) tries.push_back({{"quantity", t.quantity}, {"ok", t.reply.ok()}, {"outcome", Describe(t.reply)}});
  // Indented by two spaces and ended with a newline, like the text output.
  return j.dump(2) + "\n";
}

}  // namespace probe
