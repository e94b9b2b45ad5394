// Decoding the tree into the document records. Each record reads the members its
// table in record_fields.h names; raw-JSON fields are the system's JSON encoding of
// their subtree (written while reading, in the pruned reading), which is exactly what
// the normalised document text would hold.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "specloader/parse.h"
#include "specloader/record_builder.h"
#include "specloader/record_fields.h"
#include "specloader/tree_reader.h"

namespace specloader {
namespace {

using common::Error;
using common::Json;

// Where a value sits in the document, for error messages.
struct Where {
  const Where* up;
  std::string_view name;
  std::size_t index = std::string::npos;
};

std::string describe(const Where* w) {
  std::vector<const Where*> chain;
  for (; w != nullptr; w = w->up) chain.push_back(w);
  std::string s;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->index != std::string::npos) {
      s += '[';
      s += std::to_string((*it)->index);
      s += ']';
    } else {
      if (!s.empty()) s += '.';
      s += (*it)->name;
    }
  }
  return s.empty() ? "document" : s;
}

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// A record's field and the member that fills it, if any.
struct Picked {
  Json* value;
  std::string_view name;
};

// For each field of a record's table, the member that fills it: among members whose
// names match, the last in byte-wise order (members are decoded in that order, each
// overwriting). The result has one entry per field, in table order, so that a
// decoder binding it by name has to name every field of the table.
template <std::size_t N>
std::array<Picked, N> pick(Json::object_t& o, const std::array<Field, N>& fields) {
  std::array<Picked, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i].name = fields[i].name;
  for (auto& [k, v] : o) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fieldIs(k, fields[i].name)) {
        out[i].value = &v;
        break;
      }
    }
  }
  return out;
}

class Decoder {
 public:
  const std::string& error() const { return err_; }
  bool document(Json& v, specloader::document& out);

 private:
  bool mismatch(const Json& v, const char* want, const Where& w) {
    err_ = describe(&w) + ": cannot decode " + kindName(v) + " as " + want;
    return false;
  }
  bool object(Json& v, const char* what, const Where& w, Json::object_t*& out) {
    if (v.is_object()) {
      out = &v.get_ref<Json::object_t&>();
      return true;
    }
    return mismatch(v, what, w);
  }
  bool text(Json* v, std::string& out, const Where& w);
  bool boolean(Json* v, bool& out, const Where& w);
  bool raw(Json* v, std::string& out);
  // The same for text that records may share: each distinct text is held once.
  bool text(Json* v, sharedText& out, const Where& w);
  bool raw(Json* v, sharedText& out);
  bool textList(Json* v, std::vector<std::string>& out, const Where& w);
  bool param(Json& v, parameter& out, const Where& w);
  bool paramList(Json* v, std::vector<parameter>& out, const Where& w);
  bool op(Json* v, std::unique_ptr<operation>& out, const Where& w);
  bool body(Json* v, std::optional<requestBody>& out, const Where& w);
  void answer(Json& v, response& out);
  void answers(Json* v, operation& out);
  bool item(Json& v, pathItem& out, const Where& w);
  bool parts(Json* v, components& out, const Where& w);

  std::string err_;
  textPool texts_;
};

bool Decoder::text(Json* v, std::string& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return mismatch(*v, "text", w);
  out = std::move(v->get_ref<std::string&>());
  return true;
}

bool Decoder::boolean(Json* v, bool& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return mismatch(*v, "a boolean", w);
  out = v->get<bool>();
  return true;
}

bool Decoder::raw(Json* v, std::string& out) {
  if (v == nullptr) return true;
  if (v->is_binary()) {  // written as text while reading
    const auto& b = v->get_binary();
    out.assign(b.begin(), b.end());
    return true;
  }
  auto r = common::encodeJSONTo(out, *v);
  if (!r.ok()) {
    err_ = r.error().message();
    return false;
  }
  return true;
}

bool Decoder::text(Json* v, sharedText& out, const Where& w) {
  std::string s;
  if (!text(v, s, w)) return false;
  if (!s.empty()) out = texts_.intern(s);
  return true;
}

bool Decoder::raw(Json* v, sharedText& out) {
  std::string s;
  if (!raw(v, s)) return false;
  if (!s.empty()) out = texts_.intern(s);
  return true;
}

bool Decoder::textList(Json* v, std::vector<std::string>& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return mismatch(*v, "a list", w);
  auto& a = v->get_ref<Json::array_t&>();
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!text(&a[i], out[i], Where{&w, {}, i})) return false;
  }
  return true;
}

bool Decoder::param(Json& v, parameter& out, const Where& w) {
  if (v.is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(v, "an object", w, o)) return false;
  auto [ref, name, in, required, description, schema, style, explode] = pick(*o, kParameterFields);
  return text(ref.value, out.Ref, Where{&w, ref.name}) && text(name.value, out.Name, Where{&w, name.name}) &&
         text(in.value, out.In, Where{&w, in.name}) &&
         boolean(required.value, out.Required, Where{&w, required.name}) &&
         text(description.value, out.Description, Where{&w, description.name}) && raw(schema.value, out.Schema) &&
         raw(style.value, out.Style) && raw(explode.value, out.Explode);
}

bool Decoder::paramList(Json* v, std::vector<parameter>& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return mismatch(*v, "a list", w);
  auto& a = v->get_ref<Json::array_t&>();
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!param(a[i], out[i], Where{&w, {}, i})) return false;
  }
  return true;
}

bool Decoder::body(Json* v, std::optional<requestBody>& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(*v, "an object", w, o)) return false;
  out.emplace();
  auto [content, ref, required] = pick(*o, kRequestBodyFields);
  if (!text(ref.value, out->Ref, Where{&w, ref.name}) || !raw(required.value, out->Required)) return false;
  if (content.value == nullptr || content.value->is_null()) return true;
  const Where cw{&w, content.name};
  Json::object_t* co = nullptr;
  if (!object(*content.value, "an object", cw, co)) return false;
  for (auto& [media, mv] : *co) {
    mediaType& mt = out->Content.emplace_hint(out->Content.end(), media, mediaType{})->second;
    if (mv.is_null()) continue;
    const Where mw{&cw, media};
    Json::object_t* mo = nullptr;
    if (!object(mv, "an object", mw, mo)) return false;
    auto [schema, encoding] = pick(*mo, kMediaTypeFields);
    if (!raw(schema.value, mt.Schema) || !raw(encoding.value, mt.Encoding)) return false;
  }
  return true;
}

bool Decoder::op(Json* v, std::unique_ptr<operation>& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(*v, "an object", w, o)) return false;
  operation& op = *(out = std::make_unique<operation>());
  auto [id, summary, description, tags, params, body, codegenBodyName, bodyName, security, responses] =
      pick(*o, kOperationFields);
  answers(responses.value, op);
  return text(id.value, op.OperationID, Where{&w, id.name}) &&
         text(summary.value, op.Summary, Where{&w, summary.name}) &&
         text(description.value, op.Description, Where{&w, description.name}) &&
         textList(tags.value, op.Tags, Where{&w, tags.name}) &&
         paramList(params.value, op.Parameters, Where{&w, params.name}) &&
         this->body(body.value, op.RequestBody, Where{&w, body.name}) &&
         raw(codegenBodyName.value, op.CodegenBodyName) && raw(bodyName.value, op.BodyName) &&
         raw(security.value, op.Security);
}

// Responses are read leniently: what describe shows of them is a hint, and a
// response written oddly (a text, a list) is left out rather than failing the
// document. The record builder declines those, so both readings agree.
void Decoder::answer(Json& v, response& out) {
  if (!v.is_object()) return;
  auto [content, ref] = pick(v.get_ref<Json::object_t&>(), kResponseFields);
  if (ref.value != nullptr && ref.value->is_string()) out.Ref = std::move(ref.value->get_ref<std::string&>());
  if (content.value == nullptr || !content.value->is_object()) return;
  for (const auto& [media, ignored] : content.value->get_ref<const Json::object_t&>()) {
    if (binaryMediaType(media)) out.Binary.push_back(media);  // byte-wise order, as the keys are
  }
}

void Decoder::answers(Json* v, operation& out) {
  if (v == nullptr || !v->is_object()) return;
  for (auto& [status, r] : v->get_ref<Json::object_t&>()) {
    if (successStatus(status)) out.AnswersSuccess = true;
    if (!recordedStatus(status)) continue;
    response got;
    answer(r, got);
    if (!got.empty()) out.Responses.emplace_hint(out.Responses.end(), status, std::move(got));
  }
}

bool Decoder::item(Json& v, pathItem& out, const Where& w) {
  if (v.is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(v, "an object", w, o)) return false;
  const auto m = pick(*o, kPathItemFields);
  if (!paramList(m[0].value, out.Parameters, Where{&w, m[0].name})) return false;
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    if (!op(m[i + 1].value, out.*kMethods[i].op, Where{&w, m[i + 1].name})) return false;
  }
  return true;
}

bool Decoder::parts(Json* v, components& out, const Where& w) {
  if (v == nullptr || v->is_null()) return true;
  Json::object_t* o = nullptr;
  if (!object(*v, "an object", w, o)) return false;
  auto [schemas, params, bodies, securitySchemes, responses] = pick(*o, kComponentsFields);
  if (responses.value != nullptr && responses.value->is_object()) {
    for (auto& [name, r] : responses.value->get_ref<Json::object_t&>()) {
      answer(r, out.Responses.emplace_hint(out.Responses.end(), name, response{})->second);
    }
  }
  if (!raw(securitySchemes.value, out.SecuritySchemes)) return false;
  if (schemas.value != nullptr && !schemas.value->is_null()) {
    const Where sw{&w, schemas.name};
    Json::object_t* so = nullptr;
    if (!object(*schemas.value, "an object", sw, so)) return false;
    for (auto& [name, schema] : *so) {
      std::string& text = out.Schemas.emplace_hint(out.Schemas.end(), name, std::string())->second;
      if (!raw(&schema, text)) return false;
    }
  }
  if (params.value != nullptr && !params.value->is_null()) {
    const Where pw{&w, params.name};
    Json::object_t* po = nullptr;
    if (!object(*params.value, "an object", pw, po)) return false;
    for (auto& [name, p] : *po) {
      parameter& dst = out.Parameters.emplace_hint(out.Parameters.end(), name, parameter{})->second;
      if (!param(p, dst, Where{&pw, name})) return false;
    }
  }
  if (bodies.value != nullptr && !bodies.value->is_null()) {
    const Where bw{&w, bodies.name};
    Json::object_t* bo = nullptr;
    if (!object(*bodies.value, "an object", bw, bo)) return false;
    for (auto& [name, b] : *bo) {
      std::optional<requestBody> decoded;
      if (!body(&b, decoded, Where{&bw, name})) return false;
      out.RequestBodies.emplace_hint(out.RequestBodies.end(), name, std::move(decoded).value_or(requestBody{}));
    }
  }
  return true;
}

bool Decoder::document(Json& v, specloader::document& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    err_ = "document: cannot decode " + std::string(kindName(v)) + " as an object";
    return false;
  }
  auto [paths, comps, info, security, servers] = pick(v.get_ref<Json::object_t&>(), kDocumentFields);
  if (!raw(info.value, out.Info) || !raw(security.value, out.Security) || !raw(servers.value, out.Servers)) {
    return false;
  }
  if (paths.value != nullptr && !paths.value->is_null()) {
    const Where pw{nullptr, paths.name};
    Json::object_t* po = nullptr;
    if (!object(*paths.value, "an object", pw, po)) return false;
    for (auto& [path, iv] : *po) {
      pathItem& dst = out.Paths.emplace_hint(out.Paths.end(), path, pathItem{})->second;
      if (!item(iv, dst, Where{&pw, path})) return false;
    }
  }
  return parts(comps.value, out.Components, Where{nullptr, comps.name});
}

}  // namespace

namespace {

// decodeDocument after its first step: the pruned reading through the YAML fast path
// (yamlFast) or libyaml where the JSON fast path was not taken or a check declined it
// (fastPath false), then the tree and its decoding.
common::Result<document> decodeRest(std::string_view data, bool pruned, bool fastPath, bool yamlFast) {
  if (pruned && !fastPath) {
    if (yamlFast) {
      RecordBuilder records;
      TreeReader direct(true, &records);
      if (direct.readYAML(data)) return std::move(records.result());
      // Where the builder declined, libyaml's reading would too: on to the tree.
      yamlFast = records.declined();
    }
    if (!yamlFast) {
      RecordBuilder records;
      TreeReader direct(true, &records);
      if (direct.read(data) && direct.unwritable().empty()) return std::move(records.result());
    }
  }
  std::optional<TreeReader> reader;
  reader.emplace(pruned);
  bool read = fastPath && reader->readJSON(data);
  if (!read && yamlFast) {
    reader.emplace(pruned);
    read = reader->readYAML(data);
  }
  if (!read) {
    reader.emplace(pruned);
    auto r = readTree(data, *reader);
    if (!r && reader->bailedOut()) {
      // Anchors and aliases need the whole tree.
      reader.emplace(false);
      r = readTree(data, *reader);
    }
    if (!r.ok()) return r.error();
  }
  document doc;
  Decoder dec;
  if (!dec.document(reader->root(), doc)) return Error(dec.error()).wrap("decode spec");
  return doc;
}

}  // namespace

common::Result<document> decodeDocument(std::string_view data, bool pruned, Reader how) {
  bool fastPath = how == Reader::kAuto;
  // A document that decodes plainly becomes the records as it is read: strict JSON
  // through the JSON fast path, the rest through the YAML fast path or libyaml. Where
  // the builder declines or the reading fails, the tree is read and decoded, and its
  // result or error stands; where the JSON scanner or a check declines, the tree's
  // fast path would too, and the YAML fast path or libyaml reads the bytes.
  if (pruned && fastPath) {
    RecordBuilder records;
    TreeReader direct(true, &records);
    if (direct.readJSON(data)) return std::move(records.result());
    fastPath = records.declined();
  }
  return decodeRest(data, pruned, fastPath, how == Reader::kAuto);
}

common::Result<document> decodeDocumentAfterFastRecords(std::string_view data, bool builderDeclined) {
  return decodeRest(data, true, builderDeclined, true);
}

}  // namespace specloader
