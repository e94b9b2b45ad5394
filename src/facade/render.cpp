// Rendering of operations: typed signatures, full schemas and example arguments.
#include "facade/render.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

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

// Enum values a label shows before it ends with "…".
constexpr std::size_t kEnumValuesShown = 8;

// Type labels follow nested items and alternatives of the schema as written; its depth
// is that of the text, which the JSON reader bounds (common::kMaxJSONDepth). With
// definitions, references are followed too, at most kMaxSchemaDepth of them on one
// path: a definition that is an enum shows its values, and a reference to a place
// inside a definition ("Disk/properties/image") shows that place's label. Other
// named definitions show their names.
std::string label(const Json* schema, const definitionsView* defs, int refs) {
  node n = decodeNode(schema);
  if (n.hasEnum()) return enumLabel(*n.Enum);
  if (n.Ref.substr(0, kDefPrefix.size()) == kDefPrefix) {
    const std::string_view name = n.Ref.substr(kDefPrefix.size());
    const Json* target = defs != nullptr && refs < kMaxSchemaDepth ? referenceTarget(n.Ref, *defs) : nullptr;
    if (name.find('/') != std::string_view::npos) return target != nullptr ? label(target, defs, refs + 1) : "any";
    if (target != nullptr) {
      const node t = resolveNode(target, *defs, refs + 1).n;
      if (t.hasEnum()) return enumLabel(*t.Enum);
    }
    return std::string(name);
  }
  const Json* alts = n.hasOneOf() ? n.OneOf : (n.hasAnyOf() ? n.AnyOf : nullptr);
  if (alts != nullptr) {
    std::string out;
    bool first = true;
    for (const Json& alt : *alts) {
      if (!first) out += '|';
      first = false;
      out += label(&alt, defs, refs);
    }
    return out;
  }
  std::string_view type = primaryType(n);
  if (type.empty()) return "any";
  if (type == "array" && n.Items != nullptr) return label(n.Items, defs, refs) + "[]";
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
  out += ") cannot be sent: only JSON, form, multipart, plain-text, XML and binary bodies can.\n";
}

// What the operation's answers give when they are files or pictures rather than
// text: "Returns: image (image/png)", "Returns: file (application/pdf, image/png)";
// "image" or "audio" when every type is one, else "file". Nothing for text answers.
void appendAnswers(std::string& out, const specloader::ToolSpec& op) {
  if (op.Answers.empty()) return;
  auto all = [&](std::string_view major) {
    return std::all_of(op.Answers.begin(), op.Answers.end(), [&](const std::string& t) {
      return t.size() > major.size() && t[major.size()] == '/' &&
             common::asciiEqualFold(std::string_view(t).substr(0, major.size()), major);
    });
  };
  out += "Returns: ";
  out += all("image") ? "image (" : all("audio") ? "audio (" : "file (";
  // A document may list many types: the first few show what the answer is.
  constexpr std::size_t kShown = 8;
  for (std::size_t i = 0; i < op.Answers.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += op.Answers[i];
  }
  if (op.Answers.size() > kShown) out += ", \xE2\x80\xA6";
  out += ")\n";
}

// Where an argument goes, when that is a header or a cookie: " (header)", " (cookie)";
// and, for a parameter named like a member of the body, that the member cannot be
// sent: " (query; hides the body member of the same name)".
std::string placeNote(const specloader::ToolSpec& op, std::string_view name) {
  if (op.Shape == nullptr) return {};
  const std::vector<std::string>& hidden = op.Shape->body.hidden;
  const bool hides = std::binary_search(hidden.begin(), hidden.end(), name);
  for (const common::ParamShape& p : op.Shape->params) {
    if (p.name != name) continue;
    constexpr std::string_view kPlaces[] = {"path", "query", "header", "cookie"};
    const std::string_view place = kPlaces[static_cast<std::size_t>(p.in)];
    if (hides) return " (" + std::string(place) + "; hides the body member of the same name)";
    if (p.in == common::ParamIn::kHeader || p.in == common::ParamIn::kCookie) return " (" + std::string(place) + ")";
    return {};
  }
  return {};
}

// What a binary argument takes, after its label.
constexpr std::string_view kBinaryForms =
    "text, {\"base64\": \xE2\x80\xA6}, a data: URL, or {\"file\": path} with KORVAXIS_FILES_DIR";

// The label of an argument that holds bytes or XML, which its schema alone does not
// say: "file (image/png)" with what it takes as its note, "string (XML, root <Pet>)".
// Empty for any other argument.
struct bodyLabel {
  std::string type;
  std::string_view note;
};

bodyLabel bodyArgumentLabel(const specloader::ToolSpec& op, std::string_view name, const Json& schema) {
  if (op.Shape == nullptr) return {};
  const common::BodyShape& body = op.Shape->body;
  const bool whole = common::isWholeBody(body.form) && name == body.argument;
  if (whole && body.form == common::BodyForm::kWholeXML) {
    std::string type = "string (XML";
    const Json* xml = memberOf(schema, "xml", memberKind::kAny);
    const Json* root = xml != nullptr ? memberOf(*xml, "name", memberKind::kString) : nullptr;
    if (root != nullptr) type += ", root <" + root->get<std::string>() + ">";
    type += ')';
    return {std::move(type), {}};
  }
  std::string types;
  if (whole && body.form == common::BodyForm::kWholeBinary) {
    types = common::join(body.binary, ", ");
  } else if (body.form == common::BodyForm::kMultipart &&
             std::binary_search(body.binary.begin(), body.binary.end(), name)) {
    types = "application/octet-stream";
    for (const common::PropertyEncoding& e : body.encodings) {
      if (e.name == name && !e.contentType.empty()) types = e.contentType;
    }
  } else {
    return {};
  }
  return {"file (" + types + ")", kBinaryForms};
}

// A signature longer than this is shown folded.
constexpr std::size_t kMaxSignatureBytes = 4096;

// Schemas visited while the members of one body are gathered: "allOf" lists that
// reach the same definitions many times would otherwise grow exponentially.
constexpr int kMaxBodyVisits = 2000;

// Whether a member schema, or the definition it refers to, says "readOnly": true:
// such a member is the server's to fill, never an argument.
bool isReadOnly(const Json& schema, const definitionsView& defs) {
  const Json* flag = memberOf(schema, "readOnly", memberKind::kAny);
  if (flag != nullptr) return flag->is_boolean() && flag->get<bool>();
  const Json* target = referenceTarget(decodeNode(&schema).Ref, defs);
  if (target == nullptr) return false;
  flag = memberOf(*target, "readOnly", memberKind::kAny);
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// The members of a body that does not flatten into arguments: those of its
// "allOf" parts merged (later ones win, as flattening merges them) and its
// "oneOf"/"anyOf" lists of alternatives.
struct bodyParts {
  std::map<std::string, const Json*> members;
  std::set<std::string> required;
  std::vector<const Json*> choices;  // arrays of alternative schemas
};

void gather(const Json* schema, const definitionsView& defs, int depth, int& visits, bodyParts& out) {
  if (schema == nullptr || depth > kMaxSchemaDepth || ++visits > kMaxBodyVisits) return;
  const node n = decodeNode(schema);
  if (const Json* target = referenceTarget(n.Ref, defs)) return gather(target, defs, depth + 1, visits, out);
  if (const Json* parts = memberOf(*schema, "allOf", memberKind::kArray)) {
    for (const Json& part : *parts) gather(&part, defs, depth + 1, visits, out);
  }
  if (n.Props != nullptr) {
    for (auto it = n.Props->begin(); it != n.Props->end(); ++it) {
      if (!isReadOnly(it.value(), defs)) out.members[it.key()] = &it.value();
    }
  }
  if (const Json* req = memberOf(*schema, "required", memberKind::kArray)) {
    for (const Json& name : *req) {
      if (name.is_string()) out.required.insert(name.get<std::string>());
    }
  }
  if (n.hasOneOf()) {
    out.choices.push_back(n.OneOf);
  } else if (n.hasAnyOf()) {
    out.choices.push_back(n.AnyOf);
  }
}

// One alternative of a body: its definition's name when it refers to one, then its
// members ("name: type (required)", comma-separated) or, without members, its type;
// folded, members are "{…}".
std::string alternative(const Json& alt, const definitionsView& defs, bool folded) {
  std::string out;
  const std::string_view ref = decodeNode(&alt).Ref;
  if (ref.substr(0, kDefPrefix.size()) == kDefPrefix && ref.find('/', kDefPrefix.size()) == std::string_view::npos) {
    out += ref.substr(kDefPrefix.size());
  }
  bodyParts parts;
  int visits = 0;
  gather(&alt, defs, 1, visits, parts);
  if (parts.members.empty()) return out.empty() ? label(&alt, &defs, 0) : out;
  if (!out.empty()) out += ": ";
  if (folded) return out + "{\xE2\x80\xA6}";
  bool first = true;
  for (const auto& [name, schema] : parts.members) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    out += label(schema, &defs, 0);
    if (parts.required.count(name) != 0) out += " (required)";
  }
  return out;
}

std::string renderSignature(const specloader::ToolSpec& op, const decodedSchema& top, const filledArguments* filled,
                            bool folded = false) {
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
  std::unique_ptr<definitionsView> defs = top.definitions();
  // A body kept whole (under "allOf") shows its members beside the parameters.
  bodyParts body;
  if (const Json* whole = memberOf(top.doc, "allOf", memberKind::kArray)) {
    int visits = 0;
    for (const Json& part : *whole) gather(&part, *defs, 0, visits, body);
  }
  std::map<std::string_view, const Json*> args;
  if (top.props != nullptr) {
    for (auto it = top.props->begin(); it != top.props->end(); ++it) args.emplace(it.key(), &it.value());
  }
  for (const auto& [name, schema] : body.members) args.emplace(name, schema);
  if (args.empty() && body.choices.empty()) {
    out += "Arguments: none\n";
    appendUnsendableBody(out, op);
    appendAnswers(out, op);
    return out;
  }
  std::set<std::string_view> required(body.required.begin(), body.required.end());
  if (top.required != nullptr) {
    for (const Json& name : *top.required) {
      if (name.is_string()) required.insert(name.get_ref<const std::string&>());
    }
  }
  out += "Arguments:\n";
  // Byte-wise order, as the properties object keeps its members.
  for (const auto& [name, schema] : args) {
    out += "  ";
    out += name;
    out += ": ";
    bodyLabel special = bodyArgumentLabel(op, name, *schema);
    const bool labelled = !special.type.empty();  // its own label; no description line
    std::string type = labelled ? std::move(special.type) : label(schema, defs.get(), 0);
    if (folded && (type == "object" || type == "object[]")) type.replace(0, 6, "{\xE2\x80\xA6}");
    out += type;
    out += placeNote(op, name);
    auto by = filled != nullptr ? filled->find(name) : filledArguments::const_iterator();
    if (filled != nullptr && by != filled->end()) {
      out += " (set by ";
      out += by->second;
      out += ')';
    } else if (required.count(name) != 0) {
      out += " (required)";
    }
    const Json* d = folded || labelled ? nullptr : memberOf(*schema, "description", memberKind::kString);
    if (!special.note.empty() && !folded) {
      out += " \xE2\x80\x94 ";  // em dash
      out += special.note;
    } else if (d != nullptr) {
      std::string line = firstLine(d->get_ref<const std::string&>());
      if (!line.empty()) {
        out += " \xE2\x80\x94 ";  // em dash
        out += line;
      }
    }
    out += '\n';
  }
  for (const Json* choice : body.choices) {
    out += "  one of:\n";
    for (const Json& alt : *choice) {
      out += "    - ";
      out += alternative(alt, *defs, folded);
      out += '\n';
    }
  }
  appendUnsendableBody(out, op);
  appendAnswers(out, op);
  if (folded) {
    out += "Long signature folded (descriptions and nested members left out): describeOperation with detail: \"full\" "
           "shows every argument.\n";
  }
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

filledArguments credentialArguments(const dispatcher::Dispatcher* disp, const specloader::ToolSpec& op) {
  filledArguments out;
  if (disp == nullptr || op.Shape == nullptr) return out;
  for (const common::ParamShape& p : op.Shape->params) {
    const std::string_view variable = disp->credentialFor(op.Security.get(), p.in, p.name);
    if (!variable.empty()) out.emplace(p.name, variable);
  }
  return out;
}

std::string signature(const specloader::ToolSpec& op, const decodedSchema& schema, const filledArguments* filled) {
  std::string out = renderSignature(op, schema, filled);
  if (out.size() > kMaxSignatureBytes) out = renderSignature(op, schema, filled, true);
  return out;
}

std::string full(const specloader::ToolSpec& op, const decodedSchema& schema, const filledArguments* filled) {
  // The self-contained text exists only for this answer. On large documents it
  // runs to megabytes: the answer is sized once and pretty-printed in place.
  const std::string text = specloader::InputSchemaText(op);
  const std::string example = renderExample(schema);
  std::string out = renderSignature(op, schema, filled);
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

std::string typeLabel(const Json* schema) { return label(schema, nullptr, 0); }

std::string typeLabel(const Json* schema, const Json* definitions) {
  const definitionsView defs(definitions);
  return label(schema, &defs, 0);
}

std::string enumLabel(const Json& values) {
  std::string out = "{";
  if (values.is_array()) {
    bool first = true;
    std::size_t shown = 0;
    for (const Json& v : values) {
      if (!first) out += '|';
      first = false;
      if (shown++ == kEnumValuesShown) {
        out += "\xE2\x80\xA6";  // ellipsis
        break;
      }
      out += common::textForm(asGeneric(v));
    }
  }
  out += '}';
  return out;
}

}  // namespace facade
