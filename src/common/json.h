// The JSON value model (nlohmann::json, objects kept in byte-wise key order) and the
// system's own JSON writing rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace common {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects that parseJSON accepts by default. Parsing
// itself needs no call stack, but copying, comparing and dumping a value recurse once
// per level inside the JSON library; this bound keeps that well within a thread's
// stack, sanitizer builds included.
inline constexpr std::size_t kMaxJSONDepth = 1000;

// Deepest nesting that isValidJSON, compactJSON and prettyJSON accept. They build no
// value tree and work iteratively, so they allow the usual JSON limit.
inline constexpr std::size_t kMaxJSONTextDepth = 10000;

// How parseJSON holds a number that no value type keeps whole.
enum class Numbers {
  kValues,    // an integer beyond the 64-bit range becomes a double; beyond the double range fails
  kKeepText,  // either is held as its literal text (numberText), read and written as that text
};

// Parses one JSON text (white space around it allowed). Fails on invalid JSON,
// on nesting deeper than maxDepth, and on trailing content. Never throws.
Result<Json> parseJSON(std::string_view text, std::size_t maxDepth = kMaxJSONDepth,
                       Numbers numbers = Numbers::kValues);

// A number held as its literal text, such as 123456789012345678901234567890 or
// 1e400: encodeJSON, textForm and requestTextForm write the text as it is, so its
// digits reach requests unchanged. It lives in the JSON library's binary slot under
// a subtype of its own; nothing else in the system makes binary values.
Json numberText(std::string_view literal);
bool isNumberText(const Json& v);
// The literal of a numberText value; empty for any other value.
std::string_view numberTextOf(const Json& v);

// True when text is exactly one valid JSON value (white space around it allowed).
bool isValidJSON(std::string_view text);

// Turns every integer number inside v into a double.
void numbersToDouble(Json& v);

// The numbers of MCP call arguments: every integer whose magnitude is at most 2^53
// becomes a double; a larger one keeps its exact 64-bit value, because a double
// either cannot hold it or would be written with other digits (2^60 comes out as
// 1152921504606847000). Fractions and integers beyond the 64-bit range are doubles
// already when parsed.
void argumentNumbers(Json& v);

// The system's JSON encoding: compact; object members in byte-wise ascending name
// order; < > & U+2028 U+2029 written as \u escapes; invalid UTF-8 replaced by
// U+FFFD; integers as decimal; doubles by formatJSONDouble. Fails (and writes
// nothing usable) when a double is NaN or infinite.
Result<std::string> encodeJSON(const Json& v);
// Appends the encoding of v to out; on failure out holds a partial text.
Result<void> encodeJSONTo(std::string& out, const Json& v);
// Appends s as a JSON string literal with the escaping above.
void encodeJSONString(std::string& out, std::string_view s);
// Whether the n bytes at p (n < 16) are ASCII that encodeJSONString writes as they
// stand. Reads sixteen bytes from p whatever n is: they must all be readable.
bool writtenAsItStands(const char* p, std::size_t n);

// A finite double as JSON: the shortest text that reads back to the same value,
// plain unless the magnitude is non-zero and below 1e-6 or at least 1e21, then
// exponent form such as 1e+21 or 1e-7.
std::string formatJSONDouble(double d);

// Removes insignificant white space from a JSON text, keeping member order and the
// text of every string and number. Text that is not one valid JSON value comes back
// unchanged.
std::string compactJSON(std::string_view text);

// Re-indents a JSON text: two spaces per level, one member or element per line, one
// space after each colon, {} and [] for empty containers; member order and the text
// of strings and numbers are kept; white space before the value is dropped and white
// space after it stays. Text that is not one valid JSON value comes back unchanged.
std::string prettyJSON(std::string_view text);

// prettyJSON(text) appended to out, without a copy of the result.
void appendPrettyJSON(std::string& out, std::string_view text);
// As above, but out grows by at most limit bytes: past that, the rest of the text is
// only measured. Gives the size of the whole of prettyJSON(text); when that
// is over limit, out holds only a part of it.
std::size_t appendPrettyJSON(std::string& out, std::string_view text, std::size_t limit);

// The default text form of a value ("%v"): strings bare, integers decimal, doubles
// by formatTextDouble, true/false, "<nil>" for null, "[a b]" for arrays and
// "map[k:v k2:v2]" (byte-wise key order) for objects.
std::string textForm(const Json& v);

// The text of a value in a request's path or query: as textForm, except that doubles
// are written as in JSON (formatJSONDouble), so every part of a request carries the
// same number text; NaN and the infinities, which JSON cannot carry, as in textForm.
std::string requestTextForm(const Json& v);

// A double in the default text form: shortest round-trip digits, exponent form
// (1e+06, 1.5e-05) when the decimal exponent is below -4 or at least 6; "NaN",
// "+Inf", "-Inf".
std::string formatTextDouble(double d);

}  // namespace common
