#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "base/utf8.h"

namespace base::json {

namespace {

// Copying, reading and writing a tree recurse once per level: a document nested
// a few hundred thousand levels deep fits in one message of the platform but
// not in a thread's stack (a sanitizer build needs some 3 KB a level). Deeper
// documents than any configuration needs are refused before they are built.
constexpr size_t kMaxDepth = 1000;

bool tooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  if (tooDeep(text)) return Fail(Error("json: exceeded max depth"));
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse once more with exceptions for a message that says where it broke.
    try {
      Json again = Json::parse(text.begin(), text.end());
      (void)again;
    } catch (const std::exception& e) {
      std::string what = e.what();
      // nlohmann prefixes "[json.exception.parse_error.101] ": keep the plain part.
      auto pos = what.find("] ");
      if (pos != std::string::npos) what = what.substr(pos + 2);
      return Fail(Error("json: " + what));
    }
    return Fail(Error("json: invalid document"));
  }
  return j;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &it.value();
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

namespace {
std::string Describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      std::string s = "number ";
      if (j.is_number_float())
        s += JsonNumber(j.get<double>());
      else
        s += j.dump();
      return s;
    }
    default:
      return "value";
  }
}
}  // namespace

Error TypeError(const Json& j, const std::string& path, std::string_view want) {
  return Error("json: cannot unmarshal " + Describe(j) + " into field \"" + path + "\" of type " + std::string(want));
}

Result<void> Read(const Json& j, const std::string& path, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Fail(TypeError(j, path, "string"));
  out = j.get_ref<const std::string&>();
  return {};
}

Result<void> Read(const Json& j, const std::string& path, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return Fail(TypeError(j, path, "bool"));
  out = j.get<bool>();
  return {};
}

Result<void> Read(const Json& j, const std::string& path, double& out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return Fail(TypeError(j, path, "float64"));
  out = j.get<double>();
  return {};
}

Result<void> Read(const Json& j, const std::string&, Value& out) {
  out = Value::FromJson(j);
  return {};
}

Result<void> ReadInt(const Json& j, const std::string& path, int64_t& out, int64_t lo, int64_t hi,
                     std::string_view type_name) {
  if (j.is_null()) return {};
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    int64_t v = j.get<int64_t>();
    if (v < lo || v > hi) return Fail(TypeError(j, path, type_name));
    out = v;
    return {};
  }
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return Fail(TypeError(j, path, type_name));
    out = static_cast<int64_t>(v);
    return {};
  }
  return Fail(TypeError(j, path, type_name));
}

Result<void> ReadUint(const Json& j, const std::string& path, uint64_t& out, uint64_t hi,
                      std::string_view type_name) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > hi) return Fail(TypeError(j, path, type_name));
    out = v;
    return {};
  }
  return Fail(TypeError(j, path, type_name));
}

ObjectReader::ObjectReader(const Json& j, std::string path) : path_(std::move(path)) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    ok_ = false;
    kind_ = Describe(j);
  }
}

std::unexpected<Error> ObjectReader::error() const {
  return Fail(Error("json: cannot unmarshal " + kind_ + " into field \"" + (path_.empty() ? "(root)" : path_) +
                    "\" of type object"));
}

std::string ObjectReader::Join(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return path_ + "." + std::string(key);
}

// ---- writing ----

namespace {
// True when none of the 8 bytes at p needs escaping or UTF-8 checking.
bool PlainAscii8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below20 = (x - 0x20 * kOnes) & ~x & kHigh;  // a byte < 0x20 (or >= 0x80, caught below)
  return ((x & kHigh) | below20 | hasZero(x ^ ('"' * kOnes)) | hasZero(x ^ ('\\' * kOnes))) == 0;
}

// The first index from i on whose byte needs escaping or a UTF-8 check (a
// control byte, a quote, a backslash, a byte from 0x80), or s.size().
size_t PlainRun(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Compared as signed bytes, those from 0x80 are below 0x20 as well.
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(x, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (const int m = _mm_movemask_epi8(special)) return i + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  while (i + 8 <= n && PlainAscii8(p + i)) i += 8;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
  }
  return n;
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  char32_t r;
  return DecodeRune(s, i, r);
}

// The rest of an escaped body, from i, the first byte that needs attention.
void appendEscapedFrom(std::string& out, std::string_view s, size_t i) {
  static const char* hex = "0123456789abcdef";
  // Runs that need no escaping (printable ASCII, whole UTF-8 sequences) are
  // copied in one piece.
  size_t plain = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = Utf8Len(s, i)) {
        // Text in a non-Latin script is mostly multibyte characters in a row.
        for (i += n; i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80 && (n = Utf8Len(s, i)) != 0;) i += n;
        i = PlainRun(s, i);
        continue;
      }
      out.append(s.data() + plain, i - plain);
      out += "\\ufffd";
    } else {
      out.append(s.data() + plain, i - plain);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
    }
    plain = ++i;
    i = PlainRun(s, i);
  }
  out.append(s.data() + plain, i - plain);
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  size_t i = PlainRun(s, 0);
  if (i == s.size()) {
    // Nothing to escape, as for nearly every key and value: one write.
    const size_t at = out.size(), end = at + s.size() + 2;
    // The size is ours, not the callback's: g++ 12's library hands it the
    // grown capacity when the string grows.
    out.resize_and_overwrite(end, [&](char* p, size_t) {
      p[at] = '"';
      if (!s.empty()) std::memcpy(p + at + 1, s.data(), s.size());
      p[end - 1] = '"';
      return end;
    });
    return;
  }
  out.reserve(out.size() + s.size() + 8);
  out += '"';
  appendEscapedFrom(out, s, i);
  out += '"';
}

void AppendEscaped(std::string& out, std::string_view s) {
  const size_t i = PlainRun(s, 0);
  if (i == s.size()) {
    out.append(s);
    return;
  }
  out.reserve(out.size() + s.size() + 8);
  appendEscapedFrom(out, s, i);
}

void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  Sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  Sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  Sep();
  AppendQuoted(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s);
  return *this;
}
Writer& Writer::Number(double v) {
  Sep();
  AppendJsonNumber(out_, v);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  Sep();
  out_ += "null";
  return *this;
}
Writer& Writer::Bytes(const base::Bytes& b) {
  Sep();
  out_ += '"';
  out_ += Base64(b);
  out_ += '"';
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  Sep();
  out_ += json;
  return *this;
}

Writer& Writer::Value(const base::Value& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          Bool(x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          Number(static_cast<double>(x));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          Int(x);
        } else if constexpr (std::is_integral_v<T>) {
          Uint(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          String(x);
        } else if constexpr (std::is_same_v<T, base::Bytes>) {
          Bytes(x);
        } else {
          if (x.tree)
            Tree(*x.tree);
          else
            Null();
        }
      },
      v.variant());
  return *this;
}

Writer& Writer::Tree(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return Null();
    case Json::value_t::boolean:
      return Bool(j.get<bool>());
    case Json::value_t::number_integer:
      return Int(j.get<int64_t>());
    case Json::value_t::number_unsigned:
      return Uint(j.get<uint64_t>());
    case Json::value_t::number_float:
      return Number(j.get<double>());
    case Json::value_t::string:
      return String(j.get_ref<const std::string&>());
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : j) Tree(e);
      return EndArray();
    case Json::value_t::object:
      // nlohmann's object is a std::map: iteration is already in ascending key order.
      BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        Key(it.key());
        Tree(it.value());
      }
      return EndObject();
    default:
      return Null();
  }
}

}  // namespace base::json
