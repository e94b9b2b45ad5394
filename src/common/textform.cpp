// The default text form of a value ("%v").
#include <charconv>
#include <cmath>
#include <vector>

#include "common/json.h"
#include "common/numfmt.h"

namespace common {
namespace {

// The 24-byte buffer holds the longest 64-bit value, 20 characters with its sign, so to_chars has
// room for both integer types of Json. It writes no terminating NUL; r.ptr marks the end.
template <typename Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// NaN and the infinities are answered first, so numfmt::shortest sees finite values only. 100000
// has exp10 5 and stays plain; 1000000 has 6 and takes the exponent form.
void appendTextDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Exponent form below 1e-4 and from 1e+06 on, plain otherwise.
  const numfmt::Decimal v = numfmt::shortest(d);
  if (v.exp10 < -4 || v.exp10 >= 6) {
    numfmt::appendExponent(out, v, 2);
  } else {
    numfmt::appendFixed(out, v);
  }
}

// Doubles in a request's path or query use the JSON number text.
void appendRequestDouble(std::string& out, double d) {
  if (std::isfinite(d)) {
    out += formatJSONDouble(d);
  } else {
    appendTextDouble(out, d);
  }
}

// The request flag changes floating-point numbers only. Objects and arrays do not get here,
// because textFormOf opens them itself.
void appendScalar(std::string& out, const Json& v, bool request) {
  switch (v.type()) {
    case Json::value_t::null: out += "<nil>"; break;
    case Json::value_t::boolean: out += v.get_ref<const Json::boolean_t&>() ? "true" : "false"; break;
    case Json::value_t::string: out += v.get_ref<const Json::string_t&>(); break;
    case Json::value_t::number_integer: appendInt(out, v.get_ref<const Json::number_integer_t&>()); break;
    case Json::value_t::number_unsigned: appendInt(out, v.get_ref<const Json::number_unsigned_t&>()); break;
    case Json::value_t::number_float: {
      const double d = v.get_ref<const Json::number_float_t&>();
      if (request) {
        appendRequestDouble(out, d);
      } else {
        appendTextDouble(out, d);
      }
      break;
    }
    case Json::value_t::binary: out += numberTextOf(v); break;
    default: break;
  }
}

// The default text form, or with request set the request text form.
std::string textFormOf(const Json& v, bool request) {
  // Iterative walk, as in the JSON encoder, so deep values need no call stack.
  struct Frame {
    // One of obj and arr is set and the other null; that choice tells which iterator counts. The
    // pointers lead into the caller's value, which must stay unchanged during the walk.
    const Json::object_t* obj;
    const Json::array_t* arr;
    Json::object_t::const_iterator oit;
    Json::array_t::const_iterator ait;
  };
  std::string out;
  std::vector<Frame> stack;
  const Json* cur = &v;
  // Each round writes or opens *cur, then looks for the next value. An object with a = 1 and b =
  // [2, 3] gives "map[a:1 b:[2 3]]".
  for (;;) {
    if (cur->is_object()) {
      const auto& o = cur->get_ref<const Json::object_t&>();
      out += "map[";
      if (!o.empty()) {
        // The iterator stays on the element about to be written, so the climb below advances it
        // before reading.
        stack.push_back({&o, nullptr, o.begin(), {}});
        out += o.begin()->first;
        out += ':';
        cur = &o.begin()->second;
        continue;
      }
      out += ']';
    } else if (cur->is_array()) {
      const auto& a = cur->get_ref<const Json::array_t&>();
      out += '[';
      if (!a.empty()) {
        stack.push_back({nullptr, &a, {}, a.begin()});
        cur = &a.front();
        continue;
      }
      out += ']';
    } else {
      appendScalar(out, *cur, request);
    }
    cur = nullptr;
    // Ends at the next sibling, or closes each finished container on the way up; one round can
    // therefore write several "]".
    while (!stack.empty() && cur == nullptr) {
      Frame& f = stack.back();
      if (f.obj != nullptr) {
        if (++f.oit != f.obj->end()) {
          out += ' ';
          out += f.oit->first;
          out += ':';
          cur = &f.oit->second;
          continue;
        }
      } else if (++f.ait != f.arr->end()) {
        out += ' ';
        cur = &*f.ait;
        continue;
      }
      out += ']';
      stack.pop_back();
    }
    // No sibling and an empty stack mean that the outermost value is complete.
    if (cur == nullptr) return out;
  }
}

}  // namespace

std::string formatTextDouble(double d) {
  std::string out;
  appendTextDouble(out, d);
  return out;
}

std::string textForm(const Json& v) { return textFormOf(v, false); }

std::string requestTextForm(const Json& v) { return textFormOf(v, true); }

}  // namespace common
