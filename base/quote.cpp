/*
 * Quote writes a text as one double-quoted line, choosing its escaping by QuoteForm. In the Runes
 * form, QuoteRunes decodes UTF-8 with DecodeRune, keeps printable runes as their original bytes
 * and escapes the rest by name or by code point. In the Bytes form, QuoteBytes walks single bytes
 * and escapes only ASCII controls and DEL. Both forms put a backslash before a quote or a
 * backslash.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {
namespace {

constexpr const char* kHex = "0123456789abcdef";

// Runes shown as they are; the rest (controls, format characters, separators
// other than the space) are escaped.
bool Printable(char32_t r) {
  // In ASCII only the space through the tilde print, so the controls and DEL (0x7F) are escaped.
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

std::string QuoteRunes(std::string_view s) {
  std::string out;
  // The two extra bytes are for the quotes; escapes can grow the text past this, and appending
  // then reallocates.
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(s, i, r);
    // An invalid sequence escapes only its first byte and decoding resumes at the next one, so
    // "\xff\xc3" gives two \x escapes.
    if (n == 0) {
      auto c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    // The quote and the backslash are printable ASCII, so they must be tested before Printable or
    // they would be copied bare.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (Printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // For example, r = 0x1B gives kHex[1] and kHex[11], so "\x1b".
          if (r < 0x80) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteBytes(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        // The cast keeps bytes from 0x80 up from reading as negative when char is signed, so they
        // are copied as they are.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          r += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          r += c;
        }
    }
  }
  r += '"';
  return r;
}

}  // namespace

std::string Quote(std::string_view s, QuoteForm form) {
  return form == QuoteForm::Bytes ? QuoteBytes(s) : QuoteRunes(s);
}

}  // namespace base
