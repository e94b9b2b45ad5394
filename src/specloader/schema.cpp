// Tool input schemas: one JSON Schema object per operation, written from its request
// (request_shape.h: the parameters, and the body as it shows among the arguments).
// An operation keeps only its own part; the component schemas it reaches are held
// once per document (Definitions) and written into its text only when the text is
// shown.
//
// Schema texts arrive as compact JSON in our own encoding, so embedded schema texts
// are copied byte for byte (json_text.h), without decoding and re-encoding them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/large_buffer.h"
#include "common/text.h"
#include "specloader/json_text.h"
#include "specloader/request_shape.h"
#include "specloader/schema.h"

namespace specloader {

namespace {

using jsontext::appendCompact;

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
    while (end < text.size() && referenceNameByte(static_cast<unsigned char>(text[end]))) ++end;
    if (end > start) {
      fn(text.substr(start, end - start));
      from = end;
    } else {
      from = at + 1;
    }
  }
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
  std::string_view trimmed = jsontext::trim(text);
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
    if (!referenceNameByte(static_cast<unsigned char>(c))) return false;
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
    appendCompact(out, definitions_->text(d));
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

namespace {

// An operation's arguments as the input schema shows them. Property schema texts are
// views: into paramTexts, the parameter schemas cached per document, and the body
// and definitions, which outlive the build.
struct schemaArguments {
  std::deque<std::string> paramTexts;
  std::map<std::string, std::string_view> properties;
  std::vector<std::string> required;
};

common::Result<void> addParameters(const std::vector<declaredParam>& params, flattenCache* cache,
                                   schemaArguments& args) {
  for (const declaredParam& d : params) {
    const parameter* p = d.record;
    // Path parameters are always required.
    if (d.in == common::ParamIn::kPath || p->Required) args.required.push_back(p->Name);
    if (cache != nullptr && !p->Schema.empty() && !p->Description.empty()) {
      auto& known = cache->results->paramSchemas;
      paramKey key{p->Schema, p->Description};
      auto it = known.find(key);
      if (it == known.end()) {
        auto schema = paramSchemaJSON(*p);
        if (!schema.ok()) return schema.error();
        it = known.emplace(std::move(key), std::move(schema).value()).first;
      }
      args.properties[p->Name] = it->second;
      continue;
    }
    auto schema = paramSchemaJSON(*p);
    if (!schema.ok()) return schema.error();
    args.paramTexts.push_back(std::move(schema).value());
    args.properties[p->Name] = args.paramTexts.back();
  }
  return {};
}

// The request body among the arguments: one argument holding it whole, or its
// properties merged in (parameters of the same name stand). Kept whole under "allOf"
// otherwise, which the text writer adds.
void addBody(const OperationRequest& request, schemaArguments& args) {
  if (request.body == bodyArguments::kWhole) {
    const std::string& name = request.shape.body.argument;
    args.paramTexts.push_back(request.bodySchema != nullptr ? *request.bodySchema : std::string(R"({"type":"string"})"));
    if (args.properties.try_emplace(name, args.paramTexts.back()).second && request.bodyRequired) {
      requiredList(args.required).add(name);
    }
  } else if (request.body == bodyArguments::kFlattened) {
    const std::vector<std::string>& binary = request.shape.body.binary;  // multipart: parts of bytes
    for (const auto& [name, schema] : request.flat.properties) {
      if (std::binary_search(binary.begin(), binary.end(), name)) {
        args.paramTexts.push_back(binaryArgumentSchema(schema));
        args.properties.try_emplace(name, args.paramTexts.back());
      } else {
        args.properties.try_emplace(name, schema);
      }
    }
    requiredList list(args.required);
    for (const auto& name : request.flat.required) list.add(name);
  }
}

// The own part: "allOf" with a body kept whole, "properties", "required", "type";
// definitionsAt is where "definitions" goes.
std::string schemaText(const schemaArguments& args, const std::string* allOfBody, std::size_t& definitionsAt) {
  std::size_t size = 64 + (allOfBody != nullptr ? allOfBody->size() : 0);
  for (const auto& [name, schema] : args.properties) size += name.size() + schema.size() + 4;
  for (const auto& name : args.required) size += name.size() + 3;
  std::string text;
  text.reserve(size);
  text += '{';
  if (allOfBody != nullptr) {
    text += "\"allOf\":[";
    appendCompact(text, *allOfBody);
    text += "],";
  }
  definitionsAt = text.size();
  if (!args.properties.empty()) {
    text += "\"properties\":{";
    bool first = true;
    for (const auto& [name, schema] : args.properties) {
      if (!first) text += ',';
      first = false;
      common::encodeJSONString(text, name);
      text += ':';
      appendCompact(text, schema);
    }
    text += "},";
  }
  if (!args.required.empty()) {
    text += "\"required\":[";
    for (std::size_t i = 0; i < args.required.size(); ++i) {
      if (i > 0) text += ',';
      common::encodeJSONString(text, args.required[i]);
    }
    text += "],";
  }
  text += "\"type\":\"object\"}";
  return text;
}

}  // namespace

common::Result<std::shared_ptr<const OperationSchema>> inputSchemaOf(
    const OperationRequest& request, const std::shared_ptr<const Definitions>& definitions, flattenCache* cache) {
  schemaArguments args;
  if (auto added = addParameters(request.params, cache, args); !added.ok()) return added.error();
  addBody(request, args);
  const std::string* allOfBody = request.body == bodyArguments::kAllOf ? request.bodySchema.get() : nullptr;
  std::size_t definitionsAt = 0;
  std::string text = schemaText(args, allOfBody, definitionsAt);

  if (cache != nullptr) {
    // The text decides where the definitions begin and which it names.
    auto& known = cache->results->schemas;
    if (auto it = known.find(text); it != known.end()) return it->second;
  }
  std::vector<std::uint32_t> roots = definitions->referencesOf(text);
  std::shared_ptr<const Definitions> shared = roots.empty() ? nullptr : definitions;
  auto schema = std::make_shared<const OperationSchema>(std::move(text), definitionsAt, std::move(roots),
                                                        std::move(shared));
  if (cache != nullptr) cache->results->schemas.emplace(schema->Own(), schema);
  return std::shared_ptr<const OperationSchema>(std::move(schema));
}

common::Result<toolInput> buildToolInputSchema(const std::vector<parameter>& pathParams, const operation& op,
                                               const std::map<std::string, parameter>& componentParams,
                                               const std::shared_ptr<const Definitions>& definitions,
                                               flattenCache* cache) {
  flattenMemo local;
  OperationRequest request =
      requestOf(pathParams, op, componentParams, *definitions, cache != nullptr ? cache->results->entries : local);
  auto schema = inputSchemaOf(request, definitions, cache);
  if (!schema.ok()) return schema.error();
  return toolInput{std::move(schema).value(), std::move(request.shape)};
}

}  // namespace specloader
