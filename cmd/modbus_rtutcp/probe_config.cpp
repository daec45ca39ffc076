/*
 * Probes every polled device of a driver configuration against its gateway and checks whether the
 * block reads planned for the daemon give the same bytes as reading each tag alone. ProbeConfig
 * parses the document, merges instance, table and device settings into effective records, and
 * groups the devices by gateway address. It opens one Line per gateway, with the pacing taken from
 * the first device on that gateway. For each device, DeviceRun reads every planned block, then
 * reads each tag alone one address at a time, compares the two, and turns refusals and mismatches
 * into findings with suggestions. Single reads are cached per device so the diagnosis reuses them.
 * ConfigText and ConfigJson render the resulting ConfigReport; a stop request during any read
 * abandons the current device and all remaining gateways.
 */
#include "cmd/modbus_rtutcp/probe_config.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "cmd/modbus_rtutcp/probe_limits.h"
#include "cmd/modbus_rtutcp/text_table.h"
#include "internal/models/address.h"
#include "internal/services/client/handler.h"
#include "internal/services/device/decode.h"
#include "internal/services/device/plan.h"

namespace probe {
namespace {

using cmd::TextTable;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Areas 1 and 2 (coils and discrete inputs) carry bits; areas 3 and 4 carry 16-bit registers.
bool CoilArea(int64_t area) { return area == 1 || area == 2; }

// "holding register 5", "coil 3".
std::string Where(int64_t area, int64_t address) {
  switch (area) {
    case 1:
      return fmt::format("coil {}", address);
    case 2:
      return fmt::format("discrete input {}", address);
    case 3:
      return fmt::format("holding register {}", address);
    case 4:
      return fmt::format("input register {}", address);
    default:
      return fmt::format("area {} address {}", area, address);
  }
}

// "holding registers 0-39 (40 registers)".
std::string Span(int64_t area, int64_t start, int64_t quantity) {
  return fmt::format("{} {}-{} ({})", AreaName(area), start, start + quantity - 1, Count(quantity, area));
}

std::string Hex(const Bytes& b) { return base::FormatHexSpaced(b); }

// Device texts on the operator's terminal: control characters shown as '?'.
std::string Printable(std::string s) {
  // Bytes below 0x20 and DEL become '?', so a device string cannot move the cursor or start an
  // escape sequence. Bytes from 0x80 up are kept, which leaves UTF-8 text intact.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

// True when the addresses start..start+quantity-1 lie within 0..65535 and at least one address is
// read.
bool Addressable(int64_t start, int64_t quantity) { return start >= 0 && quantity >= 1 && start + quantity <= 65536; }

// A tag's bytes as a read of the tag alone would answer them: two bytes per
// register, or the coils packed from bit 0 on.
std::optional<Bytes> Cut(int64_t area, int64_t blockStart, const Bytes& answer, int64_t offset, int64_t length) {
  // rel is the tag's position inside the block, counted in registers or in coils.
  const int64_t rel = offset - blockStart;
  if (rel < 0 || length <= 0) return std::nullopt;
  if (!CoilArea(area)) {
    // Registers take two bytes each, so a tag at offset 12 with length 2, in a block starting at
    // 10, takes answer bytes 4..7.
    const auto b = static_cast<size_t>(2 * rel), e = static_cast<size_t>(2 * (rel + length));
    if (e > answer.size()) return std::nullopt;
    return Bytes(answer.begin() + static_cast<long>(b), answer.begin() + static_cast<long>(e));
  }
  // For coils, bit rel+i of the answer becomes bit i of the result, counting from the least
  // significant bit of each byte. For example, rel 3 and length 2 move bits 3 and 4 of byte 0 into
  // bits 0 and 1.
  if (static_cast<size_t>(rel + length) > 8 * answer.size()) return std::nullopt;
  Bytes out(static_cast<size_t>((length + 7) / 8), 0);
  for (int64_t i = 0; i < length; ++i) {
    const int64_t bit = rel + i;
    if ((answer[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1) out[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return out;
}

// The tag's value from its own bytes, as the daemon decodes it.
base::Result<std::string> Decode(const models::Tag& tag, const Bytes& bytes) {
  // Runs the daemon's converter on a span of just this tag, so the value is decoded the same way
  // as when it is polled. Only the first result is used.
  auto f = services::resultsConvert(std::span<const models::Tag>(&tag, 1), bytes);
  if (!f) return base::Fail(f.error());
  return Printable(base::FormatValue(f->front().Value));
}

std::string SingleRegisterReadAdvice(const std::string& path) {
  return fmt::format("set \"singleRegisterRead\": true on the device ({}.device.settings)", path);
}

class DeviceRun {
 public:
  // Only references are held, so the line, the effective device and its report must outlive the
  // run. All results accumulate in d.
  DeviceRun(Line& line, const models::Device& eff, DeviceProbe& d) : line_(line), eff_(eff), d_(d) {}

  // False when the probe was interrupted.
  bool Run() {
    // Plans the blocks with the same planner as the daemon. Each block is read once, in plan
    // order.
    services::ReadPlan plan = services::tagsTrim(eff_);
    for (const services::ReadBlock& b : plan) {
      BlockProbe bp;
      bp.area = b.Area;
      bp.start = b.Start;
      bp.quantity = b.Quantity;
      bp.dataType = std::string(b.DataType);
      for (const models::Tag* t : b.Tags) bp.tags.push_back(t->ID);
      // A block that lies outside the address space is not sent; it keeps an error text instead of
      // a reply.
      if (!Addressable(b.Start, b.Quantity)) {
        bp.reply.error = fmt::format("addresses {}..{} lie outside 0..65535", b.Start, b.Start + b.Quantity - 1);
      } else {
        bp.reply = line_.Read(d_.unit, b.Area, static_cast<uint16_t>(b.Start), static_cast<uint16_t>(b.Quantity));
        // A stop request ends the run at once, and ProbeConfig then discards the partial results.
        if (bp.reply.kind == Reply::Kind::Stopped) return false;
      }
      if (bp.reply.ok()) {
        // Decoding all of a block's tags together records one decode error for the whole block;
        // findings reports it apart from the per-tag results.
        if (auto whole = services::resultsConvert(b.Tags, bp.reply.data); !whole) bp.decodeError = whole.error().Text();
      }
      // blockOf_ maps each tag to the index its block gets in d_.blocks, which is the vector's
      // size just before the block is appended.
      for (const models::Tag* t : b.Tags) blockOf_[t] = d_.blocks.size();
      blockTags_.emplace_back(b.Tags.begin(), b.Tags.end());
      d_.blocks.push_back(std::move(bp));
    }
    // silent_ is true when every block got no answer. The unit then counts as absent: its tags are
    // not read alone, and findings reports a single problem for the device.
    silent_ = !d_.blocks.empty() && std::all_of(d_.blocks.begin(), d_.blocks.end(), [](const BlockProbe& b) {
      return b.reply.kind == Reply::Kind::NoAnswer;
    });

    // Tags are reported ordered by area and offset; stable_sort keeps document order among tags at
    // the same address.
    std::vector<const models::Tag*> order;
    for (const models::Tag& t : eff_.Device.Tags) order.push_back(&t);
    std::stable_sort(order.begin(), order.end(), [](const models::Tag* a, const models::Tag* b) {
      return std::tie(a->Area, a->Offset) < std::tie(b->Area, b->Offset);
    });
    for (const models::Tag* t : order) {
      TagProbe tp;
      tp.tag = *t;
      // probeTag returns false only on a stop request, and the run then ends without findings.
      if (!probeTag(*t, tp)) return false;
      d_.tags.push_back(std::move(tp));
    }
    return findings();
  }

 private:
  // The single read of one address, made once per device.
  const Reply& single(int64_t area, int64_t address) {
    // Keyed by area and address, so tag reads and both diagnoses share one request per address.
    // The reply lives in a std::map node, so the returned reference stays valid while more entries
    // are added.
    auto key = std::make_pair(area, address);
    auto it = singles_.find(key);
    if (it == singles_.end())
      it = singles_.emplace(key, line_.Read(d_.unit, area, static_cast<uint16_t>(address), 1)).first;
    return it->second;
  }

  // Reads the tag one register or coil at a time; false when interrupted. On
  // a failure `tp` gets the failing address and reply.
  bool readAlone(const models::Tag& t, TagProbe& tp, bool fresh, Bytes& out) {
    // For coils the output is preset to the packed size and bits are set in place. For registers
    // it starts empty and grows by two bytes per register.
    out.assign(CoilArea(t.Area) ? static_cast<size_t>((t.Length + 7) / 8) : 0, 0);
    for (int64_t i = 0; i < t.Length; ++i) {
      Reply again;
      const Reply* r = nullptr;
      // fresh skips the cache and makes a new request; the re-read of a differing tag needs this.
      if (fresh) {
        again = line_.Read(d_.unit, t.Area, static_cast<uint16_t>(t.Offset + i), 1);
        r = &again;
      } else {
        r = &single(t.Area, t.Offset + i);
      }
      if (r->kind == Reply::Kind::Stopped) return false;
      // Stops at the first address whose reply failed, was empty, or was shorter than two bytes
      // for a register. An ok reply that is too short is recorded with the error "short answer".
      if (!r->ok() || r->data.empty() || (!CoilArea(t.Area) && r->data.size() < 2)) {
        tp.failedAddress = t.Offset + i;
        tp.failure = *r;
        if (r->ok()) tp.failure.error = "short answer";
        // Returns true because the run goes on; the caller finds the failure by testing
        // failedAddress.
        return true;
      }
      if (CoilArea(t.Area)) {
        // Only bit 0 of a one-coil answer holds the coil's value.
        if (r->data[0] & 1) out[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
      } else {
        // Only the first two bytes of the reply are taken, however long it is.
        out.insert(out.end(), r->data.begin(), r->data.begin() + 2);
      }
    }
    return true;
  }

  bool probeTag(const models::Tag& t, TagProbe& tp) {
    const BlockProbe* block = nullptr;
    // Fills in the block's view of the tag first, then the view from single reads, and finally
    // picks one State. Returns false only on a stop request.
    if (auto it = blockOf_.find(&t); it != blockOf_.end()) block = &d_.blocks[it->second];
    if (block != nullptr && block->reply.ok()) {
      // Cut fails when the tag does not lie within the block's answer; the block's decode error,
      // if there is one, is then shown instead.
      tp.blockBytes = Cut(t.Area, block->start, block->reply.data, t.Offset, t.Length);
      if (tp.blockBytes) {
        auto v = Decode(t, *tp.blockBytes);
        tp.blockValue = v ? *v : v.error().Text();
      } else {
        tp.blockValue = block->decodeError.empty() ? "not in the answer" : block->decodeError;
      }
    } else if (block != nullptr) {
      tp.blockValue = Describe(block->reply);
    }
    // The unit never answered, so no single reads are spent on its tags.
    if (silent_) {
      tp.state = TagProbe::State::NoAnswer;
      tp.failure = d_.blocks.front().reply;
      return true;
    }
    // A tag with an invalid area or with addresses outside 0..65535 is marked Failed without any
    // request.
    if (!Addressable(t.Offset, t.Length) || t.Area < 1 || t.Area > 4) {
      tp.state = TagProbe::State::Failed;
      tp.failure.error = t.Area < 1 || t.Area > 4 ? "读取区域配置错误"
                                                  : fmt::format("addresses {}..{} lie outside 0..65535", t.Offset,
                                                                t.Offset + t.Length - 1);
      return true;
    }
    Bytes alone;
    // Reads through the cache, so tags that share addresses cost one request per address.
    if (!readAlone(t, tp, false, alone)) return false;
    if (tp.failedAddress >= 0) {
      const Reply& f = tp.failure;
      // The kind of the failing reply picks the state: exception, no answer, or Failed for
      // anything else.
      tp.state = f.kind == Reply::Kind::Exception  ? TagProbe::State::Exception
                 : f.kind == Reply::Kind::NoAnswer ? TagProbe::State::NoAnswer
                                                   : TagProbe::State::Failed;
      tp.singleValue = Describe(f);
      return true;
    }
    tp.singleBytes = alone;
    auto sv = Decode(t, alone);
    tp.singleValue = sv ? *sv : sv.error().Text();
    if (!sv) {
      tp.state = TagProbe::State::DecodeError;
      tp.decodeError = tp.singleValue;
      return true;
    }
    // The tag has no block bytes. If the block answered, cutting or decoding the tag failed, so
    // the state is DecodeError. If the block was refused or the tag has no block, there is nothing
    // to compare with, so the state is BlockRefused.
    if (!tp.blockBytes) {
      if (block != nullptr && block->reply.ok()) {
        tp.state = TagProbe::State::DecodeError;
        tp.decodeError = tp.blockValue;
      } else {
        tp.state = TagProbe::State::BlockRefused;  // nothing to compare the single reads with
      }
      return true;
    }
    // The raw bytes are compared, not the decoded values, so any byte that differs counts.
    if (*tp.blockBytes == alone) {
      tp.state = TagProbe::State::Agrees;
      return true;
    }
    // A live value may have moved between the block and the single reads:
    // read it alone once more; if that changed too, nothing can be said.
    Bytes again;
    // The re-read uses a scratch TagProbe, so a failure there does not overwrite the single read
    // already recorded in tp.
    TagProbe scratch;
    if (!readAlone(t, scratch, true, again)) return false;
    // Differs only when the fresh read succeeds and repeats the first single read, which leaves
    // the block as the odd one out. Any other outcome counts as a moving value (Changing).
    tp.state = scratch.failedAddress < 0 && again == alone ? TagProbe::State::Differs : TagProbe::State::Changing;
    return true;
  }

  void add(bool problem, std::string what, std::string suggestion = {}) {
    // problem true marks a finding that makes the device disagree; false marks a note.
    d_.findings.push_back({problem, std::move(what), std::move(suggestion)});
  }

  // Block findings are notes on a device that reads register by register: its blocks are never read.
  void addBlock(std::string what, std::string suggestion = {}) {
    // With singleRegisterRead on, the finding becomes a note and its suggestion is dropped.
    if (d_.singleRegisterRead) {
      add(false, what + " (not used: the device reads register by register)");
      return;
    }
    add(true, std::move(what), std::move(suggestion));
  }

  // The block's tags in blocks that cover none of `holes` and span at most
  // `most` addresses: "0-3 and 10-11".
  std::string split(size_t block, const std::vector<int64_t>& holes, int64_t most) const {
    // groups holds inclusive address ranges, built while the tags are visited in ascending offset.
    std::vector<std::pair<int64_t, int64_t>> groups;
    for (const models::Tag* t : blockTags_[block]) {
      // A tag with length 0 or less still counts as one address.
      const int64_t ts = t->Offset, te = t->Offset + std::max<int64_t>(t->Length, 1) - 1;
      if (!groups.empty()) {
        auto& [gs, ge] = groups.back();
        const int64_t end = std::max(ge, te);
        // A tag joins the current group when no hole lies between the group's end and the new end
        // and the group still spans at most most addresses. Example: tags 0-1, 2-3 and 10-11 with
        // hole 5 and most 125 give "0-3 and 10-11".
        const bool hole = std::any_of(holes.begin(), holes.end(), [&](int64_t h) { return h > ge && h <= end; });
        if (!hole && end - gs + 1 <= most) {
          ge = end;
          continue;
        }
      }
      groups.emplace_back(ts, te);
    }
    std::string out;
    for (size_t i = 0; i < groups.size(); ++i) {
      // No separator before the first group, " and " before the last, ", " between the others.
      out += i == 0 ? "" : i + 1 == groups.size() ? " and " : ", ";
      out += groups[i].first == groups[i].second ? std::to_string(groups[i].first)
                                                 : fmt::format("{}-{}", groups[i].first, groups[i].second);
    }
    return out;
  }

  // The planner joins neighbouring tags by fixed rules and has no setting for
  // a hole or a span: the suggestion names the blocks that would work and the
  // one setting that avoids the block today.
  std::string excludeHole(size_t block, const std::vector<int64_t>& holes) const {
    const BlockProbe& b = d_.blocks[block];
    // A single hole is named as one address; several holes are listed as ranges after the area
    // name.
    const std::string where =
        holes.size() == 1 ? Where(b.area, holes.front()) : AreaName(b.area) + " " + AddressRanges(holes);
    // The suggested split uses the area's largest read quantity as the span limit.
    return fmt::format(
        "exclude the hole ({}): read {} {} as separate blocks instead of {}-{}. The planner has no setting for holes "
        "(it joins tags up to 10 {} apart); the setting that avoids this block is \"singleRegisterRead\": true on "
        "the device ({}.device.settings)",
        where, AreaName(b.area), split(block, holes, services::maxReadQuantity(b.area)), b.start,
        b.start + b.quantity - 1, CoilArea(b.area) ? "coils" : "registers", d_.path);
  }

  std::string smallerSpan(size_t block, int64_t largest) const {
    // largest is the most the device accepted in one read; split uses it as the span limit, with
    // no holes.
    const BlockProbe& b = d_.blocks[block];
    return fmt::format(
        "a smaller span: at most {} per read, so {} {} instead of {}-{}. The planner has no setting for the span (it "
        "caps a block at 125 registers or 2000 coils); the setting that avoids this block is \"singleRegisterRead\": "
        "true on the device ({}.device.settings)",
        Count(largest, b.area), AreaName(b.area), split(block, {}, largest), b.start, b.start + b.quantity - 1,
        d_.path);
  }

  // Why a block was refused: a hole in its span, or its size.
  bool diagnoseRefusal(size_t index) {
    // Reads every address of the refused block alone, through the cache, and sorts the failures.
    // Exception 2 at an address no tag covers is a hole; exception 2 at a tag's own address is a
    // tag problem; any other failure goes to others.
    const BlockProbe& b = d_.blocks[index];
    std::vector<int64_t> holes, tagHoles, others;
    std::set<int64_t> tagAddresses;
    // Collects the addresses of every tag of the device in this area, not only those of the
    // block's tags.
    for (const models::Tag& t : eff_.Device.Tags)
      if (t.Area == b.area)
        for (int64_t i = 0; i < t.Length; ++i) tagAddresses.insert(t.Offset + i);
    for (int64_t a = b.start; a < b.start + b.quantity; ++a) {
      const Reply& r = single(b.area, a);
      if (r.kind == Reply::Kind::Stopped) return false;
      if (r.ok()) continue;
      if (r.kind == Reply::Kind::Exception && r.exception == 2) {
        (tagAddresses.count(a) ? tagHoles : holes).push_back(a);
      } else {
        others.push_back(a);
      }
    }
    const std::string refused = fmt::format("block {} refused: {}", Span(b.area, b.start, b.quantity), Describe(b.reply));
    // Order of diagnosis: holes first, then failing tag addresses or other failures, which are
    // left to the tag findings. Only when every address answers alone is the block size searched.
    if (!holes.empty()) {
      addBlock(fmt::format("{}; read alone, {} {} answer{} exception 2 (illegal data address): a hole in its span",
                           refused, holes.size() == 1 ? "address" : "addresses", AddressRanges(holes),
                           holes.size() == 1 ? "s" : ""),
               excludeHole(index, holes));
      return true;
    }
    if (!tagHoles.empty() || !others.empty()) {
      // A tag's own address fails alone as well: the tag's finding says what to do.
      addBlock(fmt::format("{}; read alone, {} of its tags' addresses fail as well (below)", refused,
                           AddressRanges(tagHoles.empty() ? others : tagHoles)));
      return true;
    }
    // Searches for the largest quantity the device accepts from the block's start, which costs
    // further requests.
    BlockLimit lim = FindLargestBlock(line_, d_.unit, b.area, b.start, b.quantity);
    if (lim.interrupted) return false;
    // If the full quantity is accepted this time, the first refusal was only intermittent.
    if (lim.largest < b.quantity) {
      const BlockTry* no = lim.refusal();
      std::string what = fmt::format("{}; every address of it answers alone, and the device takes at most {} per read "
                                     "there ({} refused: {})",
                                     refused, Count(lim.largest, b.area),
                                     no ? Count(no->quantity, b.area) : std::string("more"),
                                     no ? Describe(no->reply) : std::string("-"));
      // The max with 1 keeps split's span limit positive even when no read was accepted.
      addBlock(std::move(what), smallerSpan(index, std::max<int64_t>(lim.largest, 1)));
    } else {
      addBlock(refused + "; the same block was accepted when tried again: the device refuses it only at times");
    }
    return true;
  }

  // What makes a block's values differ from single reads: a register left
  // out (later values shifted), every second register zero, or neither.
  bool diagnoseDifference(size_t index, const std::vector<std::string>& tags) {
    const BlockProbe& b = d_.blocks[index];
    const std::string head =
        fmt::format("block {}: {} from single reads", Span(b.area, b.start, b.quantity),
                    tags.size() == 1 ? "tag " + tags.front() + " differs" : fmt::format("tags {} differ", fmt::join(tags, ", ")));
    const std::string advice = SingleRegisterReadAdvice(d_.path);
    if (CoilArea(b.area)) {
      addBlock(head, advice);
      return true;
    }
    // Registers are compared as 16-bit big-endian values: B from the block answer and S from the
    // single reads. An entry stays empty when its bytes are missing or its single read failed.
    const auto q = static_cast<size_t>(b.quantity);
    std::vector<std::optional<uint16_t>> B(q), S(q);
    for (size_t k = 0; k < q; ++k) {
      if (2 * k + 1 < b.reply.data.size())
        B[k] = static_cast<uint16_t>(b.reply.data[2 * k] << 8 | b.reply.data[2 * k + 1]);
      const Reply& r = single(b.area, b.start + static_cast<int64_t>(k));
      if (r.kind == Reply::Kind::Stopped) return false;
      if (r.ok() && r.data.size() >= 2) S[k] = static_cast<uint16_t>(r.data[0] << 8 | r.data[1]);
    }
    // First test: the block gives 0 at every odd index while the even indexes match the single
    // reads. It only counts with evidence, an odd register that is nonzero when read alone.
    // Example: block 5,0,7,0 and singles 5,3,7,4 match.
    bool zeroes = true, evidence = false;
    for (size_t k = 0; k < q && zeroes; ++k) {
      if (!B[k]) continue;
      if (k % 2 == 1) {
        zeroes = *B[k] == 0;
        evidence = evidence || (S[k] && *S[k] != 0);
      } else if (S[k]) {
        zeroes = *B[k] == *S[k];
      }
    }
    if (zeroes && evidence) {
      addBlock(head + "; the block answers 0 for every second register, which read alone are not 0", advice);
      return true;
    }
    // k0 is the first register where the block and single values differ, or q when none does.
    size_t k0 = q;
    for (size_t k = 0; k < q; ++k)
      if (B[k] && S[k] && *B[k] != *S[k]) {
        k0 = k;
        break;
      }
    // Second test: from k0 on, each block value equals the single read of the next register.
    // Example: singles 1,2,3,4 and block 1,3,4,… give k0 1, so the hole is at start+1.
    bool shifted = k0 + 1 < q && S[k0 + 1] && B[k0] && *B[k0] == *S[k0 + 1];
    for (size_t j = k0; shifted && j + 1 < q; ++j)
      if (B[j] && S[j + 1] && *B[j] != *S[j + 1]) shifted = false;
    if (shifted) {
      const int64_t hole = b.start + static_cast<int64_t>(k0);
      addBlock(fmt::format("{}; from {} on, the block gives each register the value of the next one: the device "
                           "leaves {} out of block reads and shifts every later value",
                           head, Where(b.area, hole), Where(b.area, hole)),
               excludeHole(index, {hole}));
      return true;
    }
    // Neither pattern fits: the finding names the first differing register, if any, and suggests
    // reading register by register.
    addBlock(k0 < q ? fmt::format("{}; the first register that differs is {}", head,
                                  Where(b.area, b.start + static_cast<int64_t>(k0)))
                    : head,
             advice);
    return true;
  }

  // Returns false only on a stop request during diagnosis. Block findings come first, in plan
  // order, followed by at most one finding per tag.
  bool findings() {
    if (silent_) {
      add(true,
          fmt::format("unit {} does not answer: {} on every block read", d_.unit, Describe(d_.blocks.front().reply)),
          fmt::format("check \"unit\", \"ip\" and \"port\" of the device; `modbus_rtutcp probe scan {}` lists the "
                      "units that answer there",
                      d_.address));
      return true;
    }
    for (size_t i = 0; i < d_.blocks.size(); ++i) {
      const BlockProbe& b = d_.blocks[i];
      // A block that was never sent because it lies outside the address space gets its stored
      // error; any other refusal is diagnosed with further reads.
      if (!b.reply.ok()) {
        if (!Addressable(b.start, b.quantity)) {
          addBlock(fmt::format("block of {} at {}: {}", Count(b.quantity, b.area), b.start, b.reply.error));
        } else if (!diagnoseRefusal(i)) {
          return false;
        }
        continue;
      }
      // Reported with add, not addBlock, so it stays a problem even when singleRegisterRead is on.
      if (!b.decodeError.empty())
        add(true, fmt::format("block {}: its answer does not decode: {}", Span(b.area, b.start, b.quantity),
                              b.decodeError),
            "check the dataType and length of its tags (`modbus_rtutcp --check-config`)");
      std::vector<std::string> differ;
      // Tags in state Differs are matched to this block by id.
      for (const TagProbe& t : d_.tags)
        if (t.state == TagProbe::State::Differs && std::find(b.tags.begin(), b.tags.end(), t.tag.ID) != b.tags.end())
          differ.push_back(t.tag.ID);
      if (!differ.empty() && !diagnoseDifference(i, differ)) return false;
    }
    for (const TagProbe& t : d_.tags) {
      // A failure names the address that failed; otherwise the tag's offset is used.
      const std::string at = Where(t.tag.Area, t.failedAddress >= 0 ? t.failedAddress : t.tag.Offset);
      switch (t.state) {
        case TagProbe::State::Exception:
          // Only exception 2 (illegal data address) comes with a suggestion.
          add(true,
              fmt::format("tag {}: {} answers {} read alone", t.tag.ID, at, Describe(t.failure)),
              t.failure.exception == 2
                  ? "check the tag's offset and area: the device has nothing there (with \"autoAddr\" the offset "
                    "configured is one above the address read)"
                  : std::string());
          break;
        case TagProbe::State::NoAnswer:
          add(true, fmt::format("tag {}: {} gets no answer read alone", t.tag.ID, at));
          break;
        case TagProbe::State::Failed:
          add(true, fmt::format("tag {}: {}: {}", t.tag.ID, at, Describe(t.failure)));
          break;
        case TagProbe::State::DecodeError:
          add(true, fmt::format("tag {}: does not decode as {}: {}", t.tag.ID, t.tag.DataType, t.decodeError),
              "check the tag's dataType and length (`modbus_rtutcp --check-config`)");
          break;
        case TagProbe::State::Changing:
          // A changing value is a note, not a problem, so it does not make the device disagree.
          add(false, fmt::format("tag {}: its value changed between reads ({} in the block, {} alone): not compared",
                                 t.tag.ID, t.blockValue, t.singleValue));
          break;
        // Agrees, Differs, BlockRefused and NotRead add no finding of their own here.
        default:
          break;
      }
    }
    return true;
  }

  Line& line_;
  const models::Device& eff_;
  DeviceProbe& d_;
  std::map<std::pair<int64_t, int64_t>, Reply> singles_;
  // Index into d_.blocks for each tag that has a block; a tag absent from the plan has no entry.
  std::map<const models::Tag*, size_t> blockOf_;
  std::vector<std::vector<const models::Tag*>> blockTags_;  // per block, ascending offset
  // Set once all blocks have been read; probeTag and findings both depend on it.
  bool silent_ = false;
};

// These names appear in the text table and as the JSON state.
const char* StateName(TagProbe::State s) {
  switch (s) {
    case TagProbe::State::Agrees:
      return "agrees";
    case TagProbe::State::Differs:
      return "DIFFERS";
    case TagProbe::State::Changing:
      return "changing";
    case TagProbe::State::BlockRefused:
      return "block refused";
    case TagProbe::State::Exception:
      return "exception";
    case TagProbe::State::NoAnswer:
      return "no answer";
    case TagProbe::State::Failed:
      return "failed";
    case TagProbe::State::DecodeError:
      return "decode error";
    case TagProbe::State::NotRead:
      return "not read";
  }
  return "";
}

std::chrono::milliseconds Millis(std::optional<int64_t> v, int64_t unitMs) {
  // A missing or negative value counts as 0; unitMs is 1000 for settings in seconds and 1 for
  // settings in milliseconds.
  return std::chrono::milliseconds(std::max<int64_t>(v.value_or(0), 0) * unitMs);
}

}  // namespace

bool DeviceProbe::agrees() const {
  // A device agrees only once it is probed and none of its findings is a problem; notes are
  // allowed.
  return probed && std::none_of(findings.begin(), findings.end(), [](const Finding& f) { return f.problem; });
}

bool ConfigReport::agrees() const {
  // A report with no devices agrees when there is no error and no interruption.
  return error.empty() && !interrupted &&
         std::all_of(devices.begin(), devices.end(), [](const DeviceProbe& d) { return d.agrees(); });
}

ConfigReport ProbeConfig(std::string_view document, const services::BootstrapDriverKeys& keys, Stopper* stopper,
                         const std::function<void(const std::string&)>& progress) {
  ConfigReport rep;
  const auto started = Clock::now();
  // A parse failure stops the probe before any connection and is reported as the daemon's refusal.
  auto parsed = models::ParseConfig(document);
  if (!parsed) {
    rep.error = "the daemon refuses this document: " + parsed.error().Text();
    return rep;
  }
  rep.configId = parsed->ID;
  // Settings merge in three levels: instance settings with the bootstrap keys, then each table's
  // settings, then each device's. Any failure ends the probe with that error.
  auto inst = services::instanceSettings(parsed->Device.Settings, keys);
  if (!inst) {
    rep.error = inst.error().Text();
    return rep;
  }
  // Effective records, in document order, with where each came from.
  std::vector<models::Device> effective;
  for (size_t ti = 0; ti < parsed->Tables.size(); ++ti) {
    const models::Table& table = parsed->Tables[ti];
    // Tables without devices are skipped before their settings are checked.
    if (table.Devices.empty()) continue;
    auto ts = services::tableSettings(table, *inst);
    if (!ts) {
      rep.error = ts.error().Text();
      return rep;
    }
    for (size_t di = 0; di < table.Devices.size(); ++di) {
      auto eff = services::deviceMerge(table, table.Devices[di], *ts);
      if (!eff) {
        rep.error = eff.error().Text();
        return rep;
      }
      // Devices with no tags are left out of the report entirely.
      if (eff->Device.Tags.empty()) continue;  // never polled
      DeviceProbe d;
      d.table = table.ID;
      d.id = table.Devices[di].ID;
      d.path = fmt::format("tables[{}].devices[{}]", ti, di);
      d.address = models::AddressText(eff->Device.Settings);
      // A missing unit becomes 0.
      d.unit = static_cast<uint8_t>(eff->Device.Settings.Unit.value_or(0));
      d.singleRegisterRead = eff->Device.Settings.SingleRegisterRead;
      rep.devices.push_back(std::move(d));
      // effective and rep.devices stay index-aligned: entry i of each describes the same device.
      effective.push_back(std::move(*eff));
    }
  }

  // Gateway by gateway, in the order their first devices appear; the report
  // keeps the devices in document order.
  for (size_t i = 0; i < rep.devices.size(); ++i) {
    // The first device with an address supplies that gateway's time-out (in seconds) and its sleep
    // and delay (in milliseconds); later devices on that address share this line.
    auto it = std::find_if(rep.gateways.begin(), rep.gateways.end(),
                           [&](const GatewayLine& g) { return g.address == rep.devices[i].address; });
    if (it != rep.gateways.end()) continue;
    const models::Settings& s = effective[i].Device.Settings;
    rep.gateways.push_back({rep.devices[i].address, Millis(s.Timeout, 1000), Millis(s.Sleep, 1), Millis(s.Delay, 1),
                            rep.devices[i].table + "/" + rep.devices[i].id});
  }
  size_t done = 0;
  for (const GatewayLine& g : rep.gateways) {
    // After an interruption the remaining gateways are not probed, and their devices stay
    // unprobed.
    if (rep.interrupted) break;
    std::vector<size_t> devices;
    for (size_t i = 0; i < rep.devices.size(); ++i)
      if (rep.devices[i].address == g.address) devices.push_back(i);
    Line line({g.address, g.timeout, g.sleep, g.delay, stopper});
    if (auto c = line.Connect(); !c) {
      // A connect that failed while a stop was requested counts as an interruption.
      if (stopper != nullptr && stopper->Requested()) {
        rep.interrupted = true;
        break;
      }
      // Every read would dial again and fail the same way.
      for (size_t i : devices) {
        // Each device on the unreachable gateway is marked probed with one problem, and none of
        // its reads are tried.
        rep.devices[i].probed = true;
        rep.devices[i].findings.push_back({true, "cannot reach the gateway: " + c.error().Text(),
                                           "check \"ip\" and \"port\" of the device and that the gateway accepts "
                                           "connections"});
      }
      done += devices.size();
      continue;
    }
    for (size_t i : devices) {
      DeviceProbe& d = rep.devices[i];
      if (progress)
        progress(fmt::format("config: {}/{} at {} ({} of {}), {} requests", d.table, d.id, g.address, done + 1,
                             rep.devices.size(), rep.requests + line.requests()));
      DeviceRun run(line, effective[i], d);
      const bool finished = run.Run();
      if (!finished) {
        rep.interrupted = true;
        // A device interrupted mid-run keeps no partial results and stays unprobed, so the text
        // shows it as "not probed (interrupted)".
        d.blocks.clear();
        d.tags.clear();
        d.findings.clear();
        break;
      }
      d.probed = true;
      ++done;
    }
    // Added after the loop, so the requests of an interrupted gateway are included too.
    rep.requests += line.requests();
  }
  rep.elapsed = Clock::now() - started;
  return rep;
}

std::string ConfigText(const ConfigReport& r) {
  std::string out;
  // A document or settings error prints only the error, since nothing was probed.
  if (!r.error.empty()) return "probe of configuration: " + r.error + "\nFAILED: nothing probed\n";
  out += fmt::format("probe of configuration \"{}\": {} polled device{} on {} gateway{}\n", r.configId,
                     r.devices.size(), r.devices.size() == 1 ? "" : "s", r.gateways.size(),
                     r.gateways.size() == 1 ? "" : "s");
  for (const GatewayLine& g : r.gateways)
    out += fmt::format("gateway {}: time-out {} ms, pause {} ms before each request, re-dial after {} ms (settings of "
                       "{})\n",
                       g.address, g.timeout.count(), g.sleep.count(), g.delay.count(), g.settingsFrom);
  // Totals over all devices, used by the summary line.
  size_t tags = 0, agree = 0, differ = 0, refused = 0, exceptions = 0, devicesOk = 0;
  for (const DeviceProbe& d : r.devices) {
    out += fmt::format("\n{}/{}: unit {} at {}{}\n", d.table, d.id, d.unit, d.address,
                       d.singleRegisterRead ? ", singleRegisterRead" : "");
    if (!d.probed) {
      out += "  not probed (interrupted)\n";
      continue;
    }
    if (!d.blocks.empty()) out += fmt::format("  block reads ({}):\n", d.blocks.size());
    TextTable bt({"area", "start", "quantity", "dataType", "tags", "answer"});
    for (const BlockProbe& b : d.blocks) {
      // Every block whose reply is not ok counts as refused, including blocks that were never
      // sent.
      refused += b.reply.ok() ? 0 : 1;
      bt.Row({AreaName(b.area), std::to_string(b.start), std::to_string(b.quantity), b.dataType,
              fmt::format("{}", fmt::join(b.tags, " ")), Describe(b.reply)});
    }
    if (!d.blocks.empty()) bt.Print(out, "    ");
    if (!d.tags.empty()) out += fmt::format("  tags ({}), each read in its block and alone:\n", d.tags.size());
    TextTable tt({"id", "address", "dataType", "block", "alone", "result"});
    for (const TagProbe& t : d.tags) {
      ++tags;
      agree += t.state == TagProbe::State::Agrees ? 1 : 0;
      differ += t.state == TagProbe::State::Differs ? 1 : 0;
      exceptions += t.state == TagProbe::State::Exception ? 1 : 0;
      tt.Row({t.tag.ID, Where(t.tag.Area, t.tag.Offset), t.tag.DataType, t.blockValue.empty() ? "-" : t.blockValue,
              t.singleValue.empty() ? "-" : t.singleValue, StateName(t.state)});
    }
    if (!d.tags.empty()) tt.Print(out, "    ");
    if (d.findings.empty()) {
      out += "  everything agrees\n";
    } else {
      for (const Finding& f : d.findings) {
        out += fmt::format("  {}: {}\n", f.problem ? "PROBLEM" : "note", f.what);
        if (!f.suggestion.empty()) out += "    suggest: " + f.suggestion + "\n";
      }
    }
    devicesOk += d.agrees() ? 1 : 0;
  }
  out += fmt::format("\n{}: {} of {} device{} agree; {} tag{}: {} agree, {} differ, {} answer with an exception; {} "
                     "block{} refused; {} request{} in {:.1f} s{}\n",
                     r.agrees() ? "ok" : "FAILED", devicesOk, r.devices.size(), r.devices.size() == 1 ? "" : "s", tags,
                     tags == 1 ? "" : "s", agree, differ, exceptions, refused, refused == 1 ? "" : "s", r.requests,
                     r.requests == 1 ? "" : "s", std::chrono::duration<double>(r.elapsed).count(),
                     r.interrupted ? " (interrupted)" : "");
  return out;
}

std::string ConfigJson(const ConfigReport& r) {
  using J = nlohmann::ordered_json;
  J j;
  j["config"] = r.configId;
  j["agrees"] = r.agrees();
  if (!r.error.empty()) j["error"] = r.error;
  j["interrupted"] = r.interrupted;
  j["requests"] = r.requests;
  // The elapsed time is rounded to microseconds and shown in milliseconds, so 1.2345678 s gives
  // 1234.568.
  j["elapsedMs"] = static_cast<double>(std::chrono::round<std::chrono::microseconds>(r.elapsed).count()) / 1000.0;
  auto& gws = j["gateways"] = J::array();
  for (const GatewayLine& g : r.gateways)
    gws.push_back({{"address", g.address},
                   {"timeoutMs", g.timeout.count()},
                   {"sleepMs", g.sleep.count()},
                   {"delayMs", g.delay.count()},
                   {"settingsFrom", g.settingsFrom}});
  auto& devs = j["devices"] = J::array();
  for (const DeviceProbe& d : r.devices) {
    J dj;
    dj["table"] = d.table;
    dj["id"] = d.id;
    dj["path"] = d.path;
    dj["gateway"] = d.address;
    dj["unit"] = d.unit;
    dj["singleRegisterRead"] = d.singleRegisterRead;
    dj["probed"] = d.probed;
    dj["agrees"] = d.agrees();
    auto& blocks = dj["blocks"] = J::array();
    for (const BlockProbe& b : d.blocks) {
      J bj{{"area", b.area}, {"start", b.start}, {"quantity", b.quantity}, {"dataType", b.dataType}, {"tags", b.tags},
           {"ok", b.reply.ok()}, {"outcome", Describe(b.reply)}};
      // The exception code is present only when the reply was an exception.
      if (b.reply.kind == Reply::Kind::Exception) bj["exception"] = b.reply.exception;
      if (!b.decodeError.empty()) bj["decodeError"] = b.decodeError;
      blocks.push_back(std::move(bj));
    }
    auto& tags = dj["tags"] = J::array();
    for (const TagProbe& t : d.tags) {
      J tj{{"id", t.tag.ID}, {"area", t.tag.Area}, {"address", t.tag.Offset}, {"length", t.tag.Length},
           {"dataType", t.tag.DataType}, {"state", StateName(t.state)}};
      // Raw bytes appear as spaced hex when available, so the block and single reads can be
      // compared byte by byte.
      if (t.blockBytes) tj["blockBytes"] = Hex(*t.blockBytes);
      if (t.singleBytes) tj["aloneBytes"] = Hex(*t.singleBytes);
      if (!t.blockValue.empty()) tj["block"] = t.blockValue;
      if (!t.singleValue.empty()) tj["alone"] = t.singleValue;
      if (t.failedAddress >= 0) tj["failedAddress"] = t.failedAddress;
      if (t.failure.kind == Reply::Kind::Exception) tj["exception"] = t.failure.exception;
      tags.push_back(std::move(tj));
    }
    auto& findings = dj["findings"] = J::array();
    for (const Finding& f : d.findings) {
      J fj{{"problem", f.problem}, {"what", f.what}};
      if (!f.suggestion.empty()) fj["suggestion"] = f.suggestion;
      findings.push_back(std::move(fj));
    }
    devs.push_back(std::move(dj));
  }
  // Indents by 2. Invalid UTF-8 coming from device strings is replaced instead of making dump
  // throw.
  return j.dump(2, ' ', false, J::error_handler_t::replace) + "\n";
}

}  // namespace probe
