/*
 * Converts Value to and from nlohmann::json, names its kind and prints it in a %v style. FromJson
 * turns every JSON number into a double and wraps a list or map in a shared JsonTree; ToJson
 * reverses this and writes Bytes as Base64. TypeName reads a table indexed by the variant's
 * alternative. FormatValue formats scalars directly and hands a JsonTree to FormatTree, which
 * recurses through lists and maps.
 */
#include "base/value.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace base {

// A JsonTree with a null pointer is neither a list nor a map, and it counts as empty.
bool JsonTree::IsArray() const { return tree && tree->is_array(); }
bool JsonTree::IsObject() const { return tree && tree->is_object(); }
bool JsonTree::Empty() const { return !tree || tree->empty(); }

Value Value::FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      // The JSON value is copied once into a const tree, and copies of the resulting Value share
      // that tree.
      return Value(JsonTree{std::make_shared<const nlohmann::json>(j)});
    // JSON null, and any type not listed above, becomes the absent value.
    default:
      return Value();
  }
}

nlohmann::json Value::ToJson() const {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return Base64(x);
        } else if constexpr (std::is_same_v<T, JsonTree>) {
          // A JsonTree with no tree is written as JSON null.
          return x.tree ? *x.tree : nlohmann::json();
        } else if constexpr (std::is_same_v<T, float>) {
          return static_cast<double>(x);
        } else {
          return x;
        }
      },
      variant());
}

const char* Value::TypeName() const {
  static const char* names[] = {"<nil>",  "bool",   "int8",    "int16",   "int32",  "int64",
                                "uint8",  "uint16", "uint32",  "uint64",  "float32", "float64",
                                "string", "[]uint8", "[]interface {}"};
  // The table follows the order of the ValueVariant alternatives, and index 14 is JsonTree. A map
  // reports the map word; a list or a null tree reports the list word.
  size_t i = index();
  if (i == 14) {
    const auto* t = Get<JsonTree>();
    return t->IsObject() ? "map[string]interface {}" : "[]interface {}";
  }
  return names[i];
}

bool Value::IsZeroScalar() const {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return !x;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return x == 0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x.empty();
        } else {
          return false;
        }
      },
      variant());
}

namespace {
std::string FormatTree(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return j.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return GoNumber(j.get<double>());
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : j) {
        if (!first) s += ' ';
        first = false;
        s += FormatTree(e);
      }
      return s + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      // nlohmann::json's default object keeps its keys sorted, so {"b":2,"a":1} prints as map[a:1
      // b:2].
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) s += ' ';
        first = false;
        // Strings inside a tree are written bare, so ["a","b c"] prints as [a b c].
        s += it.key() + ":" + FormatTree(it.value());
      }
      return s + "]";
    }
    default:
      return "";
  }
}
}  // namespace

std::string FormatValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          return GoNumber32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return GoNumber(x);
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return FormatByteList(x);
        } else {
          // The only alternative left here is JsonTree.
          return x.tree ? FormatTree(*x.tree) : "<nil>";
        }
      },
      v.variant());
}

}  // namespace base
