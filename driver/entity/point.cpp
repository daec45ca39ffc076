#include "driver/entity/point.h"

namespace entity {

std::string Describe(const std::vector<Field>& fields) {
  std::string s = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += " ";
    s += "{Tag:" + Describe(*fields[i].Tag) + " Value:" + base::FormatValue(fields[i].Value) + "}";
  }
  return s + "]";
}

}  // namespace entity
