// Reading a request body's schema text: flattening, its kind, binary properties.
#include "specloader/body_schema.h"

#include <algorithm>

#include "common/json.h"
#include "common/text.h"
#include "specloader/json_text.h"
#include "specloader/record_fields.h"

namespace specloader {

namespace {

using jsontext::decodeString;
using jsontext::forEachElement;
using jsontext::forEachMember;

bool isNull(std::string_view v) { return v == "null"; }

// The members of a body schema that flattening reads.
struct bodySchema {
  std::string ref;
  std::map<std::string, std::string_view> properties;
  std::vector<std::string> required;
  std::vector<std::string_view> allOf;
  std::vector<std::string> readOnly;  // properties left out, and out of required
  bool closed = false;                // "additionalProperties": false
};

// True when a property schema says "readOnly": true, itself or through the
// definitions its "$ref" leads to: the server fills such a member, so it is no
// argument (a "writeOnly" one is).
bool isReadOnly(std::string_view text, const Definitions& definitions) {
  for (int hop = 0; hop <= kMaxFlattenDepth; ++hop) {
    bool readOnly = false;
    std::string ref;
    forEachMember(text, [&](const std::string& key, std::string_view value) {
      if (fieldIs(key, "readonly")) readOnly = jsontext::trim(value) == "true";
      if (fieldIs(key, "$ref") && !value.empty() && value.front() == '"') decodeString(value, ref);
      return true;
    });
    if (readOnly || ref.compare(0, kDefinitionsPrefix.size(), kDefinitionsPrefix) != 0) return readOnly;
    const std::size_t def = definitions.find(std::string_view(ref).substr(kDefinitionsPrefix.size()));
    if (def == Definitions::npos) return false;
    text = definitions.text(def);
  }
  return false;
}

bool decodeBodySchema(std::string_view text, const Definitions& definitions, bodySchema& out) {
  text = jsontext::trim(text);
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
        if (isReadOnly(schema, definitions)) {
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
    if (fieldIs(key, "additionalproperties")) {
      out.closed = jsontext::trim(value) == "false";
      return true;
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

}  // namespace

bool flattenSchema(std::string_view text, const Definitions& definitions, int depth, flatSchema& out,
                   flattenMemo& memo) {
  if (depth > kMaxFlattenDepth) return false;
  bodySchema schema;
  if (!decodeBodySchema(text, definitions, schema)) return false;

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
    merged.closed = schema.closed;
    out = std::move(merged);
    return true;
  }

  if (!schema.properties.empty()) {
    out.properties = std::move(schema.properties);
    out.closed = schema.closed;
    out.required.clear();
    requiredList required(out.required);
    for (const auto& name : schema.required) required.add(name);
    return true;
  }
  return false;
}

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

bool isBinary(std::string_view text) {
  bool binary = false;
  forEachMember(text, [&](const std::string& key, std::string_view value) {
    if (key == "format") binary = value == "\"binary\"";
    return true;
  });
  return binary;
}

std::string xmlRootName(std::string_view text, const Definitions& definitions) {
  for (int depth = 0; depth <= kMaxFlattenDepth; ++depth) {
    std::string ref, name;
    forEachMember(text, [&](const std::string& key, std::string_view value) {
      if (key == "$ref" && !value.empty() && value.front() == '"') return decodeString(value, ref);
      if (key == "xml") {
        forEachMember(value, [&](const std::string& member, std::string_view v) {
          if (member == "name" && !v.empty() && v.front() == '"') decodeString(v, name);
          return true;
        });
      }
      return true;
    });
    if (!name.empty() || ref.compare(0, kDefinitionsPrefix.size(), kDefinitionsPrefix) != 0) return name;
    const std::size_t d = definitions.find(std::string_view(ref).substr(kDefinitionsPrefix.size()));
    if (d == Definitions::npos) return {};
    text = definitions.text(d);
  }
  return {};
}

std::string xmlArgumentSchema(const std::string& root, std::string_view contentType) {
  std::string description = "The whole request body as XML text, sent as it stands as ";
  description += contentType;
  if (!root.empty()) description += "; its root element is <" + root + ">";
  description += '.';
  std::string out = "{\"description\":";
  common::encodeJSONString(out, description);
  out += ",\"type\":\"string\"";
  if (!root.empty()) {
    out += ",\"xml\":{\"name\":";
    common::encodeJSONString(out, root);
    out += '}';
  }
  out += '}';
  return out;
}

std::string binaryArgumentSchema(std::string_view original) {
  std::string description;
  forEachMember(original, [&](const std::string& key, std::string_view value) {
    if (key == "description" && !value.empty() && value.front() == '"') decodeString(value, description);
    return true;
  });
  while (!description.empty() && (description.back() == ' ' || description.back() == '\n')) description.pop_back();
  if (!description.empty()) description += description.back() == '.' ? " " : ". ";
  description +=
      "Bytes: text (sent as its UTF-8 bytes); {\"base64\": \"…\"} (standard or URL-safe, padding optional); a "
      "data: URL (data:<type>;base64,…); or {\"file\": \"<path>\"} inside KORVAXIS_FILES_DIR when that is set. "
      "\"filename\" and \"contentType\" beside \"base64\" or \"file\" name the file and its media type.";
  std::string out = "{\"description\":";
  common::encodeJSONString(out, description);
  out +=
      ",\"oneOf\":[{\"type\":\"string\"},{\"additionalProperties\":false,\"properties\":{\"base64\":{\"type\":"
      "\"string\"},\"contentType\":{\"type\":\"string\"},\"file\":{\"type\":\"string\"},\"filename\":{\"type\":"
      "\"string\"}},\"type\":\"object\"}]}";
  return out;
}

namespace {



// Copies the name that follows a rewritten prefix, from text[from], with percent
// escapes of name bytes decoded ("Pet%5FBody" is "Pet_Body": the reference is a URI
// fragment). Returns where the name ends.
std::size_t appendName(const std::string& text, std::size_t from, std::string& out) {
  std::size_t i = from;
  for (;;) {
    if (i < text.size() && referenceNameByte(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    const int hi = i + 2 < text.size() && text[i] == '%' ? common::hexDigitValue(text[i + 1]) : -1;
    const int lo = hi >= 0 ? common::hexDigitValue(text[i + 2]) : -1;
    if (lo >= 0) {
      const int byte = hi * 16 + lo;
      if (referenceNameByte(byte)) {
        out += static_cast<char>(byte);
        i += 3;
        continue;
      }
    }
    return i;
  }
}

}  // namespace

std::string rewriteComponentRefs(const std::string& text) {
  constexpr std::string_view kComponentSchemas = "#/components/schemas/";
  std::size_t at = text.find(kComponentSchemas);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += kDefinitionsPrefix;
    from = appendName(text, at + kComponentSchemas.size(), out);
    at = text.find(kComponentSchemas, from);
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace specloader
