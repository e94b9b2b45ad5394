// JSON writing: compact output, sorted members, HTML-safe escapes, shortest doubles.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json.h"
#include "common/numfmt.h"
#include "common/utf8.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go into a string literal unchanged.
constexpr auto kSafeASCII = [] {
  struct Table {
    bool v[128];
  } t{};
  for (int c = 0x20; c < 0x80; ++c) t.v[c] = true;
  t.v[int('"')] = t.v[int('\\')] = t.v[int('<')] = t.v[int('>')] = t.v[int('&')] = false;
  return t;
}();

#if defined(__SSE2__)
// Bit k set where byte k of the sixteen at p is one kSafeASCII does not pass.
unsigned stopMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed v < 0x20: the controls, and every byte from 0x80 up.
  __m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  for (const char c : {'"', '\\', '<', '>', '&'}) stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// The position of the first byte from i on that kSafeASCII does not pass, or the
// end: sixteen bytes at a time where SSE2 is available.
std::size_t skipSafe(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  while (s.size() - i >= 16) {
    const unsigned mask = stopMask(s.data() + i);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || !kSafeASCII.v[c]) break;
    ++i;
  }
  return i;
}

// Appends d (finite): plain unless the magnitude is non-zero and below 1e-6 or at
// least 1e21; a negative exponent has no leading zero (1e-7), a positive one at
// least two digits (1e+21).
void appendJSONDouble(std::string& out, double d) {
  const double a = std::fabs(d);
  const numfmt::Decimal v = numfmt::shortest(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    numfmt::appendExponent(out, v, v.exp10 < 0 ? 1 : 2);
  } else {
    numfmt::appendFixed(out, v);
  }
}

const char* nonFiniteName(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

template <typename Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes one scalar; containers are handled by the caller.
Result<void> appendScalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
      break;
    case Json::value_t::string:
      encodeJSONString(out, v.get_ref<const Json::string_t&>());
      break;
    case Json::value_t::number_integer:
      appendInt(out, v.get_ref<const Json::number_integer_t&>());
      break;
    case Json::value_t::number_unsigned:
      appendInt(out, v.get_ref<const Json::number_unsigned_t&>());
      break;
    case Json::value_t::number_float: {
      const double d = v.get_ref<const Json::number_float_t&>();
      if (!std::isfinite(d)) return Error(std::string("json: unsupported value: ") + nonFiniteName(d));
      appendJSONDouble(out, d);
      break;
    }
    case Json::value_t::binary:
      if (isNumberText(v)) {
        out += numberTextOf(v);
        break;
      }
      return Error(std::string("json: unsupported type: ") + v.type_name());
    default:
      return Error(std::string("json: unsupported type: ") + v.type_name());
  }
  return {};
}

}  // namespace

namespace {

// Collects a string literal's pieces (runs of plain bytes and escapes) in a buffer
// and appends them to the output in blocks: texts with many escapes, such as JSON
// written inside JSON, would otherwise be appended a few bytes at a time. finish
// appends the rest; a destructor must not, since appending can run out of memory.
class LiteralWriter {
 public:
  explicit LiteralWriter(std::string& out) : out_(out) {}
  LiteralWriter(const LiteralWriter&) = delete;
  LiteralWriter& operator=(const LiteralWriter&) = delete;

  void put(const char* p, std::size_t k) {
    if (k > sizeof buf_ - n_) {
      out_.append(buf_, n_);
      n_ = 0;
      if (k > sizeof buf_ / 2) {
        out_.append(p, k);
        return;
      }
    }
    std::memcpy(buf_ + n_, p, k);
    n_ += k;
  }

  void finish() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  char buf_[4096];
  std::size_t n_ = 0;
};

}  // namespace

bool writtenAsItStands(const char* p, std::size_t n) {
#if defined(__SSE2__)
  return (stopMask(p) & ((1u << n) - 1)) == 0;
#else
  return skipSafe(std::string_view(p, n), 0) == n;
#endif
}

void encodeJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  const std::size_t n = s.size();
  std::size_t i = skipSafe(s, 0);
  if (i == n) {  // most texts need no escape: appended whole
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  LiteralWriter w(out);
  w.put("\"", 1);
  std::size_t start = 0;
  while (i < n) {
    i = skipSafe(s, i);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      w.put(s.data() + start, i - start);
      switch (c) {
        case '"': w.put("\\\"", 2); break;
        case '\\': w.put("\\\\", 2); break;
        case '\n': w.put("\\n", 2); break;
        case '\r': w.put("\\r", 2); break;
        case '\t': w.put("\\t", 2); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          w.put(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s, i);
    if (r.invalid()) {
      w.put(s.data() + start, i - start);
      w.put("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      w.put(s.data() + start, i - start);
      w.put(r.cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  w.put(s.data() + start, n - start);
  w.put("\"", 1);
  w.finish();
}

std::string formatJSONDouble(double d) {
  std::string out;
  appendJSONDouble(out, d);
  return out;
}

Result<void> encodeJSONTo(std::string& out, const Json& v) {
  // Walks the tree with an explicit stack so deep values cannot exhaust the call stack.
  struct Frame {
    const Json::object_t* obj;
    const Json::array_t* arr;
    Json::object_t::const_iterator oit;
    Json::array_t::const_iterator ait;
  };
  std::vector<Frame> stack;
  const Json* cur = &v;
  for (;;) {
    // Write cur, descending into the first child of a non-empty container.
    if (cur->is_object()) {
      const auto& o = cur->get_ref<const Json::object_t&>();
      if (!o.empty()) {
        out += '{';
        stack.push_back({&o, nullptr, o.begin(), {}});
        encodeJSONString(out, o.begin()->first);
        out += ':';
        cur = &o.begin()->second;
        continue;
      }
      out += "{}";
    } else if (cur->is_array()) {
      const auto& a = cur->get_ref<const Json::array_t&>();
      if (!a.empty()) {
        out += '[';
        stack.push_back({nullptr, &a, {}, a.begin()});
        cur = &a.front();
        continue;
      }
      out += "[]";
    } else {
      auto r = appendScalar(out, *cur);
      if (!r.ok()) return r;
    }
    // Move to the next sibling, closing finished containers on the way up.
    cur = nullptr;
    while (!stack.empty() && cur == nullptr) {
      Frame& f = stack.back();
      if (f.obj != nullptr) {
        if (++f.oit != f.obj->end()) {
          out += ',';
          encodeJSONString(out, f.oit->first);
          out += ':';
          cur = &f.oit->second;
        } else {
          out += '}';
          stack.pop_back();
        }
      } else {
        if (++f.ait != f.arr->end()) {
          out += ',';
          cur = &*f.ait;
        } else {
          out += ']';
          stack.pop_back();
        }
      }
    }
    if (cur == nullptr) return {};
  }
}

Result<std::string> encodeJSON(const Json& v) {
  std::string out;
  auto r = encodeJSONTo(out, v);
  if (!r.ok()) return r.error();
  return out;
}

namespace {

// Walks v without recursion and calls f on every integer number in it.
template <typename F>
void forEachInteger(Json& v, F f) {
  std::vector<Json*> pending{&v};
  while (!pending.empty()) {
    Json* cur = pending.back();
    pending.pop_back();
    switch (cur->type()) {
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        f(*cur);
        break;
      case Json::value_t::object:
        for (auto& [k, child] : cur->get_ref<Json::object_t&>()) pending.push_back(&child);
        break;
      case Json::value_t::array:
        for (auto& child : cur->get_ref<Json::array_t&>()) pending.push_back(&child);
        break;
      default:
        break;
    }
  }
}

constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 53;

}  // namespace

void numbersToDouble(Json& v) {
  forEachInteger(v, [](Json& n) {
    n = n.is_number_unsigned() ? static_cast<double>(n.get_ref<const Json::number_unsigned_t&>())
                               : static_cast<double>(n.get_ref<const Json::number_integer_t&>());
  });
}

void argumentNumbers(Json& v) {
  forEachInteger(v, [](Json& n) {
    if (n.is_number_unsigned()) {
      const std::uint64_t u = n.get_ref<const Json::number_unsigned_t&>();
      if (u <= kMaxExactInteger) n = static_cast<double>(u);
      return;
    }
    const std::int64_t i = n.get_ref<const Json::number_integer_t&>();
    if (i >= -static_cast<std::int64_t>(kMaxExactInteger) && i <= static_cast<std::int64_t>(kMaxExactInteger)) {
      n = static_cast<double>(i);
    }
  });
}

}  // namespace common
