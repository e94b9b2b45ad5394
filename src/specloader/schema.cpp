// Tool input schemas: one JSON Schema object per operation, built from its path and
// query parameters and its JSON request body. An operation keeps only its own part;
// the component schemas it reaches are held once per document (Definitions) and
// written into its text only when the text is shown.
//
// Schema texts arrive as compact JSON in our own encoding, so most of the work
// here is done on the text itself: object members are located with a small
// scanner and embedded schema texts are copied byte for byte, without decoding
// and re-encoding them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_lex.h"
#include "common/large_buffer.h"
#include "common/text.h"
#include "specloader/record_fields.h"
#include "specloader/request_shape.h"
#include "specloader/schema.h"

namespace specloader {

namespace {

constexpr std::string_view kComponentSchemas = "#/components/schemas/";
constexpr std::string_view kDefinitionsPrefix = "#/definitions/";
constexpr int kMaxFlattenDepth = 16;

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
  const auto* base = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = base + s.size();
  const unsigned char* q = common::jsonlex::closingQuote(base + i + 1, end);
  if (q == end) {
    i = s.size();
    return false;
  }
  i = static_cast<std::size_t>(q - base) + 1;
  return true;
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
};

bool decodeBodySchema(std::string_view text, bodySchema& out) {
  text = trimJSONSpace(text);
  if (isNull(text)) return true;  // null decodes to an empty record
  return forEachMember(text, [&](const std::string& key, std::string_view value) {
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
        out.properties[name] = schema;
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

bool flattenSchema(std::string_view text, const Definitions& definitions, int depth, flatSchema& out,
                   flattenMemo& memo);

bool flattenDefinition(const std::string& text, const Definitions& definitions, int depth, flatSchema& out,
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
bool flattenSchema(std::string_view text, const Definitions& definitions, int depth, flatSchema& out,
                   flattenMemo& memo) {
  if (depth > kMaxFlattenDepth) return false;
  bodySchema schema;
  if (!decodeBodySchema(text, schema)) return false;

  if (!schema.ref.empty()) {
    if (schema.ref.compare(0, kDefinitionsPrefix.size(), kDefinitionsPrefix) != 0) return false;
    std::size_t def = definitions.find(std::string_view(schema.ref).substr(kDefinitionsPrefix.size()));
    if (def == Definitions::npos) return false;
    return flattenDefinition(definitions.text(def), definitions, depth + 1, out, memo);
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

bool inReferenceName(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Calls fn(name) for every match of the reference pattern
// "#/definitions/([A-Za-z0-9_.\-]+)" in text, left to right, each search starting
// where the last match ended; the name is the longest run of those characters.
// Written out by hand: every operation's own part is scanned while a document
// loads. The prefix holds no name character, so a match never overlaps the next.
template <typename Fn>
void forEachReference(std::string_view text, Fn&& fn) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(kDefinitionsPrefix, from);
    if (at == std::string_view::npos) return;
    const std::size_t start = at + kDefinitionsPrefix.size();
    std::size_t end = start;
    while (end < text.size() && inReferenceName(text[end])) ++end;
    if (end > start) {
      fn(text.substr(start, end - start));
      from = end;
    } else {
      from = at + 1;
    }
  }
}

// What a body schema holds at its top, following references to definitions: an
// array ("type" "array", or no type but "items"), a scalar, or anything else.
bodyKind kindOfSchema(std::string_view text, const Definitions& definitions) {
  for (int depth = 0; depth <= kMaxFlattenDepth; ++depth) {
    std::string ref, type;
    bool items = false;
    const bool object = forEachMember(text, [&](const std::string& key, std::string_view value) {
      if (key == "$ref" && !value.empty() && value.front() == '"') return decodeString(value, ref);
      if (key == "items") items = true;
      if (key == "type" && !value.empty()) {
        if (value.front() == '"') return decodeString(value, type);
        // A list of types: the first that is not "null".
        forEachElement(value, [&](std::string_view element) {
          std::string t;
          if (type.empty() && !element.empty() && element.front() == '"' && decodeString(element, t) && t != "null") {
            type = std::move(t);
          }
          return true;
        });
      }
      return true;
    });
    if (!object) return bodyKind::kObject;
    if (!ref.empty()) {
      if (ref.compare(0, kDefinitionsPrefix.size(), kDefinitionsPrefix) != 0) return bodyKind::kObject;
      const std::size_t d = definitions.find(std::string_view(ref).substr(kDefinitionsPrefix.size()));
      if (d == Definitions::npos) return bodyKind::kObject;
      text = definitions.text(d);
      continue;
    }
    if (type == "array" || (type.empty() && items)) return bodyKind::kArray;
    if (type == "string" || type == "number" || type == "integer" || type == "boolean") return bodyKind::kScalar;
    return bodyKind::kObject;
  }
  return bodyKind::kObject;
}

// True when a property schema says "format": "binary".
bool isBinary(std::string_view text) {
  bool binary = false;
  forEachMember(text, [&](const std::string& key, std::string_view value) {
    if (key == "format") binary = value == "\"binary\"";
    return true;
  });
  return binary;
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

// A parameter's property schema depends only on its schema text and description.
// Graph repeats the same ones (key parameters, $filter, $top) thousands of times,
// and building one decodes and re-encodes the schema. A document's reading holds
// each distinct text once, so the texts are told apart by identity; the key keeps
// them alive, as the records that hold them are freed while the cache is in use.
struct paramKey {
  sharedText schema;
  sharedText description;
  bool operator==(const paramKey& o) const {
    return schema.id() == o.schema.id() && description.id() == o.description.id();
  }
};

struct paramKeyHash {
  std::size_t operator()(const paramKey& k) const {
    const std::size_t h = std::hash<const void*>()(k.schema.id());
    return h ^ (std::hash<const void*>()(k.description.id()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct flattenCache::memo {
  flattenMemo entries;
  std::unordered_map<paramKey, std::string, paramKeyHash> paramSchemas;
  // Input schemas by their own text, which views into the schema: operations with
  // the same arguments (Microsoft Graph's are two in five) share one.
  std::unordered_map<std::string_view, std::shared_ptr<const OperationSchema>> schemas;
};

flattenCache::flattenCache() : results(std::make_unique<memo>()) {}
flattenCache::~flattenCache() = default;

Definitions::Definitions(std::map<std::string, std::string> schemas) {
  names_.reserve(schemas.size());
  texts_.reserve(schemas.size());
  for (auto& [name, text] : schemas) {  // std::map: byte-wise ascending
    names_.push_back(name);
    texts_.push_back(std::move(text));
  }
  edgeStart_.reserve(texts_.size() + 1);
  edgeStart_.push_back(0);
  for (const std::string& text : texts_) {
    std::vector<std::uint32_t> refs = referencesOf(text);
    edges_.insert(edges_.end(), refs.begin(), refs.end());
    edgeStart_.push_back(static_cast<std::uint32_t>(edges_.size()));
  }
  edges_.shrink_to_fit();
}

std::size_t Definitions::find(std::string_view name) const {
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == names_.end() || *it != name) return npos;
  return static_cast<std::size_t>(it - names_.begin());
}

std::vector<std::uint32_t> Definitions::referencesOf(std::string_view text) const {
  std::vector<std::uint32_t> out;
  forEachReference(text, [&](std::string_view name) {
    std::size_t i = find(name);
    if (i != npos) out.push_back(static_cast<std::uint32_t>(i));
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::uint32_t> Definitions::reach(const std::vector<std::uint32_t>& roots) const {
  std::vector<bool> seen(names_.size());
  std::vector<std::uint32_t> out;
  for (std::uint32_t r : roots) {
    if (!seen[r]) {
      seen[r] = true;
      out.push_back(r);
    }
  }
  for (std::size_t head = 0; head < out.size(); ++head) {
    const std::uint32_t d = out[head];
    for (std::uint32_t e = edgeStart_[d]; e < edgeStart_[d + 1]; ++e) {
      const std::uint32_t next = edges_[e];
      if (!seen[next]) {
        seen[next] = true;
        out.push_back(next);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Definitions::carries(std::string_view name) const {
  if (name.empty()) return false;
  for (char c : name) {
    if (!inReferenceName(c)) return false;
  }
  return find(name) != npos;
}

std::shared_ptr<const OperationSchema> OperationSchema::FromText(std::string text) {
  auto schema = std::make_shared<OperationSchema>(std::move(text), 0, std::vector<std::uint32_t>{}, nullptr);
  schema->built_ = false;
  return schema;
}

OperationSchema::OperationSchema(std::string own, std::size_t definitionsAt, std::vector<std::uint32_t> roots,
                                 std::shared_ptr<const Definitions> definitions)
    : own_(std::move(own)),
      definitionsAt_(definitionsAt),
      roots_(std::move(roots)),
      definitions_(std::move(definitions)) {
  if (definitions_ == nullptr) roots_.clear();
}

void OperationSchema::AppendText(std::string& out) const {
  if (roots_.empty()) {
    out += own_;
    return;
  }
  const std::vector<std::uint32_t> carried = definitions_->reach(roots_);
  std::size_t size = own_.size() + 16;
  for (std::uint32_t d : carried) size += definitions_->name(d).size() + definitions_->text(d).size() + 4;
  common::reserveLarge(out, size);
  out.append(own_, 0, definitionsAt_);
  out += "\"definitions\":{";
  bool first = true;
  for (std::uint32_t d : carried) {
    if (!first) out += ',';
    first = false;
    common::encodeJSONString(out, definitions_->name(d));
    out += ':';
    appendSchemaText(out, definitions_->text(d));
  }
  out += "},";
  out.append(own_, definitionsAt_, std::string::npos);
}

std::string OperationSchema::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

std::string InputSchemaText(const ToolSpec& op) { return op.InputSchema == nullptr ? std::string() : op.InputSchema->Text(); }

std::string rewriteComponentRefs(const std::string& text) {
  std::size_t at = text.find(kComponentSchemas);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += kDefinitionsPrefix;
    from = at + kComponentSchemas.size();
    at = text.find(kComponentSchemas, from);
  }
  out.append(text, from, std::string::npos);
  return out;
}

common::Result<toolInput> buildToolInputSchema(const std::vector<parameter>& pathParams, const operation& op,
                                               const std::map<std::string, parameter>& componentParams,
                                               const std::shared_ptr<const Definitions>& definitions,
                                               flattenCache* cache) {
  toolInput result;
  // Property schema texts are views: into the parameters' texts (built here or
  // cached per document) and into the body and definitions, which outlive the build.
  std::deque<std::string> paramTexts;
  std::map<std::string, std::string_view> properties;
  std::vector<std::string> required;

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
    if (cache != nullptr && !p->Schema.empty() && !p->Description.empty()) {
      auto& known = cache->results->paramSchemas;
      paramKey key{p->Schema, p->Description};
      auto it = known.find(key);
      if (it == known.end()) {
        auto schema = paramSchemaJSON(*p);
        if (!schema.ok()) return schema.error();
        it = known.emplace(std::move(key), std::move(schema).value()).first;
      }
      properties[p->Name] = it->second;
      return std::nullopt;
    }
    auto schema = paramSchemaJSON(*p);
    if (!schema.ok()) return schema.error();
    paramTexts.push_back(std::move(schema).value());
    properties[p->Name] = paramTexts.back();
    return std::nullopt;
  };
  for (const declaredParam& d : params) {
    if (auto err = addParameter(d)) return *err;
  }
  result.shape.params = paramShapes(params);

  // The request body, in the media type chosen for it: merged into the properties
  // when it flattens, kept whole under "allOf" otherwise, or one argument when it is
  // not an object. The body's text outlives the properties, which may view into it.
  // Without a declared body, the arguments that no parameter takes go as JSON.
  std::string body;
  bool allOfBody = false;
  common::BodyShape& bodyShape = result.shape.body;
  bodyShape.form = common::BodyForm::kJSON;
  bodyShape.contentType = "application/json";
  if (op.RequestBody) {
    // A schema that flattens is an object's, whatever its "type" says. The flattening
    // of the last schema asked about is kept for the one chosen: its properties view
    // into body.
    flattenMemo local;
    flattenMemo& memo = cache != nullptr ? cache->results->entries : local;
    const mediaType* flattened = nullptr;
    flatSchema flat;
    const bodyChoice choice = chooseBody(*op.RequestBody, [&](const mediaType& m) {
      flattened = nullptr;
      flat = flatSchema{};
      body = rewriteComponentRefs(m.Schema);
      if (flattenSchema(body, *definitions, 0, flat, memo)) {
        flattened = &m;
        return bodyKind::kObject;
      }
      return kindOfSchema(body, *definitions);
    });
    const mediaType* media = choice.media;
    if (media == nullptr) {
      for (const auto& [type, unused] : op.RequestBody->Content) bodyShape.unsendable.push_back(type);
      bodyShape.required = bodyRequired(*op.RequestBody);
    } else {
      bodyShape.form = choice.form;
      bodyShape.contentType = choice.contentType;
    }
    if (choice.form == common::BodyForm::kWholeJSON || choice.form == common::BodyForm::kWholeText) {
      // One argument holds the whole body.
      bodyShape.argument = wholeBodyName(op, params);
      paramTexts.push_back(choice.form == common::BodyForm::kWholeText ? std::string(R"({"type":"string"})")
                                                                       : rewriteComponentRefs(media->Schema));
      if (properties.try_emplace(bodyShape.argument, paramTexts.back()).second && bodyRequired(*op.RequestBody)) {
        requiredList list(required);
        list.add(bodyShape.argument);
      }
    } else if (media != nullptr && !media->Schema.empty()) {
      if (flattened != media) {
        flat = flatSchema{};
        body = rewriteComponentRefs(media->Schema);
        if (flattenSchema(body, *definitions, 0, flat, memo)) flattened = media;
      }
      if (flattened == media) {
        for (const auto& [name, schema] : flat.properties) properties.try_emplace(name, schema);
        requiredList list(required);
        for (const auto& name : flat.required) list.add(name);
        if (choice.form == common::BodyForm::kMultipart) {
          for (const auto& [name, schema] : flat.properties) {
            if (isBinary(schema)) bodyShape.binary.push_back(name);
          }
        }
      } else {
        allOfBody = true;
      }
    }
    if (choice.form == common::BodyForm::kForm || choice.form == common::BodyForm::kMultipart) {
      bodyShape.encodings = propertyEncodings(*media);
    }
  }

  std::size_t size = 64 + (allOfBody ? body.size() : 0);
  for (const auto& [name, schema] : properties) size += name.size() + schema.size() + 4;
  for (const auto& name : required) size += name.size() + 3;
  std::string text;
  text.reserve(size);
  text += '{';
  if (allOfBody) {
    text += "\"allOf\":[";
    appendSchemaText(text, body);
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

  if (cache != nullptr) {
    // The text decides where the definitions begin and which it names.
    auto& known = cache->results->schemas;
    if (auto it = known.find(text); it != known.end()) {
      result.schema = it->second;
      return result;
    }
  }
  std::vector<std::uint32_t> roots = definitions->referencesOf(text);
  std::shared_ptr<const Definitions> shared = roots.empty() ? nullptr : definitions;
  result.schema = std::make_shared<const OperationSchema>(std::move(text), definitionsAt, std::move(roots),
                                                          std::move(shared));
  if (cache != nullptr) cache->results->schemas.emplace(result.schema->Own(), result.schema);
  return result;
}

}  // namespace specloader
