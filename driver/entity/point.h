// One device's values of one poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "driver/entity/tag.h"

namespace entity {

// What becomes of a point after WritePoints accepted it: the broker client's
// report, passed on by the publishing thread that got it (on that thread).
class PointOutcome {
 public:
  virtual ~PointOutcome() = default;
  virtual void Published() = 0;
  virtual void Failed(const base::Error& e) = 0;
};

// A field refers to its tag rather than copying it: a poll's fields would
// otherwise carry every tag's whole configuration. The tag must outlive the
// point, which holds as points are handed over synchronously.
struct Field {
  const entity::Tag* Tag = nullptr;
  base::Value Value;
};

struct Point {
  std::string Table;
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // milliseconds since the epoch; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;
  // The poll's grid point, for the lateness figure; not published. Zero: none.
  std::chrono::steady_clock::time_point Tick{};
  // Told the broker client's report on the point, when given.
  std::shared_ptr<PointOutcome> Outcome;
};

// Tag descriptions made once, in the order a field list is expected to name
// the tags: a device's polls describe the same tags every time. The tags must
// outlive it unchanged.
class TagDescriptions {
 public:
  void Add(const Tag& t);
  // Memory the texts take.
  size_t Bytes() const;
  // The description of field `position`'s tag, if it was made ahead for that
  // tag in that position; null otherwise.
  const std::string* Find(size_t position, const Tag* t) const {
    const Made* m = find(position, t);
    return m ? &m->text : nullptr;
  }
  // The same as the body of a JSON string (escaped, without quotes).
  const std::string* FindEscaped(size_t position, const Tag* t) const {
    const Made* m = find(position, t);
    return m ? (m->escaped.empty() ? &m->text : &m->escaped) : nullptr;
  }

 private:
  struct Made {
    const Tag* tag;
    std::string text;
    std::string escaped;  // empty when it reads as `text`, as it nearly always does
  };
  const Made* find(size_t position, const Tag* t) const {
    return position < made_.size() && made_[position].tag == t ? &made_[position] : nullptr;
  }
  std::vector<Made> made_;
};

// The detailed text form (%+v) of a field list: [{Tag:{ID:a Name:b ...} Value:12} ...].
std::string Describe(const std::vector<Field>& fields);
// Describe appended to s; the tags' descriptions taken from `made` where it has them.
void AppendDescription(std::string& s, const std::vector<Field>& fields, const TagDescriptions* made = nullptr);
// The same text as the body of a JSON string (escaped, without quotes), for a
// log message: the tags' texts were escaped once, ahead, in `made`.
void AppendDescriptionEscaped(std::string& s, const std::vector<Field>& fields, const TagDescriptions* made = nullptr);

}  // namespace entity
