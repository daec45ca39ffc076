/*
 * Builds one log record per call, in a per-thread buffer, in one of three layouts: JSON, key=value
 * text, or a plain provisional line. The finished record, with its newline, goes to the Sink's
 * destination. Record times come from an optional test clock and are formatted from a per-thread
 * cache of the current second. ResetTimeCache invalidates that cache for every thread by bumping a
 * shared generation. Text values stay bare unless they are empty or hold separators or unprintable
 * characters; those are quoted with escapes.
 */
#include "logger/sink.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "logger/internal.h"

namespace logger {
namespace {

// Serialises records from all threads under one mutex, retries interrupted and partial writes, and
// never closes the descriptor it is given.
class FdDestination : public Destination {
 public:
  explicit FdDestination(int fd) : fd_(fd) {}
  void Write(std::string_view record) override {
    std::scoped_lock lock(mu_);
    const char* p = record.data();
    size_t left = record.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log that cannot be written is dropped
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Null means the system clock is used.
std::atomic<ClockFunc> g_clock{nullptr};

// Record times are formatted from a per-thread cache of the current second, so
// the zone conversion runs once a second per thread instead of once a record.
// The generation is bumped whenever a logger is installed, which picks up a
// changed TZ (the daemon never changes it; tests do).
std::atomic<uint64_t> g_time_gen{1};

struct TimeCache {
  uint64_t gen = 0;
  int64_t secs = 0;
  // The three arrays are fixed-width and not NUL-terminated; readers append them with explicit
  // lengths.
  char rfc[19];    // 2006-01-02T15:04:05
  char plain[19];  // 2006/01/02 15:04:05
  char zone[8];    // Z or +hh:mm
  size_t zone_len = 0;
};

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

const TimeCache& CachedSecond(int64_t secs) {
  thread_local TimeCache c;
  uint64_t gen = g_time_gen.load(std::memory_order_relaxed);
  // The conversion is redone only when the second or the generation changes; the cache is
  // thread_local, so it needs no lock.
  if (c.gen == gen && c.secs == secs) return c;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  int year = tm.tm_year + 1900;
  char date[19];
  // Four digits hold only years 0 through 9999; for year 1234, Put2 writes "12" and then "34".
  if (year >= 0 && year <= 9999) {
    Put2(date, year / 100);
    Put2(date + 2, year % 100);
  } else {
    std::memcpy(date, "????", 4);  // outside RFC 3339; never a real clock
  }
  date[4] = '-';
  Put2(date + 5, tm.tm_mon + 1);
  date[7] = '-';
  Put2(date + 8, tm.tm_mday);
  date[10] = 'T';
  Put2(date + 11, tm.tm_hour);
  date[13] = ':';
  Put2(date + 14, tm.tm_min);
  date[16] = ':';
  Put2(date + 17, tm.tm_sec);
  std::memcpy(c.rfc, date, 19);
  // The plain form differs from the RFC form only at offsets 4, 7 and 10, so the same buffer is
  // patched and copied.
  date[4] = date[7] = '/';
  date[10] = ' ';
  std::memcpy(c.plain, date, 19);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    c.zone[0] = 'Z';
    c.zone_len = 1;
  } else {
    c.zone[0] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // tm_gmtoff is seconds east of UTC: -16200 becomes "-04:30", and leftover seconds of an offset
    // are dropped.
    Put2(c.zone + 1, static_cast<int>(off / 3600));
    c.zone[3] = ':';
    Put2(c.zone + 4, static_cast<int>(off / 60 % 60));
    c.zone_len = 6;
  }
  c.gen = gen;
  c.secs = secs;
  return c;
}

void SplitTime(std::chrono::system_clock::time_point t, int64_t& secs, int64_t& nanos) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs = ns / 1000000000;
  nanos = ns % 1000000000;
  // Division truncates toward zero, so one nanosecond before the epoch becomes secs -1 and nanos
  // 999999999.
  if (nanos < 0) nanos += 1000000000, secs -= 1;
}

// RFC 3339 in the local zone; frac < 0: up to nine digits, trailing zeros dropped.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t, int frac) {
  int64_t secs, nanos;
  SplitTime(t, secs, nanos);
  const TimeCache& c = CachedSecond(secs);
  out.append(c.rfc, 19);
  char digits[9];
  // Digits are filled right to left with leading zeros, so 120000000 ns gives ".120" for frac 3,
  // or ".12" once trailing zeros are trimmed for frac < 0; a whole second then prints no dot.
  for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
  size_t n = static_cast<size_t>(frac);
  if (frac < 0) {
    n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
  }
  if (n > 0) {
    out += '.';
    out.append(digits, n);
  }
  out.append(c.zone, c.zone_len);
}

void AppendPlainTime(std::string& out, std::chrono::system_clock::time_point t) {
  int64_t secs, nanos;
  SplitTime(t, secs, nanos);
  out.append(CachedSecond(secs).plain, 19);
}

// JSON string: the common all-plain-ASCII case in one append, the rest by the house writer.
void AppendJsonString(std::string& out, std::string_view s) {
  // A single offending byte hands the whole string to AppendQuoted; otherwise it is copied between
  // quotes unchanged.
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      base::json::AppendQuoted(out, s);
      return;
    }
  }
  out += '"';
  out.append(s);
  out += '"';
}

// Non-ASCII characters that are spaces or do not print: C1 controls, the
// Unicode spaces, format characters, private use and non-characters.
bool IsSpaceOrUnprintable(char32_t r) {
  // Only non-ASCII runes reach here, so this covers U+0080 through U+00A0.
  if (r <= 0xA0) return true;  // C1 controls and no-break space
  if (r == 0xAD || r == 0x1680 || r == 0x180E || r == 0xFEFF || r == 0x3000) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  // Matches the last two code points of every plane, U+xxFFFE and U+xxFFFF.
  if ((r & 0xFFFE) == 0xFFFE) return true;
  if (r >= 0xE0000) return true;  // tags, variation selectors supplement, private use planes
  return false;
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted so that key= is never followed by nothing.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Space, control bytes, '"' and '=' would break key=value parsing, so any of them forces
      // quoting.
      if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t r;
    size_t n = base::DecodeRune(s, i, r);
    // Invalid UTF-8 (n == 0) is quoted so that AppendQuotedText can escape it byte by byte.
    if (n == 0 || IsSpaceOrUnprintable(r)) return true;
    i += n;
  }
  return false;
}

void AppendQuotedText(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = base::DecodeRune(s, i, r);
    // Each undecodable byte is escaped on its own, and decoding resumes at the next byte.
    if (n == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (IsSpaceOrUnprintable(r)) {
      if (r < 0x10000)
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(r));
      else
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendJsonValue(std::string& out, const FieldValue& v) {
  if (v.is_number)
    out += fmt::format_int(v.number).str();
  else
    AppendJsonString(out, v.text);
}

void AppendTextField(std::string& out, const std::pair<std::string, FieldValue>& f) {
  out += ' ';
  // Keys go through the same quoting rules as values.
  AppendTextValue(out, f.first);
  out += '=';
  if (f.second.is_number)
    out += fmt::format_int(f.second.number).str();
  else
    AppendTextValue(out, f.second.text);
}

}  // namespace

std::shared_ptr<Destination> StdoutDestination() {
  // The heap shared_ptr is made once and never destroyed, so every call returns a copy sharing the
  // same FdDestination for as long as the process runs.
  static auto* d = new std::shared_ptr<Destination>(std::make_shared<FdDestination>(STDOUT_FILENO));
  return *d;
}

std::shared_ptr<Destination> StderrDestination() {
  static auto* d = new std::shared_ptr<Destination>(std::make_shared<FdDestination>(STDERR_FILENO));
  return *d;
}

std::chrono::system_clock::time_point detail::Now() {
  ClockFunc c = g_clock.load(std::memory_order_relaxed);
  return c ? c() : std::chrono::system_clock::now();
}

// The next CachedSecond call in every thread sees a new generation and rebuilds its strings.
void detail::ResetTimeCache() { g_time_gen.fetch_add(1, std::memory_order_relaxed); }

void SetClockForTest(ClockFunc clock) { g_clock.store(clock, std::memory_order_relaxed); }

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four named levels.
  return "INFO";
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v))
    AppendQuotedText(out, v);
  else
    out.append(v);
}

void Sink::Write(Level l, std::string_view msg, const Fields& fields, const Fields* extra) const {
  // One buffer per thread, reused, so that a record costs no allocation once warm.
  thread_local std::string buf;
  // clear keeps the capacity, so a warm buffer is reused without allocating.
  buf.clear();
  auto t = detail::Now();
  switch (format_) {
    case Format::Json: {
      buf += "{\"time\":\"";
      // JSON keeps all nine fractional digits minus trailing zeros, Text keeps exactly three, and
      // Provisional shows whole seconds.
      AppendRfc3339(buf, t, -1);
      buf += "\",\"level\":\"";
      buf += LevelName(l);
      buf += "\",\"msg\":";
      AppendJsonString(buf, msg);
      auto add = [&](const Fields& fs) {
        for (const auto& f : fs) {
          buf += ',';
          AppendJsonString(buf, f.first);
          buf += ':';
          AppendJsonValue(buf, f.second);
        }
      };
      add(fields);
      if (extra) add(*extra);
      buf += '}';
      break;
    }
    case Format::Text: {
      buf += "time=";
      AppendRfc3339(buf, t, 3);
      buf += " level=";
      buf += LevelName(l);
      buf += " msg=";
      AppendTextValue(buf, msg);
      for (const auto& f : fields) AppendTextField(buf, f);
      if (extra)
        for (const auto& f : *extra) AppendTextField(buf, f);
      break;
    }
    case Format::Provisional: {
      AppendPlainTime(buf, t);
      buf += ' ';
      buf += LevelName(l);
      buf += ' ';
      // The provisional layout copies msg unescaped, unlike the text layout.
      buf += msg;
      for (const auto& f : fields) AppendTextField(buf, f);
      if (extra)
        for (const auto& f : *extra) AppendTextField(buf, f);
      break;
    }
  }
  buf += '\n';
  dest_->Write(buf);
  // Swapping with an empty string frees the storage, so the next record starts small.
  if (buf.capacity() > 64 * 1024) std::string().swap(buf);  // do not pin a one-off huge record
}

}  // namespace logger
