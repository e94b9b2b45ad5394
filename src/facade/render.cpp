// Rendering of operations: typed signatures, full schemas and example arguments.
#include "facade/render.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "common/json.h"
#include "common/large_buffer.h"
#include "common/text.h"
#include "facade/schema.h"

namespace facade {

using common::Json;

namespace {

constexpr std::string_view kDefPrefix = "#/definitions/";

// Upper bound on the example values (nulls included) built for one call.
// Definitions whose properties refer back to them several times grow
// exponentially with depth; values past the budget are null, as they are past the
// depth limit.
constexpr std::size_t kMaxExampleValues = 100000;

// Type labels follow nested items and alternatives of the schema as written, never
// references, so the walk ends with the schema text; its depth is that of the text,
// which the JSON reader bounds (common::kMaxJSONDepth).
std::string label(const Json* schema) {
  node n = decodeNode(schema);
  if (n.hasEnum()) return enumLabel(*n.Enum);
  if (n.Ref.substr(0, kDefPrefix.size()) == kDefPrefix) return std::string(n.Ref.substr(kDefPrefix.size()));
  const Json* alts = n.hasOneOf() ? n.OneOf : (n.hasAnyOf() ? n.AnyOf : nullptr);
  if (alts != nullptr) {
    std::string out;
    bool first = true;
    for (const Json& alt : *alts) {
      if (!first) out += '|';
      first = false;
      out += label(&alt);
    }
    return out;
  }
  std::string_view type = primaryType(n);
  if (type.empty()) return "any";
  if (type == "array" && n.Items != nullptr) return label(n.Items) + "[]";
  return std::string(type);
}

// A schema value as a generic JSON value: every number a double.
Json asGeneric(const Json& v) {
  if (v.is_number()) return Json(v.get<double>());
  Json copy = v;
  if (copy.is_structured()) common::numbersToDouble(copy);
  return copy;
}

Json fill(const Json* schema, const definitionsView& defs, int depth, std::size_t& budget) {
  if (budget == 0) return nullptr;
  --budget;
  if (depth > kMaxExampleDepth) return nullptr;
  resolved r = resolveNode(schema, defs, depth);
  if (r.n.hasEnum()) return asGeneric(r.n.Enum->front());
  std::string_view type = primaryType(r.n);
  if (type == "number" || type == "integer") return Json(std::int64_t{0});
  if (type == "boolean") return Json(false);
  if (type == "object") {
    Json obj = Json::object();
    if (r.n.Props != nullptr) {
      for (auto it = r.n.Props->begin(); it != r.n.Props->end(); ++it) {
        obj[it.key()] = fill(&it.value(), defs, depth + 1, budget);
      }
    }
    return obj;
  }
  if (type == "array") {
    Json arr = Json::array();
    if (r.n.Items != nullptr) arr.push_back(fill(r.n.Items, defs, depth + 1, budget));
    return arr;
  }
  return Json("...");
}

// A line saying which declared body cannot be sent, or nothing.
void appendUnsendableBody(std::string& out, const specloader::ToolSpec& op) {
  if (op.Shape == nullptr || op.Shape->body.unsendable.empty()) return;
  out += "Request body (";
  out += common::join(op.Shape->body.unsendable, ", ");
  out += ") cannot be sent: only JSON, form, multipart and plain-text bodies can.\n";
}

std::string renderSignature(const specloader::ToolSpec& op, const decodedSchema& top) {
  std::string out;
  out.reserve(256);
  out += op.Name;
  out += "  (";
  out += op.Method;
  out += ' ';
  out += op.Path;
  out += ")\n";
  std::string desc = firstLine(op.Description);
  if (!desc.empty()) {
    out += desc;
    out += '\n';
  }
  if (top.props == nullptr || top.props->empty()) {
    out += "Arguments: none\n";
    appendUnsendableBody(out, op);
    return out;
  }
  std::set<std::string_view> required;
  if (top.required != nullptr) {
    for (const Json& name : *top.required) {
      if (name.is_string()) required.insert(name.get_ref<const std::string&>());
    }
  }
  out += "Arguments:\n";
  // The properties object keeps its members in byte-wise order already.
  for (auto it = top.props->begin(); it != top.props->end(); ++it) {
    out += "  ";
    out += it.key();
    out += ": ";
    out += label(&it.value());
    if (required.count(it.key()) != 0) out += " (required)";
    const Json* d = memberOf(it.value(), "description", memberKind::kString);
    if (d != nullptr) {
      std::string line = firstLine(d->get_ref<const std::string&>());
      if (!line.empty()) {
        out += " \xE2\x80\x94 ";  // em dash
        out += line;
      }
    }
    out += '\n';
  }
  appendUnsendableBody(out, op);
  return out;
}

std::string renderExample(const decodedSchema& top) {
  Json obj = Json::object();
  std::size_t budget = kMaxExampleValues;
  std::unique_ptr<definitionsView> defs = top.definitions();
  if (top.required != nullptr) {
    for (const Json& name : *top.required) {
      if (!name.is_string()) continue;
      const std::string& key = name.get_ref<const std::string&>();
      const Json* schema = nullptr;
      if (top.props != nullptr) {
        auto it = top.props->find(key);
        if (it != top.props->end()) schema = &*it;
      }
      obj[key] = fill(schema, *defs, 0, budget);
    }
  }
  auto encoded = common::encodeJSON(obj);
  if (!encoded.ok()) return "{}";
  return std::move(encoded.value());
}

}  // namespace

std::string firstLine(std::string_view text) {
  std::string_view t = common::trimSpace(text);
  std::size_t nl = t.find('\n');
  if (nl != std::string_view::npos) t = common::trimSpace(t.substr(0, nl));
  return std::string(t);
}

std::string signature(const specloader::ToolSpec& op, const decodedSchema& schema) {
  return renderSignature(op, schema);
}

std::string full(const specloader::ToolSpec& op, const decodedSchema& schema) {
  // The self-contained text exists only for this answer. On large documents it
  // runs to megabytes: the answer is sized once and pretty-printed in place.
  const std::string text = specloader::InputSchemaText(op);
  const std::string example = renderExample(schema);
  std::string out = renderSignature(op, schema);
  common::reserveLarge(out, 2 * (text.size() + example.size()) + 64);
  out += "\nSchema:\n";
  common::appendPrettyJSON(out, text);
  out += "\n\nExample arguments:\n";
  common::appendPrettyJSON(out, example);
  out += '\n';
  return out;
}

std::string signature(const specloader::ToolSpec& op) { return signature(op, decodedSchema(op.InputSchema)); }

std::string exampleArgs(const specloader::ToolSpec& op) { return renderExample(decodedSchema(op.InputSchema)); }

std::string full(const specloader::ToolSpec& op) { return full(op, decodedSchema(op.InputSchema)); }

Json placeholder(const Json* schema, const Json* definitions, int depth) {
  std::size_t budget = kMaxExampleValues;
  return fill(schema, definitionsView(definitions), depth, budget);
}

std::string typeLabel(const Json* schema) { return label(schema); }

std::string enumLabel(const Json& values) {
  std::string out = "{";
  if (values.is_array()) {
    bool first = true;
    for (const Json& v : values) {
      if (!first) out += '|';
      first = false;
      out += common::textForm(asGeneric(v));
    }
  }
  out += '}';
  return out;
}

}  // namespace facade
