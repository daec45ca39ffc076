// Configuration documents from random bytes: parse, merge every device, plan
// its reads, and check what a poll relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/targets.h"
#include "internal/models/collect.h"
#include "internal/models/models.h"
#include "internal/services/device/merge.h"
#include "internal/services/device/plan.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkPlan(const models::Device& d, const services::ReadPlan& plan) {
  size_t seen = 0;
  for (const services::ReadBlock& b : plan) {
    check(!b.Tags.empty());
    const models::Tag& first = *b.Tags.front();
    check(b.Start == first.Offset);
    bool sane = true;  // lengths of at least 1 and addresses far from overflow
    for (size_t i = 0; i < b.Tags.size(); ++i) {
      const models::Tag* t = b.Tags[i];
      check(t >= d.Device.Tags.data() && t < d.Device.Tags.data() + d.Device.Tags.size());
      check(t->Area == b.Area && t->DataType == b.DataType);
      if (i > 0) check(b.Tags[i - 1]->Offset <= t->Offset);
      sane = sane && t->Length >= 1 && t->Length < (int64_t{1} << 40) && t->Offset > -(int64_t{1} << 40) &&
             t->Offset < (int64_t{1} << 40);
    }
    if (sane) {
      // The request covers every tag of the block.
      for (const models::Tag* t : b.Tags) check(t->Offset + t->Length <= b.Start + b.Quantity);
      // Past the protocol's cap only when the first tag alone is that long.
      const int64_t cap = services::maxReadQuantity(b.Area);
      if (cap > 0) check(b.Quantity <= cap || b.Quantity == first.Length);
    }
    seen += b.Tags.size();
  }
  check(seen == d.Device.Tags.size());
}

}  // namespace

namespace fuzz {

int ConfigInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  (void)models::ParseCommand(doc);
  (void)models::ParseTag(doc);
  auto cfg = models::ParseConfig(doc);
  // The dry run's collecting read meets the daemon's error first, and none
  // when the daemon reads the document.
  auto all = models::ConfigErrors(doc);
  check(cfg ? all.empty() : !all.empty() && all.front().Text() == cfg.error().Text());
  if (!cfg) return 0;
  services::BootstrapDriverKeys keys{.timeout = 0, .idle = 5, .sleep = -1, .delay = 20};
  services::ReadPlan plan;
  auto r = services::effectiveDevices(*cfg, keys, [&plan](models::Device&& d) {
    const auto& s = d.Device.Settings;
    check(s.Ip && s.Port && s.Unit && s.Interval && s.Timeout && s.Sleep && s.Idle && s.Delay && s.AutoAddr &&
          s.OverWrite);
    for (const models::Tag& t : d.Device.Tags) check(t.Length != 0);
    services::tagsTrim(d, plan);
    checkPlan(d, plan);
  });
  check(r.has_value());  // the merge has no failing input
  return 0;
}

}  // namespace fuzz
