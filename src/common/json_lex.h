// The lexical grammar of JSON strings and numbers, shared by the JSON reader
// (common/json_parse.cpp) and the spec loader's strict-JSON fast path
// (specloader/json_events.h). Both readers scan the same tokens; they differ only in
// what they make of text that is not well-formed Unicode (the reader replaces it, the
// fast path declines it), so the string scanner takes that as a parameter. White
// space, structure, depth and error texts stay with each reader.
//
// The functions work on a byte range [p, end) and are inline: they are the inner
// loops of both readers.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.h"
#include "common/utf8.h"

namespace common::jsonlex {

// What a string scan makes of invalid UTF-8 and of an escaped surrogate that is not
// the first half of a \uD8xx\uDCxx pair.
enum class Unicode {
  kStrict,   // both are errors
  kReplace,  // each reads as U+FFFD, one per invalid byte
  kSkip,     // nothing is decoded: bytes from 0x80 up pass as they are, and \u
             // escapes are only checked for their four hex digits
};

enum class StringError {
  kNone,
  kEOF,        // the input ends inside the string
  kControl,    // a control character below U+0020
  kEscape,     // a backslash followed by a character that starts no escape
  kHex,        // a \u escape with a non-hex character among its four digits
  kUTF8,       // invalid UTF-8 (kStrict only)
  kSurrogate,  // an escaped surrogate outside a pair (kStrict only)
};

enum class NumberError {
  kNone,
  kEOF,       // the input ends where a digit must follow
  kDigit,     // no digit after the optional minus sign
  kFraction,  // no digit after the decimal point
  kExponent,  // no digit in the exponent
};

// The value of four hex digits at p in cp; false when fewer than four bytes are left
// or one of them is not a hex digit.
inline bool hex4(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  if (end - p < 4) return false;
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexDigitValue(static_cast<char>(p[i]));
    if (h < 0) return false;
    v = v << 4 | static_cast<char32_t>(h);
  }
  cp = v;
  return true;
}

namespace internal {

// Bytes that continue a run of plain string characters: every byte but '"', '\\'
// and the controls below 0x20, and from 0x80 up only where UTF-8 is not decoded.
constexpr std::array<bool, 256> plainBytes(bool high) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\' && (c < 0x80 || high);
  return t;
}
inline constexpr std::array<bool, 256> kPlainASCII = plainBytes(false);
inline constexpr std::array<bool, 256> kPlainAny = plainBytes(true);

// The first byte in [q, end) that ends a plain run (see plainBytes), or end. Sixteen
// bytes at a time where SSE2 is available: most strings of a document are runs of
// plain ASCII.
template <bool High>
inline const unsigned char* skipPlain(const unsigned char* q, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (High) {
      // Unsigned v <= 0x1F.
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    } else {
      // Signed v < 0x20: the controls, and every byte from 0x80 up.
      stop = _mm_or_si128(stop, _mm_cmplt_epi8(v, space));
    }
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return q + __builtin_ctz(static_cast<unsigned>(mask));
    q += 16;
  }
#endif
  const std::array<bool, 256>& plain = High ? kPlainAny : kPlainASCII;
  while (q < end && plain[*q]) ++q;
  return q;
}

}  // namespace internal

// The closing quote of the string whose characters start at q, or end when the
// string does not close. Nothing is checked: an escape and the character after it
// are passed whole, a control character like any other. For text already known to be
// JSON, or scanned only to be skipped.
inline const unsigned char* closingQuote(const unsigned char* q, const unsigned char* end) {
  for (;;) {
    q = internal::skipPlain<true>(q, end);
    if (q == end || *q == '"') return q;
    q += *q == '\\' && end - q > 1 ? 2 : 1;
  }
}

// Scans the JSON string whose opening quote is at p.
//
// On success p is just past the closing quote and text holds the string's characters,
// escapes decoded: a view of the input when there was nothing to decode, otherwise a
// view of *buf, which the scan overwrites. kSkip leaves text alone and takes a null buf.
//
// On failure p is at the offending byte: the control character, the character after
// the backslash, the first non-hex digit, the invalid UTF-8 byte, or the backslash of
// a lone surrogate's escape; end for kEOF.
template <Unicode U>
inline StringError scanString(const unsigned char*& p, const unsigned char* end, std::string* buf,
                              std::string_view& text) {
  constexpr bool kDecode = U != Unicode::kSkip;
  const unsigned char* q = p + 1;
  const unsigned char* start = q;  // the plain run not yet copied into buf
  bool copied = false;             // whether text is in buf
  auto flush = [&](const unsigned char* to) {
    if (!copied) {
      buf->clear();
      copied = true;
    }
    buf->append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(to - start));
  };
  auto fail = [&](StringError e, const unsigned char* at) {
    p = at;
    return e;
  };
  for (;;) {
    q = internal::skipPlain<!kDecode>(q, end);
    if (q == end) return fail(StringError::kEOF, end);
    const unsigned char c = *q;
    if (c == '"') {
      if constexpr (kDecode) {
        if (copied) {
          flush(q);
          text = *buf;
        } else {
          text = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
        }
      }
      p = q + 1;
      return StringError::kNone;
    }
    if constexpr (kDecode) {
      if (c >= 0x80) {
        const std::size_t len = utf8::validLength(q, end);
        if (len != 0) {
          q += len;
          continue;
        }
        if constexpr (U == Unicode::kStrict) return fail(StringError::kUTF8, q);
        flush(q);
        buf->append("\xEF\xBF\xBD");
        start = ++q;
        continue;
      }
    }
    if (c != '\\') return fail(StringError::kControl, q);
    const unsigned char* const backslash = q;
    if constexpr (kDecode) flush(q);
    if (++q == end) return fail(StringError::kEOF, end);
    char plainChar = 0;
    switch (*q) {
      case '"': plainChar = '"'; break;
      case '\\': plainChar = '\\'; break;
      case '/': plainChar = '/'; break;
      case 'b': plainChar = '\b'; break;
      case 'f': plainChar = '\f'; break;
      case 'n': plainChar = '\n'; break;
      case 'r': plainChar = '\r'; break;
      case 't': plainChar = '\t'; break;
      case 'u': break;
      default: return fail(StringError::kEscape, q);
    }
    if (plainChar != 0) {
      if constexpr (kDecode) *buf += plainChar;
      start = ++q;
      continue;
    }
    char32_t cp = 0;
    if (!hex4(q + 1, end, cp)) {
      // The first byte that is not a hex digit, or the end.
      const unsigned char* at = q + 1;
      while (at < end && hexDigitValue(static_cast<char>(*at)) >= 0) ++at;
      return fail(at == end ? StringError::kEOF : StringError::kHex, at);
    }
    q += 5;  // past the four digits
    if constexpr (kDecode) {
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        // Only a high surrogate escaped right before a low one makes a character.
        char32_t low = 0;
        if (cp <= 0xDBFF && end - q >= 6 && q[0] == '\\' && q[1] == 'u' && hex4(q + 2, end, low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          q += 6;
        } else if constexpr (U == Unicode::kStrict) {
          return fail(StringError::kSurrogate, backslash);
        } else {
          cp = utf8::kReplacement;  // a following escape is read on its own
        }
      }
      utf8::append(*buf, cp);
    }
    start = q;
  }
}

// Scans -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? at p, which holds '-' or a
// digit. On success p is just past the number, and integral tells whether it has
// neither fraction nor exponent. On failure p is at the offending byte (end for kEOF).
inline NumberError scanNumber(const unsigned char*& p, const unsigned char* end, bool& integral) {
  const unsigned char* q = p;
  auto digit = [&] { return q < end && *q >= '0' && *q <= '9'; };
  auto fail = [&](NumberError e) {
    p = q;
    return q == end ? NumberError::kEOF : e;
  };
  integral = true;
  if (*q == '-') ++q;
  if (q < end && *q == '0') {
    ++q;
  } else if (digit()) {
    while (digit()) ++q;
  } else {
    return fail(NumberError::kDigit);
  }
  if (q < end && *q == '.') {
    integral = false;
    ++q;
    if (!digit()) return fail(NumberError::kFraction);
    while (digit()) ++q;
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    integral = false;
    ++q;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (!digit()) return fail(NumberError::kExponent);
    while (digit()) ++q;
  }
  p = q;
  return NumberError::kNone;
}

}  // namespace common::jsonlex
