#include "driver/entity/write_point.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace entity {

base::Result<void> AppendJson(std::string& out, const WritePoint& w) {
  // Indices in key order, equal keys in list order, so that the last of each
  // run is the one that counts. (The index breaks ties: std::stable_sort would
  // take a buffer from the heap on every point.)
  thread_local std::vector<uint32_t> order;
  auto before = [&](uint32_t a, uint32_t b) {
    const int c = w.Fields[a].Key.compare(w.Fields[b].Key);
    return c < 0 || (c == 0 && a < b);
  };
  // A device's points name the same keys poll after poll, and a table's
  // devices share them: the last order, when it still holds, costs n - 1
  // comparisons instead of a sort's n log n.
  bool holds = order.size() == w.Fields.size();
  for (size_t k = 1; holds && k < order.size(); ++k) holds = before(order[k - 1], order[k]);
  if (!holds) {
    order.clear();
    for (uint32_t i = 0; i < w.Fields.size(); ++i) order.push_back(i);
    std::sort(order.begin(), order.end(), before);
  }

  for (const auto& f : w.Fields) {
    if (const double* d = std::get_if<double>(&f.Value); d && !std::isfinite(*d))
      return base::Fail("json: unsupported value: " + base::PlainNumber(*d));
  }

  out += "{\"id\":";
  base::json::AppendQuoted(out, w.ID);
  out += ",\"cid\":";
  base::json::AppendQuoted(out, w.CID);
  out += ",\"source\":";
  base::json::AppendQuoted(out, w.Source);
  out += ",\"fields\":{";
  bool first = true;
  for (size_t k = 0; k < order.size(); ++k) {
    const WritePointField& f = w.Fields[order[k]];
    if (k + 1 < order.size() && w.Fields[order[k + 1]].Key == f.Key) continue;
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, f.Key);
    out += ':';
    if (const double* d = std::get_if<double>(&f.Value))
      base::AppendJsonNumber(out, *d);
    else
      base::json::AppendQuoted(out, std::get<std::string>(f.Value));
  }
  out += "},\"time\":";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, w.UnixTime);
  out.append(buf, r.ptr);
  out += ",\"fieldTypes\":";
  if (w.FieldTypes == nullptr) {
    out += "null";
  } else {
    out += '{';
    first = true;
    for (const auto& [k, v] : *w.FieldTypes) {
      if (!first) out += ',';
      first = false;
      base::json::AppendQuoted(out, k);
      out += ':';
      base::json::AppendQuoted(out, v);
    }
    out += '}';
  }
  out += '}';
  return base::Ok();
}

}  // namespace entity
