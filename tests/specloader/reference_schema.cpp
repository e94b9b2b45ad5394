// The input-schema builder as it was before component schemas were shared: every
// operation's text carries copies of the definitions it reaches, found by scanning
// the encoded text. Kept as the reference that the shared-definition builder's
// texts are compared with, operation by operation.
//
// Schema texts arrive as compact JSON in our own encoding, so most of the work
// here is done on the text itself: object members are located with a small
// scanner and embedded schema texts are copied byte for byte, without decoding
// and re-encoding them.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "common/json.h"
#include "common/text.h"
#include "specloader/request_shape.h"
#include "specloader/schema.h"
#include "specloader/reference_schema.h"

namespace specloader {
namespace reference {

namespace {

constexpr std::string_view kDefinitionsPrefix = "#/definitions/";
constexpr int kMaxFlattenDepth = 16;

using definitionMap = std::map<std::string, std::string>;

// The references "#/definitions/<name>" inside a text; the name is the longest
// run of letters, digits, "_", "." and "-".
const RE2& defRefPattern() {
  static const RE2 re("#/definitions/([A-Za-z0-9_.\\-]+)");
  return re;
}

// ---------------------------------------------------------------------------
// A small scanner over JSON text. The texts come from our own encoder and are
// valid JSON; the scanner never reads out of bounds and reports text it cannot
// follow, but does not validate numbers or literals.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && isSpace(s[i])) ++i;
}

std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// s[i] is '"'; moves i past the closing quote.
bool skipString(std::string_view s, std::size_t& i) {
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    ++i;
    if (c == '"') return true;
  }
  return false;
}

// Moves i past the value starting at s[i]. Nesting is tracked with a counter,
// so deep input costs no stack.
bool skipValue(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      c = s[i];
      if (c == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  if (c == '}' || c == ']' || c == ',' || c == ':') return false;
  std::size_t start = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':' &&
         s[i] != '"')
    ++i;
  return i > start;
}

// The text of a string literal (quotes included); escapes are decoded only
// when present.
bool decodeString(std::string_view literal, std::string& out) {
  std::string_view body = literal.substr(1, literal.size() - 2);
  if (body.find('\\') == std::string_view::npos) {
    out.assign(body);
    return true;
  }
  auto v = common::parseJSON(literal);
  if (!v.ok() || !v.value().is_string()) return false;
  out = v.value().get<std::string>();
  return true;
}

// Calls fn(key, valueText) for each member of the object text, in text order.
// False when the text is not an object or fn returns false.
template <typename Fn>
bool forEachMember(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  skipSpace(s, i);
  if (i < s.size() && s[i] == '}') {
    ++i;
    skipSpace(s, i);
    return i == s.size();
  }
  std::string key;
  while (i < s.size()) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return false;
    std::size_t keyStart = i;
    if (!skipString(s, i)) return false;
    if (!decodeString(s.substr(keyStart, i - keyStart), key)) return false;
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    skipSpace(s, i);
    std::size_t valueStart = i;
    if (!skipValue(s, i)) return false;
    if (!fn(std::as_const(key), s.substr(valueStart, i - valueStart))) return false;
    skipSpace(s, i);
    if (i >= s.size()) return false;
    if (s[i] == '}') {
      ++i;
      skipSpace(s, i);
      return i == s.size();
    }
    if (s[i] != ',') return false;
    ++i;
  }
  return false;
}

// Calls fn(elementText) for each element of the array text.
template <typename Fn>
bool forEachElement(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  skipSpace(s, i);
  if (i < s.size() && s[i] == ']') {
    ++i;
    skipSpace(s, i);
    return i == s.size();
  }
  while (i < s.size()) {
    skipSpace(s, i);
    std::size_t start = i;
    if (!skipValue(s, i)) return false;
    if (!fn(s.substr(start, i - start))) return false;
    skipSpace(s, i);
    if (i >= s.size()) return false;
    if (s[i] == ']') {
      ++i;
      skipSpace(s, i);
      return i == s.size();
    }
    if (s[i] != ',') return false;
    ++i;
  }
  return false;
}

bool isNull(std::string_view v) { return v == "null"; }

// Member names match record fields without regard to letter case (Unicode
// simple folding, so the Kelvin sign matches "k"). field is in lower case.
bool fieldIs(std::string_view key, std::string_view field) {
  bool ascii = true;
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) return common::equalFold(key, field);
  if (key.size() != field.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != field[i]) return false;
  }
  return true;
}

// True when the text holds white space outside its string literals.
bool hasLooseSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      if (!skipString(s, i)) return false;
      continue;
    }
    if (isSpace(c)) return true;
    ++i;
  }
  return false;
}

// Appends an embedded schema text, compact. An empty text stands for null.
void appendSchemaText(std::string& out, std::string_view text) {
  text = trimJSONSpace(text);
  if (text.empty()) {
    out += "null";
  } else if (hasLooseSpace(text)) {
    out += common::compactJSON(text);
  } else {
    out += text;
  }
}

// ---------------------------------------------------------------------------
// Flattening of object-like request bodies.

// The members of a body schema that flattening reads.
struct bodySchema {
  std::string ref;
  std::map<std::string, std::string_view> properties;
  std::vector<std::string> required;
  std::vector<std::string_view> allOf;
  std::vector<std::string> readOnly;  // properties left out, and out of required
};

// A property schema saying "readOnly": true is no argument.
bool isReadOnly(std::string_view text) {
  bool readOnly = false;
  forEachMember(text, [&](const std::string& key, std::string_view value) {
    if (fieldIs(key, "readonly")) readOnly = trimJSONSpace(value) == "true";
    return true;
  });
  return readOnly;
}

bool decodeBodySchema(std::string_view text, bodySchema& out) {
  text = trimJSONSpace(text);
  if (isNull(text)) return true;  // null decodes to an empty record
  const bool decoded = forEachMember(text, [&](const std::string& key, std::string_view value) {
    if (fieldIs(key, "$ref")) {
      if (isNull(value)) {
        out.ref.clear();
        return true;
      }
      return value.front() == '"' && decodeString(value, out.ref);
    }
    if (fieldIs(key, "properties")) {
      if (isNull(value)) {
        out.properties.clear();
        return true;
      }
      return forEachMember(value, [&](const std::string& name, std::string_view schema) {
        if (isReadOnly(schema)) {
          out.readOnly.push_back(name);
        } else {
          out.properties[name] = schema;
        }
        return true;
      });
    }
    if (fieldIs(key, "required")) {
      out.required.clear();
      if (isNull(value)) return true;
      std::string name;
      return forEachElement(value, [&](std::string_view element) {
        if (isNull(element)) {
          name.clear();
        } else if (element.front() != '"' || !decodeString(element, name)) {
          return false;
        }
        out.required.push_back(name);
        return true;
      });
    }
    if (fieldIs(key, "allof")) {
      out.allOf.clear();
      if (isNull(value)) return true;
      return forEachElement(value, [&](std::string_view element) {
        out.allOf.push_back(element);
        return true;
      });
    }
    return true;
  });
  std::erase_if(out.required, [&](const std::string& name) {
    return std::find(out.readOnly.begin(), out.readOnly.end(), name) != out.readOnly.end();
  });
  return decoded;
}

// The properties and required names of a flattened schema. Schema texts are
// views into the body text and the definitions, which outlive the build.
struct flatSchema {
  std::map<std::string, std::string_view> properties;
  std::vector<std::string> required;
};

// Appends names to a required list, leaving out those already in it. Callers
// drop repeats against their whole list anyway, and keeping the first of each
// keeps their order, so dropping them here changes nothing they see; it keeps
// the list small when "allOf" elements reach the same definition many times.
class requiredList {
 public:
  explicit requiredList(std::vector<std::string>& names) : names_(names), seen_(names.begin(), names.end()) {}
  void add(const std::string& name) {
    if (seen_.insert(name).second) names_.push_back(name);
  }

 private:
  std::vector<std::string>& names_;
  std::unordered_set<std::string> seen_;
};

// Results of flattening a definition at a given depth, so that "allOf"
// elements reaching the same definitions again cost nothing: without it a
// chain of definitions each listing several references to the next grows
// exponentially within the depth bound.
using flattenMemo = std::map<std::pair<const std::string*, int>, std::optional<flatSchema>>;

bool flattenSchema(std::string_view text, const definitionMap& definitions, int depth, flatSchema& out,
                   flattenMemo& memo);

bool flattenDefinition(const std::string& text, const definitionMap& definitions, int depth, flatSchema& out,
                       flattenMemo& memo) {
  auto key = std::make_pair(&text, depth);
  auto it = memo.find(key);
  if (it == memo.end()) {
    flatSchema result;
    std::optional<flatSchema> entry;
    if (flattenSchema(text, definitions, depth, result, memo)) entry = std::move(result);
    it = memo.emplace(key, std::move(entry)).first;
  }
  if (!it->second) return false;
  out = *it->second;
  return true;
}

// Turns an object-like schema into plain properties; fails for anything else.
// Depths 0 to 16 are processed.
bool flattenSchema(std::string_view text, const definitionMap& definitions, int depth, flatSchema& out,
                   flattenMemo& memo) {
  if (depth > kMaxFlattenDepth) return false;
  bodySchema schema;
  if (!decodeBodySchema(text, schema)) return false;

  if (!schema.ref.empty()) {
    if (schema.ref.compare(0, kDefinitionsPrefix.size(), kDefinitionsPrefix) != 0) return false;
    auto def = definitions.find(schema.ref.substr(kDefinitionsPrefix.size()));
    if (def == definitions.end()) return false;
    return flattenDefinition(def->second, definitions, depth + 1, out, memo);
  }

  if (!schema.allOf.empty()) {
    flatSchema merged;
    requiredList required(merged.required);
    for (std::string_view element : schema.allOf) {
      flatSchema part;
      if (!flattenSchema(element, definitions, depth + 1, part, memo)) return false;
      for (auto& [name, propSchema] : part.properties) merged.properties[name] = propSchema;
      for (const auto& name : part.required) required.add(name);
    }
    for (auto& [name, propSchema] : schema.properties) merged.properties[name] = propSchema;
    for (const auto& name : schema.required) required.add(name);
    if (merged.properties.empty()) return false;
    out = std::move(merged);
    return true;
  }

  if (!schema.properties.empty()) {
    out.properties = std::move(schema.properties);
    out.required.clear();
    requiredList required(out.required);
    for (const auto& name : schema.required) required.add(name);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

void appendDefinitionNames(std::string_view text, std::vector<std::string_view>& work) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece name;
  while (RE2::FindAndConsume(&input, defRefPattern(), &name)) work.emplace_back(name.data(), name.size());
}

// The definitions reachable from a text, each expanded once, so reference
// cycles end. Names missing from the map are left dangling.
std::map<std::string_view, const std::string*> referencedDefs(std::string_view text,
                                                              const definitionMap& definitions) {
  std::map<std::string_view, const std::string*> result;
  std::vector<std::string_view> work;  // first in, first out through head
  appendDefinitionNames(text, work);
  std::string lookup;
  for (std::size_t head = 0; head < work.size(); ++head) {
    std::string_view name = work[head];
    if (result.count(name) != 0) continue;
    lookup.assign(name);
    auto def = definitions.find(lookup);
    if (def == definitions.end()) continue;
    // Keyed by the map's own key so the view stays valid.
    result.emplace(def->first, &def->second);
    appendDefinitionNames(def->second, work);
  }
  return result;
}

// The property schema of one path or query parameter.
common::Result<std::string> paramSchemaJSON(const parameter& p) {
  if (p.Schema.empty()) {
    std::string out = "{\"description\":";
    common::encodeJSONString(out, p.Description.str());
    out += ",\"type\":\"string\"}";
    return out;
  }
  std::string text = rewriteComponentRefs(p.Schema);
  if (p.Description.empty()) return text;
  std::string_view trimmed = trimJSONSpace(text);
  if (trimmed.empty() || trimmed.front() != '{') return text;
  auto decoded = common::parseJSON(trimmed);
  if (!decoded.ok() || !decoded.value().is_object()) return text;
  common::Json& obj = decoded.value();
  if (!obj.contains("description")) obj["description"] = p.Description.str();
  common::numbersToDouble(obj);
  return common::encodeJSON(obj);
}

}  // namespace

// What a body schema holds at its top, read from the decoded schema and its
// definitions.
bodyKind kindOf(const std::string& schema, const std::map<std::string, std::string>& definitions) {
  std::string text = rewriteComponentRefs(schema);
  for (int depth = 0; depth <= 16; ++depth) {
    auto v = common::parseJSON(text);
    if (!v.ok() || !v.value().is_object()) return bodyKind::kObject;
    const common::Json& o = v.value();
    auto ref = o.find("$ref");
    if (ref != o.end() && ref->is_string() && !ref->get_ref<const std::string&>().empty()) {
      const std::string& r = ref->get_ref<const std::string&>();
      if (r.rfind("#/definitions/", 0) != 0) return bodyKind::kObject;
      auto it = definitions.find(r.substr(14));
      if (it == definitions.end()) return bodyKind::kObject;
      text = it->second;
      continue;
    }
    std::string type;
    auto t = o.find("type");
    if (t != o.end() && t->is_string()) type = t->get<std::string>();
    if (t != o.end() && t->is_array()) {
      for (const auto& e : *t) {
        if (e.is_string() && e.get<std::string>() != "null") {
          type = e.get<std::string>();
          break;
        }
      }
    }
    if (type == "array" || (type.empty() && o.contains("items"))) return bodyKind::kArray;
    if (type == "string" || type == "number" || type == "integer" || type == "boolean") return bodyKind::kScalar;
    return bodyKind::kObject;
  }
  return bodyKind::kObject;
}

// The root element an XML body's schema names, read from the decoded schema and its
// definitions.
std::string xmlRootOf(const std::string& schema, const std::map<std::string, std::string>& definitions) {
  std::string text = schema;
  for (int depth = 0; depth <= 16; ++depth) {
    auto v = common::parseJSON(text);
    if (!v.ok() || !v.value().is_object()) return {};
    const common::Json& o = v.value();
    auto xml = o.find("xml");
    if (xml != o.end() && xml->is_object()) {
      auto name = xml->find("name");
      if (name != xml->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        return name->get<std::string>();
      }
    }
    auto ref = o.find("$ref");
    if (ref == o.end() || !ref->is_string()) return {};
    const std::string& r = ref->get_ref<const std::string&>();
    if (r.rfind("#/definitions/", 0) != 0) return {};
    auto it = definitions.find(r.substr(14));
    if (it == definitions.end()) return {};
    text = it->second;
  }
  return {};
}

common::Result<builtInput> buildToolInputSchema(const std::vector<parameter>& pathParams, const operation& op,
                                                const std::map<std::string, parameter>& componentParams,
                                                const std::map<std::string, std::string>& definitions) {
  builtInput result;
  std::map<std::string, std::string> properties;
  std::vector<std::string> required;

  // Which parameters become arguments is the request shape's decision; this builder
  // models how their schemas and the definitions they reach are written.
  const std::vector<declaredParam> params = declaredParams(pathParams, op, componentParams);
  auto addParameter = [&](const declaredParam& d) -> std::optional<common::Error> {
    const parameter* p = d.record;
    if (d.in == common::ParamIn::kPath) {
      result.pathParams.push_back(p->Name);
      required.push_back(p->Name);  // path parameters are always required
    } else {
      if (d.in == common::ParamIn::kQuery) result.queryParams.push_back(p->Name);
      if (p->Required) required.push_back(p->Name);
    }
    auto schema = paramSchemaJSON(*p);
    if (!schema.ok()) return schema.error();
    properties[p->Name] = std::move(schema).value();
    return std::nullopt;
  };
  for (const declaredParam& d : params) {
    if (auto err = addParameter(d)) return *err;
  }

  // The JSON request body: merged into the properties when it flattens, kept
  // whole under "allOf" otherwise.
  std::optional<std::string> allOfBody;
  if (op.RequestBody) {
    const bodyChoice choice =
        chooseBody(*op.RequestBody, [&](const mediaType& m) {
          flatSchema flat;
          flattenMemo memo;
          if (flattenSchema(rewriteComponentRefs(m.Schema), definitions, 0, flat, memo)) return bodyKind::kObject;
          return kindOf(m.Schema, definitions);
        });
    const mediaType* media = choice.media;
    if (common::isWholeBody(choice.form)) {
      const std::string name = wholeBodyName(op, params);
      std::string schema = rewriteComponentRefs(media->Schema);
      if (choice.form == common::BodyForm::kWholeText) schema = R"({"type":"string"})";
      if (choice.form == common::BodyForm::kWholeXML) {
        schema = xmlArgumentSchema(xmlRootOf(schema, definitions), choice.contentType);
      }
      if (choice.form == common::BodyForm::kWholeBinary) schema = binaryArgumentSchema(media->Schema);
      const bool added = properties.try_emplace(name, std::move(schema)).second;
      if (added && bodyRequired(*op.RequestBody) &&
          std::find(required.begin(), required.end(), name) == required.end()) {
        required.push_back(name);
      }
    } else if (media != nullptr && !media->Schema.empty()) {
      std::string body = rewriteComponentRefs(media->Schema);
      flatSchema flat;
      flattenMemo memo;
      if (flattenSchema(body, definitions, 0, flat, memo)) {
        for (const auto& [name, schema] : flat.properties) {
          const bool bytes = choice.form == common::BodyForm::kMultipart && isBinary(schema);
          properties.try_emplace(name, bytes ? binaryArgumentSchema(schema) : std::string(schema));
        }
        requiredList list(required);
        for (const auto& name : flat.required) list.add(name);
      } else {
        allOfBody = std::move(body);
      }
    }
  }

  std::string text = "{";
  if (allOfBody) {
    text += "\"allOf\":[";
    appendSchemaText(text, *allOfBody);
    text += "],";
  }
  const std::size_t definitionsAt = text.size();
  if (!properties.empty()) {
    text += "\"properties\":{";
    bool first = true;
    for (const auto& [name, schema] : properties) {
      if (!first) text += ',';
      first = false;
      common::encodeJSONString(text, name);
      text += ':';
      appendSchemaText(text, schema);
    }
    text += "},";
  }
  if (!required.empty()) {
    text += "\"required\":[";
    for (std::size_t i = 0; i < required.size(); ++i) {
      if (i > 0) text += ',';
      common::encodeJSONString(text, required[i]);
    }
    text += "],";
  }
  text += "\"type\":\"object\"}";

  auto defs = referencedDefs(text, definitions);
  if (!defs.empty()) {
    std::string member = "\"definitions\":{";
    bool first = true;
    for (const auto& [name, schema] : defs) {
      if (!first) member += ',';
      first = false;
      common::encodeJSONString(member, name);
      member += ':';
      appendSchemaText(member, *schema);
    }
    member += "},";
    text.insert(definitionsAt, member);
  }
  result.schema = std::move(text);
  return result;
}

}  // namespace reference
}  // namespace specloader
