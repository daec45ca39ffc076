// The payloads of the platform's request streams, as far as they go without a
// live link or gateway: the first byte picks the stream, the rest is the
// payload.
//   0 start:      the framework's view of the configuration and its device-to-
//                 table lookups, then the driver's parse and merge
//   1 run:        the command body, its parameters put into the ops, every op
//                 encoded and the contiguous writes planned
//   2 write tag:  the tag body and the encoding of its value
//   3 HTTP proxy: the header map
//   4 answer:     a driver result (any JSON) written as the stream's answer
// Every failure must come back as an answer: JSON with code 400 and the text.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "driver/device_tables.h"
#include "driver/entity/command.h"
#include "driver/entity/instance.h"
#include "driver/streams.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "internal/models/models.h"
#include "internal/services/device/encode.h"
#include "internal/services/device/merge.h"
#include "internal/services/modbus/driver.h"
#include "internal/utils/type2qua.h"

namespace fuzz {
namespace {

// Answers are read back without the reader's depth limit: wrapping a result
// adds a level, and the manager reads deeper documents than we accept.
std::optional<nlohmann::json> parseAnswer(std::string_view a) {
  nlohmann::json j = nlohmann::json::parse(a.begin(), a.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = base::DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The answer of a failed request: JSON with code 400, the error's text (when it
// is valid UTF-8: the writer replaces what is not) and a null result.
void checkFailureAnswer(const base::Error& err) {
  Check(!err.Text().empty(), "an error without text");
  const std::string answer = driver::StreamAnswer(std::unexpected(err));
  auto j = parseAnswer(answer);
  Check(j.has_value(), "a failure answer that is not JSON");
  Check((*j)["code"] == 400 && (*j)["result"].is_null(), "a failure answer without code 400");
  if (validUtf8(err.Text())) Check((*j)["error"] == err.Text(), "a failure answer with another text");
}

void start(std::string_view config) {
  auto inst = entity::DecodeInstance(config);
  if (!inst) {
    checkFailureAnswer(inst.error());
    return;  // the driver is not called
  }
  driver::DeviceTables tables;
  tables.Replace(*inst);
  std::map<std::string, std::string> last;
  for (const auto& t : inst->Tables) {
    for (const auto& d : t.Devices) {
      Check(tables.TablesOf(d.ID).count(t.ID) == 1, "a listed table missing from the device's tables");
      last[d.ID] = t.ID;
    }
  }
  for (const auto& [device, table] : last) Check(tables.TableOf(device) == table, "not the last table listing it");

  // The driver's own start steps before any job or connection.
  auto cfg = models::ParseConfig(config);
  if (!cfg) {
    checkFailureAnswer(cfg.error());
    return;
  }
  auto applied = services::effectiveDevices(*cfg, services::BootstrapDriverKeys{}, [](models::Device&& d) {
    const auto& s = d.Device.Settings;
    Check(s.Ip && s.Port && s.Unit && s.Interval && s.Timeout && s.Sleep && s.Idle && s.Delay,
          "an effective device without a setting");
  });
  if (!applied) checkFailureAnswer(applied.error());
}

void run(std::string_view body) {
  const entity::Command cmd{"table", "device", "1", std::string(body)};
  (void)entity::Describe(cmd);
  auto command = models::ParseCommand(cmd.Command);
  if (!command) {
    checkFailureAnswer(command.error());
    return;
  }
  for (models::Op& op : command->Ops) {
    auto p = command->Params.find(op.Param);
    if (p != command->Params.end()) op.Value = p->second;
    (void)base::FormatValue(op.Value);
  }
  // What a write does before it reaches the gateway: bit writes read a
  // register first; every other op is encoded and the ops are joined into
  // contiguous runs.
  size_t indexed = 0;
  for (models::Op& op : command->Ops) {
    if (op.Index) {
      ++indexed;
      Check(utils::TypeToQua(op.DataType) >= 1, "a data type without registers");
      continue;
    }
    auto enc = services::writeTypeConvertFromString(op.DataType, op.Value);
    if (!enc) {
      checkFailureAnswer(enc.error());
      return;
    }
    Check(enc->second == static_cast<int>(enc->first.size()), "encoded length differs from the bytes");
    op.ValueBytes = std::move(enc->first);
    op.Length = op.Area == "register" ? (enc->second + 1) / 2 : enc->second;
  }
  auto runs = services::opsTrim(*command);
  if (!runs) {
    checkFailureAnswer(runs.error());
    return;
  }
  size_t seen = 0;
  for (const auto& r : *runs) {
    Check(!r.empty(), "an empty run of writes");
    for (size_t i = 0; i < r.size(); ++i) {
      Check(!r[i].Index && r[i].Area == r[0].Area && r[i].DataType == r[0].DataType, "a mixed run of writes");
      int64_t end = 0;
      if (i > 0) {
        Check(!__builtin_add_overflow(r[i - 1].Offset, r[i - 1].Length, &end) && r[i].Offset == end,
              "a run of writes with a gap");
      }
    }
    seen += r.size();
  }
  Check(seen + indexed == command->Ops.size(), "ops lost or duplicated in the runs");
}

void writeTag(std::string_view body) {
  auto tag = models::ParseTag(body);
  if (!tag) {
    checkFailureAnswer(tag.error());
    return;
  }
  (void)base::FormatValue(tag->Params);
  if (tag->Index) return;  // a bit write reads the register first
  auto enc = services::writeTypeConvertFromString(tag->DataType, tag->Params);
  if (!enc) {
    checkFailureAnswer(enc.error());
    return;
  }
  Check(enc->second == static_cast<int>(enc->first.size()), "encoded length differs from the bytes");
}

void httpProxy(std::string_view headers) {
  auto h = driver::DecodeHttpHeaders(headers);
  if (!h) {
    Check(h.error().Text().rfind("httpProxy流错误:", 0) == 0, "a header error without its prefix");
    checkFailureAnswer(h.error());
    return;
  }
  if (headers.empty()) Check(h->empty(), "headers from nothing");
}

void answer(std::string_view result) {
  auto j = base::json::Parse(result);
  if (!j) return;
  const base::Value v = base::Value::FromJson(*j);
  const std::string a = driver::StreamAnswer(v);
  Check(!a.empty(), "a parsed JSON value that cannot be answered");
  auto back = parseAnswer(a);
  Check(back.has_value(), "an answer that is not JSON");
  Check((*back)["code"] == 200 && (*back)["error"] == "", "a success answer without code 200");
  // Read back and written again, the answer settles at once ("-0" reads back
  // as the integer 0, so the first rewrite may differ).
  const std::string again = driver::StreamAnswer(base::Value::FromJson((*back)["result"]));
  auto reread = parseAnswer(again);
  Check(reread.has_value(), "a rewritten answer that is not JSON");
  Check(driver::StreamAnswer(base::Value::FromJson((*reread)["result"])) == again, "an answer that changes on reading");
}

}  // namespace

int StreamInput(const uint8_t* data, size_t size) {
  QuietLogs();
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: start(payload); break;
    case 1: run(payload); break;
    case 2: writeTag(payload); break;
    case 3: httpProxy(payload); break;
    default: answer(payload); break;
  }
  return 0;
}

}  // namespace fuzz
