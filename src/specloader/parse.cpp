// Parse: reading an OpenAPI document (JSON or YAML) and extracting one ToolSpec per
// operation. The bytes become a tree (tree_reader.h; strict JSON through the fast
// path of json_events.h, the rest through libyaml), the tree becomes the document
// records (decode.cpp), and each operation of the records becomes a ToolSpec here,
// its input schema built by schema.h.
#include "specloader/parse.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "specloader/param_refs.h"
#include "specloader/record_fields.h"
#include "specloader/schema.h"
#include "specloader/security.h"
#include "specloader/specloader.h"

namespace specloader {

void resolveBodyRef(std::optional<requestBody>& body, const std::map<std::string, requestBody>& bodies) {
  // A same-document pointer, percent-decoded as URI fragments are ("Pet%20Body").
  constexpr std::string_view kPrefix = "#/components/requestBodies/";
  if (!body || body->Ref.compare(0, kPrefix.size(), kPrefix) != 0) return;
  std::vector<std::string> tokens;
  if (!pointerTokens(body->Ref, tokens) || tokens.size() != 3) return;
  auto it = bodies.find(tokens[2]);
  if (it != bodies.end()) body = it->second;
}

std::vector<std::string> answerTypes(const operation& op, const std::map<std::string, response>& shared) {
  std::vector<std::string> out;
  // A response given by reference is followed one hop into the component responses,
  // its pointer percent-decoded as URI fragments are.
  auto add = [&](const response& r) {
    const response* given = &r;
    std::vector<std::string> tokens;
    if (!r.Ref.empty() && pointerTokens(r.Ref, tokens) && tokens.size() == 3 && tokens[0] == "components" &&
        tokens[1] == "responses") {
      auto it = shared.find(tokens[2]);
      if (it != shared.end()) given = &it->second;
    }
    out.insert(out.end(), given->Binary.begin(), given->Binary.end());
  };
  for (const auto& [status, r] : op.Responses) {
    // "default" stands for the answers only where no success status is declared.
    if (successStatus(status) || !op.AnswersSuccess) add(r);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string pathToToolName(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '{' || c == '}') continue;
    out += (c == '/' || c == ':') ? '_' : c;
  }
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string toolName(const operation& op, std::string_view method, std::string_view path) {
  if (!op.OperationID.empty()) return op.OperationID;
  std::string name = common::toLower(method);
  name += '_';
  name += pathToToolName(path);
  return name;
}

std::string combineDocs(std::string_view summary, std::string_view description) {
  summary = common::trimSpace(summary);
  description = common::trimSpace(description);
  if (summary.empty()) return std::string(description);
  if (description.empty()) return std::string(summary);
  std::string out;
  out.reserve(summary.size() + 2 + description.size());
  out.append(summary);
  out += "\n\n";
  out.append(description);
  return out;
}

APIInfo apiInfo(std::string_view info) {
  APIInfo out;
  if (info.empty()) return out;
  auto parsed = common::parseJSON(info);
  if (!parsed.ok() || !parsed.value().is_object()) return out;
  // Member names match without regard to case, as every record's do.
  for (const auto& [key, value] : parsed.value().items()) {
    if (fieldIs(key, "title") && value.is_string()) out.Title = value.get<std::string>();
  }
  return out;
}

namespace {

// An operation's name, and the method and path it would be named after instead.
struct namedOperation {
  std::string name;
  std::string_view method;
  std::string_view path;  // a key of the document's paths
};

// Operation names are unique: an operation whose name an earlier one already has
// (two operations sharing an operationId, or derived names that meet) takes its
// derived name, with "_2", "_3", … appended while another operation has that, and
// the renaming is logged. Earlier means in the order specs are made.
void renameDuplicates(std::vector<namedOperation>& ops) {
  {
    // The usual case, every name once, without copying the names.
    std::unordered_set<std::string_view> names;
    names.reserve(ops.size());
    bool unique = true;
    for (const namedOperation& o : ops) {
      if (!names.insert(o.name).second) {
        unique = false;
        break;
      }
    }
    if (unique) return;
  }
  std::unordered_set<std::string> given;
  given.reserve(ops.size());
  for (const namedOperation& o : ops) given.insert(o.name);
  std::unordered_set<std::string> seen;
  seen.reserve(ops.size());
  for (namedOperation& o : ops) {
    if (seen.insert(o.name).second) continue;
    std::string base = common::toLower(o.method);
    base += '_';
    base += pathToToolName(o.path);
    std::string name = base;
    for (int n = 2; given.count(name) != 0 || seen.count(name) != 0; ++n) name = base + "_" + std::to_string(n);
    common::logLine("duplicate operation name " + common::quote(o.name) + ": " + std::string(o.method) + " " +
                    std::string(o.path) + " is named " + common::quote(name));
    o.name = name;
    seen.insert(name);
    given.insert(std::move(name));
  }
}

// The name of every operation of doc, in the order specs are made, repeats renamed.
std::vector<std::string> operationNames(const document& doc) {
  std::vector<namedOperation> ops;
  for (const auto& [path, item] : doc.Paths) {
    for (const Method& m : kMethods) {
      if (const std::unique_ptr<operation>& op = item.*m.op) ops.push_back({toolName(*op, m.name, path), m.name, path});
    }
  }
  renameDuplicates(ops);
  std::vector<std::string> names;
  names.reserve(ops.size());
  for (namedOperation& o : ops) names.push_back(std::move(o.name));
  return names;
}

// The first servers entry's URL with each "{name}" replaced by its variable's default;
// null when there is none.
std::shared_ptr<const common::BaseURL> firstServer(const std::string& servers) {
  if (servers.empty()) return nullptr;
  auto parsed = common::parseJSON(servers);
  if (!parsed.ok() || !parsed.value().is_array() || parsed.value().empty()) return nullptr;
  const common::Json& first = parsed.value()[0];
  if (!first.is_object()) return nullptr;
  auto url = first.find("url");
  if (url == first.end() || !url->is_string()) return nullptr;
  std::string text = url->get<std::string>();
  auto vars = first.find("variables");
  if (vars != first.end() && vars->is_object()) {
    for (const auto& [name, v] : vars->items()) {
      if (!v.is_object()) continue;
      auto def = v.find("default");
      if (def == v.end() || !def->is_string()) continue;
      const std::string from = "{" + name + "}";
      const std::string& to = def->get_ref<const std::string&>();
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
  }
  auto base = std::make_shared<common::BaseURL>();
  base->url = std::move(text);
  return base;
}

// One ToolSpec per operation of doc, named by names (operationNames), whose records
// are used up: each path item's are freed once its operations are made, so that they
// and the specs are not all held at once. Operations whose flag in dropped (one per
// operation, in the order specs are made) is set get no spec and no name; an empty
// dropped drops none.
common::Result<std::vector<ToolSpec>> toolSpecs(document& doc, std::vector<std::string> names,
                                                const std::vector<bool>& dropped = {}) {
  // The builder reads component schemas with their references already pointing at
  // "#/definitions/"; the original texts are not needed afterwards. They are held once,
  // shared by the input schemas of all operations.
  for (auto& [name, text] : doc.Components.Schemas) {
    if (text.find("#/components/schemas/") != std::string::npos) text = rewriteComponentRefs(text);
  }
  const auto definitions = std::make_shared<const Definitions>(std::move(doc.Components.Schemas));

  const std::size_t count = names.size();
  std::size_t index = 0;  // of the operation, dropped ones included
  SecurityResolver security(doc.Components.SecuritySchemes, std::move(doc.Security));
  const std::shared_ptr<const common::BaseURL> server = firstServer(doc.Servers);
  std::vector<ToolSpec> specs;
  specs.reserve(count);
  flattenCache flattened;
  for (auto& [path, item] : doc.Paths) {  // std::map: byte-wise ascending
    for (const Method& m : kMethods) {
      const std::unique_ptr<operation>& slot = item.*m.op;
      if (!slot) continue;
      if (!dropped.empty() && dropped[index++]) continue;
      operation& op = *slot;
      resolveBodyRef(op.RequestBody, doc.Components.RequestBodies);
      auto built = buildToolInputSchema(item.Parameters, op, doc.Components.Parameters, definitions, &flattened);
      if (!built.ok()) return built.error().wrap("build schema for " + std::string(m.name) + " " + path);
      toolInput& in = built.value();
      ToolSpec s;
      s.Name = std::move(names[specs.size()]);
      s.Method = m.name;
      s.Path = path;
      s.Tags = std::move(op.Tags);
      s.Description = combineDocs(op.Summary, op.Description);
      s.SummaryLength = common::trimSpace(op.Summary).size();
      s.InputSchema = std::move(in.schema);
      in.shape.method = m.name;
      common::splitPathKey(path, in.shape.path, in.shape.query);
      s.Shape = std::make_shared<const common::RequestShape>(std::move(in.shape));
      s.Security = security.resolve(op.Security);
      s.Base = server;
      s.Answers = answerTypes(op, doc.Components.Responses);
      specs.push_back(std::move(s));
    }
    item = pathItem{};
  }
  return specs;
}

}  // namespace

common::Result<std::vector<ToolSpec>> specsOfDocument(document& doc) {
  resolveParamRefs(doc);
  return toolSpecs(doc, operationNames(doc));
}

PendingSpecs::PendingSpecs() = default;
PendingSpecs::~PendingSpecs() = default;
PendingSpecs::PendingSpecs(PendingSpecs&&) noexcept = default;
PendingSpecs& PendingSpecs::operator=(PendingSpecs&&) noexcept = default;

PendingSpecs::PendingSpecs(document&& doc) : doc_(std::make_unique<document>(std::move(doc))) {
  resolveParamRefs(*doc_);  // before Keep drops operations that others may point into
  names_ = operationNames(*doc_);
}

std::size_t PendingSpecs::Keep(const std::function<bool(const OperationFacts&)>& keep) {
  if (doc_ == nullptr) return 0;
  // names_ follows the order of paths, then kMethods, as operationNames made it, and
  // holds only the operations kept so far. The records of dropped ones stay until
  // Make, which frees them with the rest, off the pass's thread.
  if (dropped_.empty()) dropped_.assign(names_.size(), false);
  std::size_t next = 0, kept = 0, index = 0;
  for (const auto& [path, item] : doc_->Paths) {
    for (const Method& m : kMethods) {
      const std::unique_ptr<operation>& slot = item.*m.op;
      if (!slot || dropped_[index++]) continue;
      std::string& name = names_[next++];
      if (keep(OperationFacts{name, m.name, path, slot->Tags})) {
        if (kept + 1 != next) names_[kept] = std::move(name);
        ++kept;
      } else {
        dropped_[index - 1] = true;
      }
    }
  }
  const std::size_t dropped = names_.size() - kept;
  names_.resize(kept);
  return dropped;
}

common::Result<std::vector<ToolSpec>> PendingSpecs::Make() {
  if (doc_ == nullptr) return std::vector<ToolSpec>();
  std::unique_ptr<document> doc = std::move(doc_);
  return toolSpecs(*doc, std::move(names_), std::exchange(dropped_, {}));
}

common::Result<std::vector<ToolSpec>> Parse(std::string_view data) { return parseWith(data, Reader::kAuto); }

common::Result<PendingSpecs> Prepare(std::string&& data, const std::function<void()>& beforeRelease, APIInfo* info) {
  auto decoded = decodeDocument(data, true, Reader::kAuto);
  if (beforeRelease) beforeRelease();
  std::string().swap(data);
  if (!decoded.ok()) return decoded.error();
  if (info != nullptr) *info = apiInfo(decoded.value().Info);
  return PendingSpecs(std::move(decoded.value()));
}

common::Result<std::vector<ToolSpec>> Parse(std::string&& data, const std::function<void()>& beforeRelease,
                                            APIInfo* info) {
  auto pending = Prepare(std::move(data), beforeRelease, info);
  if (!pending.ok()) return pending.error();
  return pending.value().Make();
}

common::Result<std::vector<ToolSpec>> parseWith(std::string_view data, Reader how) {
  auto decoded = decodeDocument(data, true, how);
  if (!decoded.ok()) return decoded.error();
  return specsOfDocument(decoded.value());
}

}  // namespace specloader
