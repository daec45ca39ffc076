/*
 * Reads and merges settings. The building blocks are a dynamic Value tree (null, bool, signed,
 * unsigned, float, text, list and an insertion-ordered map), number and duration parsers that
 * accept base prefixes, underscores and unit suffixes, a long-flag parser with usage text, YAML
 * loading into Value with lowercased keys and size limits, and a search for the config file by
 * name and extension. Store answers dotted keys with a fixed precedence: a flag given on the
 * command line, then a non-empty environment variable, then the file, then the defaults, then the
 * flag's own default. Failures come back as base::Fail results.
 */
#include "driver/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/quote.h"

namespace driver::settings {

// ---- Value ----

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value Value::Text(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.s = std::move(s);
  return v;
}

Value Value::Integer(int64_t i) {
  Value v;
  v.kind = Kind::Int;
  v.i = i;
  return v;
}

Value Value::Boolean(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.b = b;
  return v;
}

Value Value::Map() {
  Value v;
  v.kind = Kind::Map;
  return v;
}

// A linear search returning the first entry with exactly this key. The comparison is
// case-sensitive, so callers pass lowercase keys, as Convert stores them. A Value that is not a
// map gives null.
const Value* Value::Child(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::Child(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Child(key));
}

const char* Value::TypeName() const {
  switch (kind) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint64";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
  }
  return "?";
}

// Changes ASCII letters only; other bytes, including those of multibyte characters, pass
// unchanged, and no locale is consulted.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return r;
}

namespace {

// The settings' error texts escape by byte: text past ASCII stays as written.
std::string Quoted(std::string_view s) { return base::Quote(s, base::QuoteForm::Bytes); }

// Splits on every dot and keeps empty parts: "a.b" gives {a, b}, "a..b" gives {a, "", b}, and ""
// gives one empty part. The result is therefore never empty, so path.back() is always valid.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

// ---- numbers and truth values ----

namespace {

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// '_' only between digits or after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // saw records the last class of character: '^' nothing yet, '0' a digit or base prefix, '_' an
  // underscore, '!' anything else. So "1_000" and "0x_1f" pass, while "_1", "1__0", "1_" and
  // "1._5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (LowerChar(s[1]) == 'b' || LowerChar(s[1]) == 'o' || LowerChar(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerChar(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerChar(c) >= 'a' && LowerChar(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { None, Syntax, Range };

// Magnitude of an unsigned text with a base prefix; the sign is handled by the caller.
NumErr ParseMagnitude(std::string_view s, uint64_t limit, uint64_t& out) {
  // A leading 0 picks the base: 0b, 0o or 0x followed by at least one more character, else octal
  // with the 0 dropped. So "010" is 8, "0" is 0, and a bare "0x" fails as octal. Letters become
  // digits 10 and up and fail when not below the base. Underscores are skipped here and judged
  // afterwards by UnderscoreOK on the whole text.
  std::string_view s0 = s;
  if (s.empty()) return NumErr::Syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && LowerChar(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerChar(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerChar(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool range = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (LowerChar(c) >= 'a' && LowerChar(c) <= 'z') {
      d = static_cast<unsigned>(LowerChar(c) - 'a' + 10);
    } else {
      return NumErr::Syntax;
    }
    if (d >= base) return NumErr::Syntax;
    // Once past the limit the scan goes on, so a bad digit later still reports a syntax error
    // rather than a range one.
    if (range) continue;
    // Keeps n*base+d within limit without overflowing. With limit 127, "128" stops at n=12, d=8,
    // since (127-8)/10 is 11.
    if (n > (limit - d) / base) {
      range = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return NumErr::Syntax;
  if (range) return NumErr::Range;
  out = n;
  return NumErr::None;
}

// Texts read like: strconv.ParseInt: parsing "12x": invalid syntax, with the input quoted as
// given.
base::Error NumError(const char* fn, std::string_view s, NumErr e) {
  return base::Error(fmt::format("strconv.{}: parsing {}: {}", fn, Quoted(s),
                                 e == NumErr::Range ? "value out of range" : "invalid syntax"));
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // cutoff is 2^(bits-1). For bits 8 it is 128, so positives may reach 127 and negatives -128.
  uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min| of the width
  uint64_t n = 0;
  NumErr e = ParseMagnitude(body, neg ? cutoff : cutoff - 1, n);
  if (e != NumErr::None) return base::Fail(NumError("ParseInt", s, e));
  // A magnitude equal to cutoff occurs only when negative. Shifting the int64 minimum right gives
  // the width's minimum, -128 for 8 bits, without negating a value that does not fit.
  if (neg) return n == cutoff ? std::numeric_limits<int64_t>::min() >> (64 - bits) : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

base::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  // No sign is stripped, so "+1" and "-1" fail as syntax. A 64-bit width is special-cased because
  // shifting by 64 is undefined.
  uint64_t limit = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  NumErr e = ParseMagnitude(s, limit, n);
  if (e != NumErr::None) return base::Fail(NumError("ParseUint", s, e));
  return n;
}

// ---- durations ----

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  // Parses a sequence of number-unit pairs, each number with an optional fraction, summed as
  // nanoseconds: "1h30m" gives 5,400,000,000,000 and "1.5s" gives 1,500,000,000. Any malformed
  // part fails the whole text, with the original quoted.
  auto invalid = [&] { return base::Fail(base::Error("time: invalid duration " + Quoted(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A plain integer counts as nanoseconds.
  if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The sign is left in orig for ParseInt, so "-100" is -100ns.
    auto n = ParseInt(orig, 64);
    if (!n) return invalid();
    return std::chrono::nanoseconds(*n);
  }
  if (s.empty()) return invalid();

  // Magnitudes up to 2^63 are kept so that the int64 minimum can be returned for a negative
  // duration; positive ones are held below it at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Checked before multiplying, so v never wraps.
      if (v > (kMax - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Digits past what fits are read but dropped, which loses precision rather than failing.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." or a dot with no digits on either side, as in ".s", is invalid.
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return base::Fail(base::Error("time: missing unit in duration " + Quoted(orig)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ULL * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return base::Fail(
          base::Error("time: unknown unit " + Quoted(unit_text) + " in duration " + Quoted(orig)));
    }
    // Each term is bounded before it is added: 3000000h exceeds 2^63 nanoseconds and fails.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction adds f times unit divided by scale, truncated. For "1.5s" that is 5 × 1e9 /
      // 10 = 500000000.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Only a negative duration may reach 2^63 exactly; it becomes the int64 minimum.
  if (neg) return std::chrono::nanoseconds(d == kMax ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(d));
  if (d > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// ---- flags ----

void FlagSet::Define(std::string name, std::string def, std::string usage) {
  // Duplicate names are kept; Get falls back to the first definition's default.
  flags_.push_back(Flag{std::move(name), std::move(def), std::move(usage)});
}

std::optional<std::string> FlagSet::Given(std::string_view name) const {
  auto it = given_.find(std::string(name));
  if (it == given_.end()) return std::nullopt;
  return it->second;
}

// A value given on the command line wins, then the definition's default. An undefined name gives
// empty text.
std::string FlagSet::Get(std::string_view name) const {
  if (auto g = Given(name)) return *g;
  for (const auto& f : flags_) {
    if (f.name == name) return f.def;
  }
  return {};
}

// Accepts --name=value and --name value, and a later occurrence of a name replaces an earlier one.
// "--" ends parsing, and arguments that are not flags, "-" included, are skipped. Help, asked for
// by -h or by an undefined --help, sets help_ and returns a failure.
base::Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  auto known = [&](std::string_view name) {
    return std::any_of(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;  // positional, ignored
    if (a == "--") break;
    // Any single-dash argument whose second character is 'h' counts as help, "-hx" too.
    if (a[1] != '-') {
      // Single-dash short forms: only -h means something (help).
      if (a[1] == 'h') {
        help_ = true;
        return base::Fail("pflag: help requested");
      }
      return base::Fail(base::Error(fmt::format("unknown shorthand flag: '{}' in {}", a[1], a)));
    }
    std::string_view body = std::string_view(a).substr(2);
    // Rejects forms such as "---x" and "--=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return base::Fail(base::Error("bad flag syntax: " + a));
    }
    std::string name;
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      value = std::string(body.substr(eq + 1));
    } else {
      name = std::string(body);
    }
    if (!known(name)) {
      if (name == "help") {
        help_ = true;
        return base::Fail("pflag: help requested");
      }
      return base::Fail(base::Error("unknown flag: --" + name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::Fail(base::Error("flag needs an argument: --" + name));
      // The next argument is taken as the value even if it begins with a dash.
      value = args[++i];
    }
    given_[name] = std::move(*value);
  }
  return base::Ok();
}

// Flags are sorted by name and each is shown as a string flag. The usage column is aligned three
// spaces past the longest head, and a non-empty default is appended quoted.
std::string FlagSet::Usage(std::string_view prog) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : sorted) {
    heads.push_back("      --" + f->name + " string");
    width = std::max(width, heads.back().size());
  }
  std::string out = fmt::format("Usage of {}:\n", prog);
  for (size_t i = 0; i < sorted.size(); i++) {
    std::string line = heads[i];
    line.append(width - line.size(), ' ');
    line += "   " + sorted[i]->usage;
    if (!sorted[i]->def.empty()) line += " (default " + Quoted(sorted[i]->def) + ")";
    out += line + "\n";
  }
  return out;
}

// ---- YAML ----

namespace {

constexpr int kMaxDepth = 100;
constexpr size_t kMaxNodes = 100000;  // aliases can make a small text expand enormously

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, scanned by hand: std::regex
// recurses once per character and overflows the stack on a long scalar.
bool IsYamlFloat(const std::string& s) {
  // Accepts "1.", ".5", "+2.5e-3" and "1e5". Rejects ".", "e5" and "1e", and anything with text
  // left after the number.
  size_t i = 0;
  const size_t n = s.size();
  auto digits = [&] {
    const size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    return i - start;
  };
  if (i < n && (s[i] == '-' || s[i] == '+')) i++;
  if (i < n && s[i] == '.') {
    i++;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < n && s[i] == '.') {
      i++;
      digits();
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '-' || s[i] == '+')) i++;
    if (digits() == 0) return false;
  }
  return i == n;
}

// Plain scalars resolve like YAML 1.2's core schema.
Value ResolvePlain(const std::string& s) {
  // Order matters: booleans and null come first. Then text starting like a number has its
  // underscores dropped and is tried as int64, then as uint64 for larger values such as
  // 18446744073709551615, then as float. ParseInt's base prefixes apply, so "0x1F" is 31 and "010"
  // is 8. Anything else, "1.2.3" among it, stays text.
  if (s == "true" || s == "True" || s == "TRUE") return Value::Boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Boolean(false);
  if (s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty()) return Value{};
  if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
    std::string plain;
    for (char c : s) {
      if (c != '_') plain += c;
    }
    if (auto i = ParseInt(plain, 64)) return Value::Integer(*i);
    if (auto u = ParseUint(plain, 64)) {
      Value v;
      v.kind = Value::Kind::Uint;
      v.u = *u;
      return v;
    }
    if (IsYamlFloat(plain)) {
      Value v;
      v.kind = Value::Kind::Float;
      v.f = std::strtod(plain.c_str(), nullptr);
      return v;
    }
  }
  // Also reached by "+.inf", which fails every number check above.
  Value special;
  special.kind = Value::Kind::Float;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    special.f = std::numeric_limits<double>::infinity();
    return special;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    special.f = -std::numeric_limits<double>::infinity();
    return special;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    special.f = std::numeric_limits<double>::quiet_NaN();
    return special;
  }
  return Value::Text(s);
}

void MergeInto(Value& dst, Value src);

// Convert lowercases keys before this, so "Port" and "port" meet here. An existing entry keeps its
// place in the order while its value is merged or replaced.
void SetKey(Value& m, std::string key, Value v) {
  if (Value* old = m.Child(key)) {
    // Keys differing only in letter case are one key: merge sections, else the later wins.
    if (old->IsMap() && v.IsMap()) {
      MergeInto(*old, std::move(v));
    } else {
      *old = std::move(v);
    }
    return;
  }
  m.map.emplace_back(std::move(key), std::move(v));
}

void MergeInto(Value& dst, Value src) {
  for (auto& [k, v] : src.map) SetKey(dst, k, std::move(v));
}

// budget counts every node visited, so an alias repeated many times is counted each time it is
// walked, and a document expanding past kMaxNodes fails. Scalars tagged "!" or as str keep their
// text; others resolve as plain scalars.
base::Result<Value> Convert(const YAML::Node& n, int depth, size_t& budget) {
  if (depth > kMaxDepth) return base::Fail("yaml: document nested too deeply");
  if (budget == 0) return base::Fail("yaml: document too large");
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value{};
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::Text(n.Scalar());
      return ResolvePlain(n.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Value v;
      v.kind = Value::Kind::List;
      for (const auto& item : n) {
        auto c = Convert(item, depth + 1, budget);
        if (!c) return c;
        v.list.push_back(std::move(*c));
      }
      return v;
    }
    case YAML::NodeType::Map: {
      Value v = Value::Map();
      for (const auto& kv : n) {
        // A null key is stored as "null"; keys that are sequences or maps are dropped without
        // error.
        if (!kv.first.IsScalar() && !kv.first.IsNull()) continue;  // complex keys name no setting
        auto c = Convert(kv.second, depth + 1, budget);
        if (!c) return c;
        SetKey(v, Lower(kv.first.IsNull() ? std::string("null") : kv.first.Scalar()), std::move(*c));
      }
      return v;
    }
  }
  return Value{};
}

}  // namespace

// An empty document converts to null and is answered with an empty map. Any other top-level value
// that is not a map fails, naming its kind through TypeName. yaml-cpp's exceptions are turned into
// failures.
base::Result<Value> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return base::Fail(base::Error(std::string("While parsing config: ") + e.what()));
  }
  size_t budget = kMaxNodes;
  base::Result<Value> v = Convert(root, 0, budget);
  if (!v) return base::Fail(base::Error("While parsing config: " + v.error().Text()));
  if (v->IsNull()) return Value::Map();
  if (!v->IsMap()) {
    return base::Fail(base::Error(
        fmt::format("While parsing config: yaml: cannot unmarshal {} into map[string]interface {{}}", v->TypeName())));
  }
  return v;
}

// ---- file search ----

base::Result<std::string> FindConfigFile(std::string_view dir_in, std::string_view name,
                                         const std::map<std::string, std::string>& env) {
  namespace fs = std::filesystem;
  std::string dir(dir_in);
  std::string where = "[]";
  if (!dir.empty()) {
    // A $VAR at the start is replaced from env, keeping what follows the first slash: "$HOME/conf"
    // with HOME=/root gives "/root/conf". An unset variable leaves just "/conf".
    if (dir[0] == '$') {
      size_t slash = dir.find('/');
      std::string var = dir.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      auto it = env.find(var);
      dir = (it == env.end() ? std::string() : it->second) +
            (slash == std::string::npos ? std::string() : dir.substr(slash));
    }
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(dir), ec);
    // If the absolute path cannot be made, the text as given is used.
    if (ec) abs = fs::path(dir);
    // Trailing slashes are trimmed, but a lone "/" is kept.
    std::string clean = abs.lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    where = "[" + clean + "]";
    static const char* const kExts[] = {"json",  "toml", "yaml", "yml", "properties", "props",
                                        "prop",  "hcl",  "tfvars", "dotenv", "env", "ini"};
    // Anything that exists and is not a directory counts; a status error counts as absent.
    auto is_file = [](const fs::path& p) {
      std::error_code e;
      auto st = fs::status(p, e);
      return !e && fs::exists(st) && !fs::is_directory(st);
    };
    // Extensions are tried in this fixed order and the first hit wins, so name.json beats
    // name.yaml. Only then is the bare name tried.
    for (const char* ext : kExts) {
      fs::path p = fs::path(clean) / (std::string(name) + "." + ext);
      if (is_file(p)) return p.string();
    }
    fs::path bare = fs::path(clean) / std::string(name);
    if (is_file(bare)) return bare.string();
  }
  // Also reached for an empty dir, with the search place then reported as "[]".
  return base::Fail(base::Error(fmt::format("Config File {} Not Found in {}", Quoted(name), Quoted(where))));
}

// ---- the merged store ----

Store::Store(FlagSet flags, std::map<std::string, std::string> env, std::map<std::string, Value> defaults, Value file)
    : flags_(std::move(flags)), env_(std::move(env)), file_(std::move(file)) {
  // Default keys are lowercased; two that differ only in case collapse to the one later in the
  // map's order.
  for (auto& [k, v] : defaults) defaults_[Lower(k)] = std::move(v);
}

// Walks every part but the last. A null or missing step lets the lookup go on, while a value that
// is not a map hides the key. With the file {a: 5}, "a.b" is hidden even when the defaults have
// it.
bool Store::ShadowedInFile(const std::vector<std::string>& path) const {
  const Value* cur = &file_;
  for (size_t i = 0; i + 1 < path.size(); i++) {
    cur = cur->Child(path[i]);
    if (cur == nullptr || cur->IsNull()) return false;
    if (!cur->IsMap()) return true;
  }
  return false;
}

// Flag names compare case-insensitively, and values from flags and the environment are always
// text. The environment variable is the uppercased key with its dots, so "a.b" looks up "A.B"; an
// empty one is ignored. A null in the file falls through to the defaults.
std::optional<Value> Store::Get(std::string_view key_in) const {
  std::string key = Lower(key_in);
  for (const auto& f : flags_.Flags()) {
    if (Lower(f.name) == key) {
      if (auto g = flags_.Given(f.name)) return Value::Text(*g);
    }
  }
  if (auto it = env_.find(Upper(key)); it != env_.end() && !it->second.empty()) return Value::Text(it->second);
  std::vector<std::string> path = SplitKey(key);
  // A scalar on the way hides the key in the file and the defaults.
  if (ShadowedInFile(path)) return std::nullopt;
  const Value* cur = &file_;
  for (const auto& part : path) {
    // Once a part is missing, cur stays null for the rest.
    cur = cur ? cur->Child(part) : nullptr;
  }
  if (cur != nullptr && !cur->IsNull()) return *cur;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  for (const auto& f : flags_.Flags()) {
    if (Lower(f.name) == key) return Value::Text(f.def);
  }
  return std::nullopt;
}

namespace {

// Nested maps flatten into dotted keys. Lists and scalars are leaves, and an empty map adds no
// key.
void CollectLeaves(const Value& v, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [k, child] : v.map) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (child.IsMap()) {
      CollectLeaves(child, key, out);
    } else {
      out.insert(key);
    }
  }
}

}  // namespace

// Sorted and unique. Variables found only in the environment are not listed, since only Get
// consults env_.
std::vector<std::string> Store::AllKeys() const {
  std::set<std::string> keys;
  for (const auto& [k, v] : defaults_) keys.insert(k);
  for (const auto& f : flags_.Flags()) keys.insert(Lower(f.name));
  CollectLeaves(file_, "", keys);
  return {keys.begin(), keys.end()};
}

// Keys whose value is missing or null are skipped. With keys "a" (a scalar) and "a.b", "a" is
// placed first and "a.b" is then blocked; a key already present is not overwritten.
Value Store::AllSettings() const {
  Value root = Value::Map();
  // Sorted, so a scalar key comes before any key below it and hides it.
  for (const std::string& key : AllKeys()) {
    std::optional<Value> v = Get(key);
    if (!v || v->IsNull()) continue;
    std::vector<std::string> path = SplitKey(key);
    Value* cur = &root;
    bool blocked = false;
    for (size_t i = 0; i + 1 < path.size(); i++) {
      Value* next = cur->Child(path[i]);
      if (next == nullptr) {
        cur->map.emplace_back(path[i], Value::Map());
        next = &cur->map.back().second;
      } else if (!next->IsMap()) {
        blocked = true;
        break;
      }
      cur = next;
    }
    if (blocked || cur->Child(path.back()) != nullptr) continue;
    cur->map.emplace_back(path.back(), std::move(*v));
  }
  return root;
}

// Missing keys, null, lists, maps and unreadable text give 0; booleans give 1 or 0.
int64_t Store::GetInt(std::string_view key) const {
  std::optional<Value> v = Get(key);
  if (!v) return 0;
  switch (v->kind) {
    case Value::Kind::Bool: return v->b ? 1 : 0;
    case Value::Kind::Int: return v->i;
    case Value::Kind::Uint: return static_cast<int64_t>(v->u);
    case Value::Kind::Float:
      // Non-finite floats and those near or past the int64 range give 0. Others truncate toward
      // zero, 2.9 to 2 and -2.9 to -2.
      if (!std::isfinite(v->f) || std::fabs(v->f) >= 9.2e18) return 0;
      return static_cast<int64_t>(v->f);
    case Value::Kind::String: {
      // "10.0" counts as 10.
      std::string s = v->s;
      // Only trailing zeros after the last dot are cut: "10.00" is 10, while "10.5" and "10." fail
      // ParseInt and give 0.
      size_t dot = s.rfind('.');
      if (dot != std::string::npos && dot + 1 < s.size() &&
          std::all_of(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end(), [](char c) { return c == '0'; })) {
        s.resize(dot);
      }
      auto n = ParseInt(s, 64);
      return n ? *n : 0;
    }
    default: return 0;
  }
}

}  // namespace driver::settings
