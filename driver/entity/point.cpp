#include "driver/entity/point.h"

namespace entity {

void TagDescriptions::Add(const Tag& t) { made_.push_back({&t, Describe(t)}); }

size_t TagDescriptions::Bytes() const {
  size_t n = made_.capacity() * sizeof(Made);
  for (const Made& m : made_) n += m.text.capacity() + 1;
  return n;
}

void AppendDescription(std::string& s, const std::vector<Field>& fields, const TagDescriptions* made) {
  s += "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += " ";
    s += "{Tag:";
    if (const std::string* text = made ? made->Find(i, fields[i].Tag) : nullptr)
      s += *text;
    else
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
