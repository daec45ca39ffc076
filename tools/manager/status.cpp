// `status`: the daemon's diagnostics endpoint as two tables an operator can
// read at a glance: which gateways answer, which devices publish.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "tools/manager/manager.h"

namespace manager {

namespace {

// "key=value" words of one line, after its first word.
std::string Field(const std::string& line, const std::string& key) {
  // Skips the first word, then returns the value of the first word that starts with key followed
  // by '=', so key host does not match hostname=x. Returns empty when the key is absent, which
  // leaves the table cell empty.
  std::istringstream in(line);
  std::string word;
  in >> word;  // the name
  while (in >> word)
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  return "";
}

std::string FirstWord(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  return word;
}

// Rows of cells, columns padded to their widest cell.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  // Each column's width is its longest cell over all rows, and rows may differ in length. Every
  // cell but the last is followed by width minus its length plus two spaces, so under GATEWAY (7
  // wide) a cell g1 is followed by 7 spaces.
  std::vector<size_t> width;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

// A bare gateways or devices line sets the section. Only lines indented by two spaces under it
// become rows, each named by its first word.
std::string FormatStatus(std::string_view vars) {
  std::vector<std::vector<std::string>> gateways{{"GATEWAY", "STATE", "REQUESTS", "FAILURES", "RECONNECTS",
                                                  "DIAL FAILURES"}};
  std::vector<std::vector<std::string>> devices{{"DEVICE", "GATEWAY", "POLLS", "READS", "FAILED", "FIELDS",
                                                 "LAST GOOD POLL"}};
  std::istringstream in{std::string(vars)};
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line == "gateways" || line == "devices") {
      section = line;
      continue;
    }
    if (line.rfind("  ", 0) != 0) continue;  // totals and blank lines
    if (section == "gateways") {
      std::string failures = Field(line, "failures");
      // A gateway counts as up only when connected=1; up with a non-empty, non-zero failures count
      // is shown as up, failing.
      std::string state = Field(line, "connected") == "1" ? "up" : "DOWN";
      if (state == "up" && failures != "0" && !failures.empty()) state = "up, failing";
      gateways.push_back({FirstWord(line), state, Field(line, "requests"), failures, Field(line, "reconnects"),
                          Field(line, "dial_failures")});
    } else if (section == "devices") {
      std::string good = Field(line, "last_good");
      devices.push_back({FirstWord(line), Field(line, "host"), Field(line, "polls"), Field(line, "reads"),
                         Field(line, "read_failures"), Field(line, "fields"), good == "never" ? "NEVER" : good});
    }
  }
  return Table(gateways) + "\n" + Table(devices);
}

base::Result<std::string> FetchStatus(const std::string& address) {
  // Splits at the last colon so an IPv6 address keeps its inner colons: [::1]:8080 gives host ::1
  // once the brackets are stripped. An address of 8080 alone uses 127.0.0.1.
  std::string host = "127.0.0.1", port = address;
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = 0;
  try {
    // stoi throws on text with no leading number or out of int range, and both cases become a port
    // error.
    p = std::stoi(port);
  } catch (...) {
    return base::Fail("not a port: " + port);
  }
  httplib::Client client(host, p);
  // Connection and read timeouts are 5 and 10 seconds; any status other than 200 is reported as an
  // error.
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get("/debug/pprof/vars");
  if (!res) return base::Fail("no answer from " + address + ": " + httplib::to_string(res.error()));
  if (res->status != 200) return base::Fail(address + " answered " + std::to_string(res->status));
  return FormatStatus(res->body);
}

}  // namespace manager
