/*
 * Turns a Review into the operator's text. The header, or a refusal line, comes first. Then each
 * device gets a block with its settings, tag table and read plan, followed by a gateway table, the
 * findings with errors before warnings, and a closing summary. Everything is appended to one
 * string that the caller writes out.
 */
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/format.h"
#include "cmd/modbus_rtutcp/check_config_review.h"
#include "cmd/modbus_rtutcp/text_table.h"

namespace cmd {
namespace {

std::string Num(double v) { return base::PlainNumber(v); }
std::string Bool(bool v) { return v ? "true" : "false"; }

std::string AreaText(int64_t area) {
  switch (area) {
    case 1:
      return "1 coils";
    case 2:
      return "2 discrete inputs";
    case 3:
      return "3 holding registers";
    case 4:
      return "4 input registers";
    default:
      // An out-of-range area is shown with its number so the row still lines up with the finding.
      return std::to_string(area) + " (invalid)";
  }
}

std::string SettingsText(const models::Settings& s) {
  // Missing values print as an empty ip or as 0.
  return fmt::format("ip {}  port {}  unit {}  interval {}s  timeout {}s  sleep {}ms  delay {}ms  idle {}s",
                     s.Ip.value_or(""), s.Port.value_or(0), s.Unit.value_or(0), Num(s.Interval.value_or(0)),
                     s.Timeout.value_or(0), s.Sleep.value_or(0), s.Delay.value_or(0), s.Idle.value_or(0));
}

void PrintDevice(std::string& out, const DeviceReview& d) {
  const models::Settings& s = d.eff.Device.Settings;
  out += d.name + "\n";
  out += "  " + SettingsText(s) + "\n";
  out += fmt::format("  autoAddr {}  overWrite {}  singleRegisterRead {}\n", Bool(s.AutoAddr.value_or(false)),
                     Bool(s.OverWrite.value_or(false)), Bool(s.SingleRegisterRead));
  const auto& tags = d.eff.Device.Tags;
  if (tags.empty()) {
    out += "  tags: none, not polled\n";
  } else {
    out += fmt::format("  tags ({}):\n", tags.size());
    TextTable t({"id", "area", "offset", "address", "dataType", "length", "index"});
    for (size_t i = 0; i < tags.size(); ++i) {
      const models::Tag& tag = tags[i];
      // "offset" is the offset as written and "address" the effective one, so with autoAddr an
      // offset of 1 shows address 0. d.offsets holds one entry per merged tag, as CheckTable fills
      // it.
      t.Row({tag.ID, AreaText(tag.Area), std::to_string(d.offsets[i]), std::to_string(tag.Offset), tag.DataType,
             std::to_string(tag.Length), tag.Index ? std::to_string(*tag.Index) : "-"});
    }
    t.Print(out, "    ");
    // Register by register there are no blocks to list, only the request count.
    if (s.SingleRegisterRead) {
      out +=
          fmt::format("  reads: register by register, {} request{} per poll\n", d.requests, d.requests == 1 ? "" : "s");
    } else {
      // Here the number of listed reads equals d.requests, since PlanReads makes one request per
      // block.
      out += fmt::format("  reads ({} request{} per poll):\n", d.reads.size(), d.reads.size() == 1 ? "" : "s");
      TextTable r({"area", "start", "quantity", "dataType", "tags"});
      for (const ReadRow& b : d.reads)
        r.Row({AreaText(b.area), std::to_string(b.start), std::to_string(b.quantity), b.dataType, b.tags});
      r.Print(out, "    ");
    }
  }
  if (!d.eff.Device.Commands.empty()) {
    std::string names;
    for (const models::Command& c : d.eff.Device.Commands)
      names += fmt::format("{}{} ({} op{})", names.empty() ? "" : ", ", c.Name.empty() ? c.ID : c.Name, c.Ops.size(),
                           c.Ops.size() == 1 ? "" : "s");
    out += "  commands: " + names + "\n";
  }
  out += "\n";
}

void PrintGateways(std::string& out, const std::vector<GatewayReview>& gateways) {
  if (gateways.empty()) return;
  out += fmt::format("gateways ({}):\n", gateways.size());
  TextTable t({"address", "devices", "requests per round", "least pause per round", "shortest interval"});
  for (const GatewayReview& g : gateways)
    t.Row({g.address, std::to_string(g.devices), std::to_string(g.requests), Num(g.floorMs) + "ms",
           g.shortest ? Num(*g.shortest) + "s" : "-"});
  t.Print(out, "  ");
  out += "\n";
}

void PrintFindings(std::string& out, const Findings& f) {
  // Two passes print errors before warnings while keeping the order found within each kind.
  for (bool error : {true, false}) {
    for (const Problem& p : f.List()) {
      if (p.error != error) continue;
      out += error ? "error: " : "warning: ";
      if (!p.key.empty()) out += p.key + ": ";
      out += p.text;
      if (!p.where.empty()) {
        out += " (" + p.where;
        // The extra-device count is shown only when there is a `where`.
        if (p.more > 0) out += fmt::format(" and {} more device{}", p.more, p.more == 1 ? "" : "s");
        out += ")";
      }
      out += '\n';
    }
  }
}

}  // namespace

std::string ReportText(const Review& review) {
  std::string out;
  if (const auto& h = review.header) {
    out += fmt::format("configuration \"{}\" (name \"{}\", driverType \"{}\"): {} table{}\n", h->id, h->name,
                       h->driverType, h->tables, h->tables == 1 ? "" : "s");
    out += "defaults: " + SettingsText(h->defaults) + "\n\n";
  } else {
    out += "the daemon refuses this document: nothing of it is applied\n";
  }
  size_t polled = 0, tags = 0, requests = 0;
  for (const DeviceReview& d : review.devices) {
    PrintDevice(out, d);
    // Only devices with tags count as polled.
    polled += d.eff.Device.Tags.empty() ? 0 : 1;
    tags += d.eff.Device.Tags.size();
    requests += d.requests;
  }
  PrintGateways(out, review.gateways);
  PrintFindings(out, review.findings);
  const size_t devices = review.devices.size(), gateways = review.gateways.size();
  const size_t errors = review.findings.Count(true), warnings = review.findings.Count(false);
  out += fmt::format(
      "{}: {} device{} ({} polled), {} tag{}, {} read request{} per round, {} gateway{}, {} error{}, "
      "{} warning{}\n",
      errors == 0 ? "ok" : "FAILED", devices, devices == 1 ? "" : "s", polled, tags, tags == 1 ? "" : "s", requests,
      requests == 1 ? "" : "s", gateways, gateways == 1 ? "" : "s", errors, errors == 1 ? "" : "s", warnings,
      warnings == 1 ? "" : "s");
  return out;
}

}  // namespace cmd
