// The house JSON rules.
// Reading: keys match field names without regard to ASCII case, unknown keys are
// ignored, an absent key (or null) leaves the field untouched, a value of the
// wrong JSON type fails the whole document with an error naming the field.
// Writing: keys in the order the writer is given them, numbers in shortest form,
// bytes as Base64.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/value.h"

namespace base::json {

using Json = nlohmann::json;

// Parses a whole document. The error text starts with "json: ".
Result<Json> Parse(std::string_view text);

// The member of object `obj` named `key`: an exact match first, else the first
// member whose name equals `key` in ASCII case-insensitive comparison.
const Json* Find(const Json& obj, std::string_view key);

bool EqualFold(std::string_view a, std::string_view b);

// Error for a JSON value that does not fit the field at `path`.
Error TypeError(const Json& j, const std::string& path, std::string_view want);

// ---- reading scalars into fields ----
Result<void> Read(const Json& j, const std::string& path, std::string& out);
Result<void> Read(const Json& j, const std::string& path, bool& out);
Result<void> Read(const Json& j, const std::string& path, double& out);
Result<void> Read(const Json& j, const std::string& path, Value& out);
Result<void> ReadInt(const Json& j, const std::string& path, int64_t& out, int64_t lo, int64_t hi,
                     std::string_view type_name);
Result<void> ReadUint(const Json& j, const std::string& path, uint64_t& out, uint64_t hi, std::string_view type_name);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Result<void> Read(const Json& j, const std::string& path, T& out) {
  constexpr std::string_view names[] = {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"};
  constexpr int idx = (sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3) + (std::is_signed_v<T> ? 0 : 4);
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    auto r = ReadInt(j, path, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), names[idx]);
    if (!r) return r;
    if (!j.is_null()) out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    auto r = ReadUint(j, path, v, std::numeric_limits<T>::max(), names[idx]);
    if (!r) return r;
    if (!j.is_null()) out = static_cast<T>(v);
  }
  return {};
}

// Records provide `Result<void> FromJson(const Json&, const std::string& path, T&)`
// found by argument-dependent lookup; this dispatches to it.
template <typename T>
  requires requires(const Json& j, const std::string& p, T& t) { FromJson(j, p, t); }
Result<void> Read(const Json& j, const std::string& path, T& out) {
  return FromJson(j, path, out);
}

template <typename T>
Result<void> Read(const Json& j, const std::string& path, std::optional<T>& out) {
  if (j.is_null()) return {};
  T v{};
  auto r = Read(j, path, v);
  if (!r) return r;
  out = std::move(v);
  return {};
}

template <typename T>
Result<void> Read(const Json& j, const std::string& path, std::vector<T>& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return std::unexpected(TypeError(j, path, "array"));
  std::vector<T> v;
  v.reserve(j.size());
  size_t i = 0;
  for (const Json& e : j) {
    T item{};
    auto r = Read(e, path + "[" + std::to_string(i++) + "]", item);
    if (!r) return r;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return {};
}

template <typename T>
Result<void> Read(const Json& j, const std::string& path, std::map<std::string, T>& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return std::unexpected(TypeError(j, path, "object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    auto r = Read(it.value(), path + "." + it.key(), item);
    if (!r) return r;
    out[it.key()] = std::move(item);
  }
  return {};
}

// Reads the fields of one JSON object. Usage:
//   ObjectReader r(j, path);
//   if (!r.ok()) return r.error();
//   MRT_TRY(r.Field("id", out.id));
class ObjectReader {
 public:
  ObjectReader(const Json& j, std::string path);
  // False when the value is neither an object nor null.
  bool ok() const { return ok_; }
  std::unexpected<Error> error() const;
  // True when the value was null: every field stays untouched.
  bool null() const { return obj_ == nullptr; }

  template <typename T>
  Result<void> Field(std::string_view key, T& out) const {
    if (obj_ == nullptr) return {};
    const Json* m = Find(*obj_, key);
    if (m == nullptr) return {};
    return Read(*m, Join(key), out);
  }
  // The raw member, or nullptr.
  const Json* Member(std::string_view key) const { return obj_ ? Find(*obj_, key) : nullptr; }
  std::string Join(std::string_view key) const;

 private:
  const Json* obj_ = nullptr;
  std::string path_;
  bool ok_ = true;
  std::string kind_;
};

// ---- writing ----

// Appends `s` as a JSON string: quotes, escapes for control characters, '"' and
// '\\', invalid UTF-8 replaced by U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);
// The same without the quotes: the body of a JSON string, for a text that is
// escaped once and then written into many strings.
void AppendEscaped(std::string& out, std::string_view s);

// A streaming writer that lays out keys in the order it is given them.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Number(double v);  // NaN and infinities are not JSON: callers keep them out
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Bytes(const base::Bytes& b);  // Base64 text
  Writer& Raw(std::string_view json);   // an already encoded value
  Writer& Value(const base::Value& v);  // dynamic value by its kind; JSON trees sorted by key
  Writer& Tree(const Json& j);          // a parsed tree, map keys ascending, our number form

 private:
  void Sep();
  std::string& out_;
  std::vector<bool> first_;  // one per open container
  bool after_key_ = false;
};

}  // namespace base::json
