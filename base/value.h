// The dynamic value: what a tag value, a write parameter, a command op value or
// a settings "value" holds. Lists and maps are kept as a shared JSON tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace base {

using Bytes = std::vector<uint8_t>;

// A JSON list or map (never a scalar), shared and immutable.
struct JsonTree {
  std::shared_ptr<const nlohmann::json> tree;
  bool IsArray() const;
  bool IsObject() const;
  bool Empty() const;
};

using ValueVariant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                                  uint32_t, uint64_t, float, double, std::string, Bytes, JsonTree>;

class Value : public ValueVariant {
 public:
  using ValueVariant::ValueVariant;
  Value() = default;
  Value(const char* s) : ValueVariant(std::string(s)) {}  // NOLINT: texts are values

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(*this); }
  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(this);
  }
  const ValueVariant& variant() const { return *this; }

  // From a parsed JSON value: null is absent, every number a double (as JSON
  // numbers are), lists and maps a JsonTree.
  static Value FromJson(const nlohmann::json& j);
  // The JSON form: absent is null, bytes a Base64 text, floats as doubles.
  nlohmann::json ToJson() const;

  // The value's kind as a short type word ("int16", "float64", "string",
  // "[]uint8", "[]interface {}", "map[string]interface {}", "<nil>").
  const char* TypeName() const;

  // True for false, any zero number and the empty text (not for lists, maps, bytes or absent).
  bool IsZeroScalar() const;
};

// The default text form of a value (%v): numbers in shortest form, texts as they
// are, bytes as [1 2 3], absent as <nil>, lists as [a b], maps as map[k:v].
std::string FormatValue(const Value& v);

}  // namespace base
