// Schema nodes, reference and alternative resolution, and argument coercion.
#include "facade/schema.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/text.h"

namespace facade {

using common::Json;

namespace {

bool isASCII(std::string_view s) {
  // Reading the bytes as unsigned matters: where plain char is signed, a byte from 0x80 up would
  // be negative and never reach the limit.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// name is a lower-case ASCII field name. An ASCII key can only fold to it byte for
// byte; other keys (the Kelvin sign, a long s) need the full case folding.
bool keyMatches(std::string_view key, std::string_view name) {
  if (isASCII(key)) return common::asciiEqualFold(key, name);
  return common::equalFold(key, name);
}

// Applies one spelling of a member to its slot: later spellings replace earlier
// ones when their JSON type fits, a JSON null empties maps and lists, and a value
// of another type is passed over.
void take(const Json*& slot, const Json& v, memberKind kind) {
  switch (kind) {
    case memberKind::kAny:
      // A JSON null is stored here instead of clearing the slot, so primaryType can tell "type":
      // null from a missing type.
      slot = &v;
      break;
    case memberKind::kString:
      // Unlike for maps and lists, a JSON null does not empty the slot; an earlier string spelling
      // stays.
      if (v.is_string()) slot = &v;
      break;
    case memberKind::kObject:
      if (v.is_object()) {
        slot = &v;
      } else if (v.is_null()) {
        slot = nullptr;
      }
      break;
    case memberKind::kArray:
      if (v.is_array()) {
        slot = &v;
      } else if (v.is_null()) {
        slot = nullptr;
      }
      break;
  }
}

constexpr std::string_view kDefPrefix = "#/definitions/";

// A non-empty oneOf hides anyOf; an empty oneOf counts as absent, so anyOf still gets its turn.
const Json* alternativesOf(const node& n) {
  if (n.hasOneOf()) return n.OneOf;
  if (n.hasAnyOf()) return n.AnyOf;
  return nullptr;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the accepted double syntax without the sign: digits with an optional
// fraction and exponent, or 0x hexadecimal digits with a mandatory p exponent.
bool validFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) i = 2;
  auto digit = hex ? isHexDigit : isDigit;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." alone
  // fails.
  std::size_t mantissa = 0;
  while (i < s.size() && digit(s[i])) ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++mantissa;
  }
  if (mantissa == 0) return false;
  // A bare hexadecimal integer ends here and is refused: "0x10" fails, "0x10p0" passes.
  if (i == s.size()) return !hex;
  char e = common::asciiLower(s[i]);
  if (e != (hex ? 'p' : 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Exponent digits are decimal in both forms. At least one is needed and nothing may follow, so
  // "1e" and "1e5x" fail.
  std::size_t exp = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++exp;
  return exp > 0 && i == s.size();
}

void coerceString(Json& value, std::string_view type) {
  // str and s look into the string that value holds. Assigning to value ends that string, so each
  // branch finishes parsing before it assigns.
  const std::string& str = value.get_ref<const std::string&>();
  std::string_view s = common::trimSpace(str);
  if (type == "integer") {
    std::int64_t i = 0;
    double d = 0;
    // Text that is no int64 may still be a double: "42" gives the integer 42, but "4.5" and "1e3"
    // give the doubles 4.5 and 1000. Text that fits neither leaves value as the original string.
    if (parseInt64(s, i)) {
      value = i;
    } else if (parseDouble(s, d)) {
      value = d;
    }
  } else if (type == "number") {
    double d = 0;
    // No integer attempt here: "42" becomes the double 42.
    if (parseDouble(s, d)) value = d;
  } else if (type == "boolean") {
    std::string lower = common::toLower(s);
    // Only these two words convert, in any letter case; "1" or "yes" stays a string.
    if (lower == "true") {
      value = true;
    } else if (lower == "false") {
      value = false;
    }
  }
}

// Decodes a string argument holding JSON text of the wanted container kind
// (object or array; "null" gives null). Its numbers are read as the numbers sent
// by the client are. Returns false and leaves value alone otherwise.
bool decodeContainer(Json& value, bool wantObject) {
  auto parsed = common::parseJSON(value.get_ref<const std::string&>());
  if (!parsed.ok()) return false;
  Json& v = parsed.value();
  // Null passes for either kind, so the callers must check the type again before walking into the
  // result.
  if (!v.is_null() && (wantObject ? !v.is_object() : !v.is_array())) return false;
  common::argumentNumbers(v);
  value = std::move(v);
  return true;
}

// One segment of a reference's JSON pointer: a URI fragment, so percent-decoded
// first, then "~1" read as "/" and "~0" as "~".
std::string pointerSegment(std::string_view s) {
  std::string decoded;
  decoded.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or malformed escape is not an error: its percent sign is copied as it stands,
    // and the characters after it are read normally.
    if (s[i] == '%' && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2])) {
      auto hex = [](char c) { return isDigit(c) ? c - '0' : common::asciiLower(c) - 'a' + 10; };
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      decoded += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      decoded += s[i];
    }
  }
  // Unescaping needs its own pass over the decoded text, because an escape may itself be
  // percent-encoded: "%7E1" becomes "~1" and then "/". Each pair is consumed once, so "~01" gives
  // "~1" and not "/".
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '~' && i + 1 < decoded.size() && (decoded[i + 1] == '0' || decoded[i + 1] == '1')) {
      out += decoded[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += decoded[i];
    }
  }
  return out;
}

}  // namespace

// The result points into obj and lasts only as long as obj stays alive and unchanged. A value that
// is not an object has no members and gives null.
const Json* memberOf(const Json& obj, std::string_view name, memberKind kind) {
  const Json* out = nullptr;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (keyMatches(it.key(), name)) take(out, it.value(), kind);
  }
  return out;
}

// Sorts all members into their slots in one pass. The names compared against are written in lower
// case, as keyMatches requires, hence "oneof" and "anyof".
node decodeNode(const Json* schema) {
  node n;
  if (schema == nullptr || !schema->is_object()) return n;
  const Json* ref = nullptr;
  for (auto it = schema->begin(); it != schema->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (keyMatches(key, "type")) {
      take(n.Type, v, memberKind::kAny);
    } else if (keyMatches(key, "$ref")) {
      take(ref, v, memberKind::kString);
    } else if (keyMatches(key, "properties")) {
      take(n.Props, v, memberKind::kObject);
    } else if (keyMatches(key, "items")) {
      take(n.Items, v, memberKind::kAny);
    } else if (keyMatches(key, "oneof")) {
      take(n.OneOf, v, memberKind::kArray);
    } else if (keyMatches(key, "anyof")) {
      take(n.AnyOf, v, memberKind::kArray);
    } else if (keyMatches(key, "enum")) {
      take(n.Enum, v, memberKind::kArray);
    }
  }
  // Ref is a view of the string inside the schema document, not a copy, so it shares the lifetime
  // of the node's pointers.
  if (ref != nullptr) n.Ref = ref->get_ref<const std::string&>();
  return n;
}

// A usable "type" decides first, and only without one does the node's structure count. In a list
// the first name other than "null" wins: ["null", "string"] gives "string", and ["null"] gives
// "null".
std::string_view primaryType(const node& n) {
  if (n.Type != nullptr) {
    const Json& t = *n.Type;
    if (t.is_string()) return t.get_ref<const std::string&>();
    // An explicit null ends the search: $ref, properties and items are not consulted.
    if (t.is_null()) return "";
    if (t.is_array() && !t.empty()) {
      bool names = true;
      for (const Json& e : t) {
        // One entry of another kind discards the whole list, so ["string", 3] falls through to the
        // structural checks below.
        if (!e.is_string() && !e.is_null()) {
          names = false;
          break;
        }
      }
      if (names) {
        for (const Json& e : t) {
          if (e.is_null()) return "";  // a null entry reads as the empty name
          const std::string& s = e.get_ref<const std::string&>();
          if (s != "null") return s;
        }
        return "null";
      }
    }
  }
  // A node with a $ref counts as an object even when the reference resolves to nothing. In
  // resolveNode this keeps its oneOf and anyOf from being tried. Empty properties tell nothing.
  if (!n.Ref.empty() || n.hasProps()) return "object";
  if (n.Items != nullptr) return "array";
  return "";
}

// Definition names match exactly, without the case folding used for schema keywords. A view over
// neither source finds nothing.
const Json* definitionsView::find(std::string_view name) const {
  if (object_ != nullptr) {
    if (!object_->is_object()) return nullptr;
    auto it = object_->find(name);
    return it == object_->end() ? nullptr : &*it;
  }
  if (shared_ == nullptr || !shared_->carries(name)) return nullptr;
  const std::size_t i = shared_->find(name);
  auto it = decoded_.find(i);
  if (it == decoded_.end()) {
    // Definition texts come from our encoder and decode; one that did not would
    // have left the whole self-contained text unreadable, so it resolves nothing.
    auto parsed = common::parseJSON(shared_->text(i));
    // A failed parse is stored too, as a discarded value, so the text is not parsed again.
    // Pointers handed out earlier stay valid as more definitions are added, because an
    // unordered_map does not move its elements when it grows.
    it = decoded_.emplace(i, parsed.ok() ? std::move(parsed.value()) : Json(Json::value_t::discarded)).first;
  }
  return it->second.is_discarded() ? nullptr : &it->second;
}

decodedSchema::decodedSchema(std::shared_ptr<const specloader::OperationSchema> schema) : source(std::move(schema)) {
  if (source == nullptr) return;
  auto parsed = common::parseJSON(source->Own());
  // On this exit doc stays null and all member pointers stay null, so coerce returns its arguments
  // unchanged and requiredOf gives an empty list.
  if (!parsed.ok() || !parsed.value().is_object()) return;
  // doc must take its final place before memberOf runs, since the pointers set below refer into
  // it.
  doc = std::move(parsed.value());
  required = memberOf(doc, "required", memberKind::kArray);
  props = memberOf(doc, "properties", memberKind::kObject);
  if (source->Shared() == nullptr) defs = memberOf(doc, "definitions", memberKind::kObject);
}

// The view refers to this schema's doc or to its shared definitions, so it must not outlive them.
// With neither at hand it is built on null and resolves nothing.
std::unique_ptr<definitionsView> decodedSchema::definitions() const {
  if (source != nullptr && source->Shared() != nullptr) return std::make_unique<definitionsView>(source->Shared());
  return std::make_unique<definitionsView>(defs);
}

const Json* referenceTarget(std::string_view ref, const definitionsView& definitions) {
  // The size test also refuses the bare prefix, so there is at least one character of definition
  // name to look up.
  if (ref.size() <= kDefPrefix.size() || ref.substr(0, kDefPrefix.size()) != kDefPrefix) return nullptr;
  std::vector<std::string> path;
  for (std::string_view rest = ref.substr(kDefPrefix.size());;) {
    const std::size_t slash = rest.find('/');
    // Splitting on slashes comes before decoding, so an encoded slash ("%2F" or "~1") stays part
    // of its segment. "#/definitions/A/properties/x" gives A, properties and x.
    path.push_back(pointerSegment(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const Json* at = definitions.find(path.front());
  for (std::size_t i = 1; at != nullptr && i < path.size(); ++i) {
    const std::string& key = path[i];
    if (at->is_object()) {
      auto it = at->find(key);
      at = it == at->end() ? nullptr : &*it;
    } else if (at->is_array() && !key.empty() && isDigit(key[0]) && (key == "0" || key[0] != '0')) {
      std::int64_t index = 0;
      const bool inRange = parseInt64(key, index) && static_cast<std::size_t>(index) < at->size();
      at = inRange ? &(*at)[static_cast<std::size_t>(index)] : nullptr;
    } else {
      at = nullptr;
    }
  }
  return at;
}

resolved resolveNode(const Json* schema, const Json* definitions, int depth) {
  // The temporary view may end here because a view over an object hands out pointers into that
  // object. With shared definitions the result can point into the view's own cache, so there the
  // caller must keep the view alive.
  return resolveNode(schema, definitionsView(definitions), depth);
}

resolved resolveNode(const Json* schema, const definitionsView& definitions, int depth) {
  for (;;) {
    node n = decodeNode(schema);
    // Each hop below raises depth, so a circular reference ends here. The node returned then may
    // still carry an unfollowed $ref.
    if (depth > kMaxSchemaDepth) return {n, schema};
    // A reference that resolves replaces the node entirely; other members beside the $ref are
    // dropped.
    if (const Json* target = referenceTarget(n.Ref, definitions)) {
      schema = target;
      ++depth;
      continue;
    }
    // Alternatives count only when the node itself tells no type. The first one that is not "null"
    // is taken: anyOf with a null type and then an integer type resolves to the integer schema. If
    // all are "null", the node is returned as it is.
    if (primaryType(n).empty()) {
      const Json* chosen = nullptr;
      if (const Json* alts = alternativesOf(n)) {
        for (const Json& alt : *alts) {
          if (primaryType(decodeNode(&alt)) != "null") {
            chosen = &alt;
            break;
          }
        }
      }
      if (chosen != nullptr) {
        schema = chosen;
        ++depth;
        continue;
      }
    }
    return {n, schema};
  }
}

void coerceValue(Json& value, const Json* schema, const Json* definitions, int depth) {
  coerceValue(value, schema, definitionsView(definitions), depth);
}

// depth grows by one per level of the value. The hops that resolveNode makes from that depth are
// not added to what the recursion passes on.
void coerceValue(Json& value, const Json* schema, const definitionsView& definitions, int depth) {
  if (depth > kMaxSchemaDepth || schema == nullptr) return;
  resolved r = resolveNode(schema, definitions, depth);
  std::string_view type = primaryType(r.n);
  if (type == "integer" || type == "number" || type == "boolean") {
    if (value.is_string()) coerceString(value, type);
  } else if (type == "object") {
    if (value.is_string()) {
      // After decoding, the members are coerced as well: the text {"id":"7"} under a schema with
      // an integer id ends as an object whose id is the number 7.
      if (!decodeContainer(value, true)) return;
    }
    if (!value.is_object() || r.n.Props == nullptr) return;
    for (auto& member : value.items()) {
      // Property names match exactly; members that the schema does not declare keep their values.
      auto it = r.n.Props->find(member.key());
      if (it != r.n.Props->end()) coerceValue(member.value(), &*it, definitions, depth + 1);
    }
  } else if (type == "array") {
    if (value.is_string()) {
      if (!decodeContainer(value, false)) return;
    }
    if (!value.is_array() || r.n.Items == nullptr) return;
    // Items may be something other than an object, as decodeNode keeps whatever was written. It
    // then resolves to a node without a type, and the elements stay as they are.
    for (Json& e : value) coerceValue(e, r.n.Items, definitions, depth + 1);
  }
}

// Sets out only on success, so callers can try another reading after a failure.
bool parseInt64(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  // Accumulate as a negative number so that the int64 minimum fits.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
    int d = s[i] - '0';
    // Tests whether acc * 10 - d would pass the minimum before computing it; the division rounds
    // towards zero, which makes the bound exact. With acc at -922337203685477580, the digit 8 is
    // accepted and gives the minimum itself, while 9 is refused.
    if (acc < (min + d) / 10) return false;
    acc = acc * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart in int64, so 9223372036854775808 without a minus
    // sign is refused.
    if (acc == min) return false;
    acc = -acc;
  }
  out = acc;
  return true;
}

bool parseDouble(std::string_view s, double& out) {
  std::string_view body = s;
  bool signedText = false, neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    signedText = true;
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (common::asciiEqualFold(body, "inf") || common::asciiEqualFold(body, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // Unlike infinity, nan is accepted only without a sign.
  if (!signedText && common::asciiEqualFold(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // The syntax is checked first because strtod accepts more than is wanted here, such as leading
  // spaces or hexadecimal without an exponent.
  if (!validFloatSyntax(body)) return false;
  std::string text(s);  // strtod needs a terminated text
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an older value would
  // be misread below.
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  // Overflow is refused; underflow keeps the (zero or subnormal) nearest value.
  if (errno == ERANGE && std::isinf(d)) return false;
  out = d;
  return true;
}

Json coerce(Json args, const decodedSchema& schema) {
  if (!args.is_object() || args.empty()) return args;
  const Json* props = schema.props;
  if (props == nullptr || props->empty()) return args;
  // One view serves all arguments of the call, so a shared definition that several of them use is
  // decoded once.
  std::unique_ptr<definitionsView> defs = schema.definitions();
  for (auto& member : args.items()) {
    auto it = props->find(member.key());
    if (it != props->end()) coerceValue(member.value(), &*it, *defs, 0);
  }
  return args;
}

Json coerce(Json args, std::string_view inputSchema) {
  // Checked before the schema text is decoded, to spare that work when there is nothing to
  // convert.
  if (!args.is_object() || args.empty()) return args;
  return coerce(std::move(args), decodedSchema(specloader::OperationSchema::FromText(std::string(inputSchema))));
}

std::vector<std::string> requiredOf(const decodedSchema& schema) {
  std::vector<std::string> out;
  if (schema.required == nullptr) return out;
  for (const Json& name : *schema.required) {
    // An entry that is not a string is skipped by itself: ["id", 3] gives just id. Order and
    // duplicates are kept.
    if (name.is_string()) out.push_back(name.get<std::string>());
  }
  return out;
}

std::vector<std::string> requiredOf(std::string_view inputSchema) {
  // The names are copied out as strings, so the decoded schema may end with this statement.
  return requiredOf(decodedSchema(specloader::OperationSchema::FromText(std::string(inputSchema))));
}

}  // namespace facade
