/*
 * Encodes a GrpcResult as JSON after rejecting NaN and infinities, which JSON has no literal for.
 * The check walks nested trees, so a bad number deep inside a list or map also fails the whole
 * encoding.
 */
#include "driver/entity/grpc_result.h"

#include <cmath>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace entity {

namespace {

base::Result<void> checkNumber(double d) {
  if (std::isnan(d)) return base::Fail("json: unsupported value: NaN");
  if (std::isinf(d)) return base::Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return {};
}

base::Result<void> checkTree(const nlohmann::json& j) {
  // An integer JSON number cannot be NaN or infinite, so only floating ones are checked.
  if (j.is_number_float()) return checkNumber(j.get<double>());
  if (j.is_structured()) {
    for (const auto& e : j) MRT_TRY(checkTree(e));
  }
  return {};
}

}  // namespace

base::Result<void> CheckEncodable(const base::Value& v) {
  if (const auto* d = v.Get<double>()) return checkNumber(*d);
  if (const auto* f = v.Get<float>()) return checkNumber(*f);
  if (const auto* t = v.Get<base::JsonTree>(); t != nullptr && t->tree) return checkTree(*t->tree);
  return {};
}

base::Result<std::string> ToJson(const GrpcResult& r) {
  // The check runs before writing, so a failure leaves no partial output.
  MRT_TRY(CheckEncodable(r.Result));
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("code").Int(r.Code);
  w.Key("error").String(r.Error);
  w.Key("result").Value(r.Result);
  w.EndObject();
  return out;
}

}  // namespace entity
