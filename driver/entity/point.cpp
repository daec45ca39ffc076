#include "driver/entity/point.h"

#include "base/json.h"

namespace entity {

void TagDescriptions::Add(const Tag& t) {
  Made m{&t, Describe(t), {}};
  base::json::AppendEscaped(m.escaped, m.text);
  if (m.escaped == m.text) std::string().swap(m.escaped);
  made_.push_back(std::move(m));
}

size_t TagDescriptions::Bytes() const {
  size_t n = made_.capacity() * sizeof(Made);
  for (const Made& m : made_) n += m.text.capacity() + 1 + (m.escaped.empty() ? 0 : m.escaped.capacity() + 1);
  return n;
}

namespace {
// `escaped`: as the body of a JSON string, escaped piece by piece. Every piece
// sits between ASCII delimiters, so no UTF-8 sequence spans two and the result
// is that of escaping the whole.
void describe(std::string& s, const std::vector<Field>& fields, const TagDescriptions* made, bool escaped) {
  s += "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += " ";
    s += "{Tag:";
    const Tag& t = *fields[i].Tag;
    if (const std::string* text = !made ? nullptr : escaped ? made->FindEscaped(i, &t) : made->Find(i, &t)) {
      s += *text;
    } else if (!escaped) {
      AppendDescription(s, t);
    } else {
      thread_local std::string one;
      one.clear();
      AppendDescription(one, t);
      base::json::AppendEscaped(s, one);
    }
    s += " Value:";
    // Only a text or a tree can hold something to escape; numbers, flags and
    // byte lists never do.
    const base::Value& v = fields[i].Value;
    if (escaped && (v.Is<std::string>() || v.Is<base::JsonTree>()))
      base::json::AppendEscaped(s, base::FormatValue(v));
    else
      s += base::FormatValue(v);
    s += "}";
  }
  s += "]";
}
}  // namespace

void AppendDescription(std::string& s, const std::vector<Field>& fields, const TagDescriptions* made) {
  describe(s, fields, made, false);
}

void AppendDescriptionEscaped(std::string& s, const std::vector<Field>& fields, const TagDescriptions* made) {
  describe(s, fields, made, true);
}

std::string Describe(const std::vector<Field>& fields) {
  std::string s;
  AppendDescription(s, fields);
  return s;
}

}  // namespace entity
