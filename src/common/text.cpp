// Text helpers with Unicode awareness: quoting, trimming, lower-casing, case folding.
#include "common/text.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/utf8.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable: letters, marks, numbers, punctuation and symbols, plus the ASCII space.
bool isPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // The mask has one bit set for the code point's general category, so one AND tests all five
  // groups. Separators such as U+00A0 are in none of them, and quote escapes them.
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Writes exactly the given number of digits, highest first and zero-padded: 0xA with 2 digits
// takes shifts 4 and 0 and gives "0a".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool isSpace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

// The code point that ends at s.size(); invalid endings read as U+FFFD, width 1.
utf8::Rune decodeLast(std::string_view s) {
  const std::size_t n = s.size();
  // s must not be empty, or this wraps around. The loop then steps back over at most three
  // continuation bytes, as a UTF-8 character has no more than four bytes.
  std::size_t start = n - 1;
  while (start > 0 && n - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const utf8::Rune r = utf8::decode(s, start);
  // A character that stops short of the end leaves stray continuation bytes behind it. In "a\x80"
  // the 'a' is found at 0 with width 1 while n is 2, so the last byte counts as invalid.
  if (start + r.width != n) return {utf8::kReplacement, 1};
  return r;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::decode(s, i);
    // Only one byte is escaped before decoding resumes, so valid text after a bad byte still shows
    // as it is.
    if (r.invalid()) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrint(cp)) {
      out.append(s.data() + i, r.width);
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    i += r.width;
  }
  out += '"';
  return out;
}

// The result is a view into the caller's bytes. An invalid byte is not white space, so trimming
// stops there on either side.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const utf8::Rune r = utf8::decode(s, 0);
    if (r.invalid() || !isSpace(r.cp)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    const utf8::Rune r = decodeLast(s);
    if (r.invalid() || !isSpace(r.cp)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

void appendLower(std::string& out, std::string_view s) {
  // ASCII is lowered byte for byte, straight into the output; from the first other
  // byte on, characters may change length.
  const std::size_t at = out.size();
  // Sized for one output byte per input byte, the ASCII case. s must not view out's own buffer,
  // which this may move.
  out.resize(at + s.size());
  char* w = out.data() + at;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    w[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  if (i == s.size()) return;
  // Cuts off the places reserved for bytes not yet lowered, so that the slower loop can append.
  out.resize(at + i);
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s, i);
    // Maps one code point to one, without regard to its neighbours. U+0130 takes two bytes and
    // becomes the single byte "i".
    utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.cp))));
    i += r.width;
  }
}

std::string toLower(std::string_view s) {
  std::string out;
  appendLower(out, s);
  return out;
}

// With the sizes equal, a prefix match covers the whole text.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiStartsWithFold(a, b);
}

bool asciiStartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

// Each side has its own index because matching characters may differ in width: the Kelvin sign
// U+212A takes three bytes and equals "k". Folding is one code point to one, so "ß" does not equal
// "ss".
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const utf8::Rune ra = utf8::decode(a, i);
    const utf8::Rune rb = utf8::decode(b, j);
    i += ra.width;
    j += rb.width;
    if (ra.cp == rb.cp) continue;
    if (u_foldCase(static_cast<UChar32>(ra.cp), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.cp), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Text left over on one side means the other was only a prefix of it.
  return i == a.size() && j == b.size();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size() + sep.size();
  std::string out;
  out.reserve(total);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  return out;
}

void sortBytewise(std::vector<std::string>& v) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(v.begin(), v.end());
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present; otherwise the '%' is copied, as in "100%" or "%zz". Decoded
    // bytes are not read again, so "%2541" gives "%41", and '+' stays '+'.
    if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
        hexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Rounds up to whole groups of three: 4 bytes need 8 characters.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits. One byte gives two digits and "==", two bytes give
    // three digits and "=": "f" (0x66) splits into 25 and 32, hence "Zg==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

namespace {

// The value of a Base64 digit of either alphabet, or -1.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

// Checks the whole text without decoding it; size is set only on success.
bool base64DecodedSize(std::string_view text, std::size_t& size) {
  std::size_t digits = text.size();
  while (digits > 0 && text.size() - digits < 2 && text[digits - 1] == '=') --digits;
  const std::size_t padding = text.size() - digits;
  // Padding may be left out, but when present it must fill the last group of four.
  if (padding > 0 && text.size() % 4 != 0) return false;
  // A single digit left over carries 6 bits, too few for a byte.
  if (digits % 4 == 1) return false;
  for (std::size_t i = 0; i < digits; ++i) {
    if (base64Digit(text[i]) < 0) return false;
  }
  // Two digits left over hold one byte and three hold two: "Zg==" has 2 digits, so 0 + 1 = 1.
  size = digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1);
  return true;
}

// Stops silently at the first character that is no digit, keeping what was already appended;
// base64DecodedSize tells beforehand whether the text is well formed.
void appendBase64Decoded(std::string& out, std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    const int d = base64Digit(c);
    if (d < 0) return;
    // Old bits run off the top of v harmlessly, since only the lowest ones are read. For "Zg" v
    // becomes 25 * 64 + 32 = 1632 with 12 bits; shifting by 4 gives 102, 'f', and the last 4 bits
    // are dropped.
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
}

}  // namespace common
