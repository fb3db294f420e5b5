/*
 * Checks UTF-8 and turns doubles and strings into text. Both float writers start from the same
 * shortest round-trip digits and decimal exponent, and differ only in where they place the point
 * and when they switch to an exponent. The string quoter decodes code points by lead byte alone,
 * so it relies on input that would pass the UTF-8 check. Nothing here keeps state between calls.
 */
#include "json/text_forms.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace ostrel::json {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Tests the byte k places on, bounds first, so a sequence cut off by the end of input fails
    // instead of being read past.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
    };
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the final
    // rejection.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The second byte carries the extra limits: after E0 it starts at A0 to bar overlong forms,
      // and after ED it stops at 9F to bar the surrogates D800 to DFFF.
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(1, lo, hi) || !cont(2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // F0 needs at least 90 to bar overlong forms; F4 stops at 8F because U+10FFFF is the last
      // code point.
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// The shortest digits of |d| that read back as d, and the decimal exponent of the first one:
// d = 0.D1D2D3... * 10^(point), with digits "D1D2D3...".
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;  // the number of digits before the decimal point (may be <= 0 or > digits)
};

// Needs a finite d, since the parsing relies on the exponent part. For 150.0, to_chars gives
// "1.5e+02", so digits is "15" and point is 3. Zero gives "0" with point 1, and -0.0 keeps its
// sign.
Digits shortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Digits out;
  std::size_t k = 0;
  if (s[k] == '-') {
    out.negative = true;
    ++k;
  }
  std::size_t e = s.find('e');
  for (; k < e; ++k)
    if (s[k] != '.') out.digits += s[k];
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is skipped; a minus is parsed as usual.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  out.point = exp + 1;
  return out;
}

}  // namespace

// Never uses an exponent, and whole numbers get no point: 1500.0 has digits "15" and point 4,
// giving "1500". 0.05 has digits "5" and point -1, giving "0.05".
std::string display_float(double d) {
  Digits g = shortest(d);
  std::string out = g.negative ? "-" : "";
  int len = static_cast<int>(g.digits.size());
  if (g.point >= len) {
    out += g.digits;
    out.append(static_cast<std::size_t>(g.point - len), '0');
  } else if (g.point > 0) {
    out += g.digits.substr(0, static_cast<std::size_t>(g.point));
    out += '.';
    out += g.digits.substr(static_cast<std::size_t>(g.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-g.point), '0');
    out += g.digits;
  }
  return out;
}

std::string write_float(double d) {
  Digits g = shortest(d);
  std::string out = g.negative ? "-" : "";
  int len = static_cast<int>(g.digits.size());
  int kk = g.point;
  int k = kk - len;  // the exponent of the last digit
  // Plain notation ends at 16 integer digits: 1e15 is written out with ".0", while 1e16 has kk 17
  // and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out += g.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += g.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    // Small values allow up to four zeros after the point: 1e-5 has kk -4 and gives "0.00001",
    // while 1e-6 becomes "1e-6".
    out += g.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += g.digits;
  } else {
    out += g.digits[0];
    if (len > 1) {
      out += '.';
      out += g.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Characters the clients' messages write as \u{...}: controls, and the invisible and
// combining ones a reader could not see.
bool shown_escaped(std::uint32_t c) {
  // The ranges E000 to F8FF and F0000 upwards are private use, with no standard appearance.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000;
}

}  // namespace

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    for (std::size_t k = 1; k < len && i + k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    // The short escapes come first, because shown_escaped also covers NUL, tab, CR and LF.
    switch (cp) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (shown_escaped(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          // Copies the original bytes, so unescaped characters are not re-encoded.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace ostrel::json
