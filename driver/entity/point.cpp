#include "driver/entity/point.h"

namespace entity {

void AppendDescription(std::string& s, const std::vector<Field>& fields) {
  s += "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += " ";
    s += "{Tag:";
    AppendDescription(s, *fields[i].Tag);
    s.append(" Value:").append(base::FormatValue(fields[i].Value)).append("}");
  }
  s += "]";
}

std::string Describe(const std::vector<Field>& fields) {
  std::string s;
  AppendDescription(s, fields);
  return s;
}

}  // namespace entity
