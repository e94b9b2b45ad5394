// The document records built from the reader's events (record_builder.h).
#include "specloader/record_builder.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace specloader {
namespace {

// Record mappings with more members than this are left to the decoder: the repeat
// check below is linear per member, and real records are small.
constexpr std::size_t kMaxRecordMembers = 64;

// The entry a map member fills: a new one, or null when the key repeats.
template <typename Map>
void* entry(void* map, std::string_view key) {
  auto [it, inserted] = static_cast<Map*>(map)->try_emplace(std::string(key));
  return inserted ? &it->second : nullptr;
}

// The position of a field in its table, checked at compile time.
template <std::size_t N>
constexpr int at(const std::array<Field, N>& table, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].name == name) return static_cast<int>(i);
  }
  throw "no such field";
}

constexpr int kOpID = at(kOperationFields, "operationId");
constexpr int kOpSummary = at(kOperationFields, "summary");
constexpr int kOpDescription = at(kOperationFields, "description");
constexpr int kOpTags = at(kOperationFields, "tags");
constexpr int kParamRef = at(kParameterFields, "$ref");
constexpr int kParamName = at(kParameterFields, "name");
constexpr int kParamIn = at(kParameterFields, "in");
constexpr int kParamRequired = at(kParameterFields, "required");
constexpr int kParamDescription = at(kParameterFields, "description");
constexpr int kParamSchema = at(kParameterFields, "schema");
constexpr int kParamStyle = at(kParameterFields, "style");
constexpr int kParamExplode = at(kParameterFields, "explode");
constexpr int kOpCodegenBodyName = at(kOperationFields, "x-codegen-request-body-name");
constexpr int kOpBodyName = at(kOperationFields, "x-body-name");
constexpr int kBodyRef = at(kRequestBodyFields, "$ref");
constexpr int kBodyRequired = at(kRequestBodyFields, "required");
constexpr int kMediaSchema = at(kMediaTypeFields, "schema");
constexpr int kDocInfo = at(kDocumentFields, "info");
constexpr int kMediaEncoding = at(kMediaTypeFields, "encoding");
constexpr int kDocSecurity = at(kDocumentFields, "security");
constexpr int kDocServers = at(kDocumentFields, "servers");
constexpr int kOpSecurity = at(kOperationFields, "security");
constexpr int kCompsSecuritySchemes = at(kComponentsFields, "securitySchemes");
constexpr int kResponseRef = at(kResponseFields, "$ref");
// A path item's parameters come first, then its operations in the order of kMethods.
static_assert(at(kPathItemFields, "parameters") == 0 && at(kPathItemFields, "get") == 1);
// Frame::seen has a bit per field.
static_assert(kDocumentFields.size() <= 32 && kPathItemFields.size() <= 32 && kOperationFields.size() <= 32 &&
              kParameterFields.size() <= 32 && kRequestBodyFields.size() <= 32 && kMediaTypeFields.size() <= 32 &&
              kComponentsFields.size() <= 32 && kResponseFields.size() <= 32);

// The text field the current member of a record fills, or null.
std::string* textField(Kind kind, void* record, int field) {
  if (kind == Kind::kOp) {
    auto* op = static_cast<operation*>(record);
    if (field == kOpID) return &op->OperationID;
    if (field == kOpSummary) return &op->Summary;
    if (field == kOpDescription) return &op->Description;
  } else if (kind == Kind::kParam && field == kParamName) {
    return &static_cast<parameter*>(record)->Name;
  } else if (kind == Kind::kBody && field == kBodyRef) {
    return &static_cast<requestBody*>(record)->Ref;
  } else if (kind == Kind::kResponse && field == kResponseRef) {
    return &static_cast<response*>(record)->Ref;
  }
  return nullptr;
}

}  // namespace

RecordBuilder::Frame& RecordBuilder::push(Kind kind, void* record) {
  if (depth_ == stack_.size()) stack_.emplace_back();
  Frame& f = stack_[depth_++];
  f.kind = kind;
  f.tags = false;
  f.record = record;
  f.field = -1;
  f.seen = 0;
  f.members = 0;
  f.member = nullptr;
  f.keyText.clear();
  f.keys.clear();
  f.params.clear();
  return f;
}

bool RecordBuilder::unseenKey(Frame& f, std::string_view key) {
  const std::string_view seen(f.keyText);
  for (const auto& [at, size] : f.keys) {
    if (seen.substr(at, size) == key) return decline();
  }
  f.keys.emplace_back(static_cast<std::uint32_t>(f.keyText.size()), static_cast<std::uint32_t>(key.size()));
  f.keyText.append(key);
  return true;
}

bool RecordBuilder::key(std::string_view key, int field) {
  Frame& f = top();
  switch (f.kind) {
    case Kind::kResponses: {
      // Statuses keep no entry of their own: a successful answer is read into
      // pending_, and kept only when it holds something (close).
      if (f.members++ >= kMaxRecordMembers || !unseenKey(f, key)) return decline();
      f.member = nullptr;
      if (successStatus(key)) static_cast<operation*>(f.record)->AnswersSuccess = true;
      if (recordedStatus(key)) {
        pending_ = response();
        pendingStatus_.assign(key);
        f.member = &pending_;
      }
      return true;
    }
    case Kind::kAnswers: {
      if (f.members++ >= kMaxRecordMembers || !unseenKey(f, key)) return decline();
      if (binaryMediaType(key)) {
        auto* types = static_cast<std::vector<std::string>*>(f.record);
        types->emplace(std::lower_bound(types->begin(), types->end(), key), key);
      }
      return true;
    }
    case Kind::kResponseMap:
      f.member = entry<std::map<std::string, response>>(f.record, key);
      break;
    case Kind::kPaths:
      f.member = entry<std::map<std::string, pathItem>>(f.record, key);
      break;
    case Kind::kContent:
      f.member = entry<std::map<std::string, mediaType>>(f.record, key);
      break;
    case Kind::kSchemaMap:
      f.member = entry<std::map<std::string, std::string>>(f.record, key);
      break;
    case Kind::kParamMap:
      f.member = entry<std::map<std::string, parameter>>(f.record, key);
      break;
    case Kind::kBodyMap:
      f.member = entry<std::map<std::string, requestBody>>(f.record, key);
      break;
    default: {
      if (recordFields(f.kind).empty() || f.members >= kMaxRecordMembers) return decline();
      ++f.members;
      f.field = field;
      if (field >= 0) {
        // The field's bit catches a repeat of its key and any other spelling of it.
        const std::uint32_t bit = std::uint32_t{1} << field;
        if ((f.seen & bit) != 0) return decline();
        f.seen |= bit;
        return true;
      }
      // A member the record does not read repeats only in the same text.
      return unseenKey(f, key);
    }
  }
  return f.member != nullptr || decline();
}

bool RecordBuilder::scalar(Kind kind, Scalar type, std::string_view text) {
  if (depth_ == 0) return type == Scalar::kNull || decline();  // the document itself
  Frame& f = top();
  if (kind == Kind::kFull) {
    if (f.tags) {
      if (type != Scalar::kText && type != Scalar::kNull) return decline();
      static_cast<std::vector<std::string>*>(f.record)->emplace_back(type == Scalar::kText ? text : "");
      return true;
    }
    if (type == Scalar::kNull) return true;
    if (f.kind == Kind::kParam && f.field == kParamRequired) {
      if (type != Scalar::kTrue && type != Scalar::kFalse) return decline();
      static_cast<parameter*>(f.record)->Required = type == Scalar::kTrue;
      return true;
    }
    if (f.kind == Kind::kParam && (f.field == kParamDescription || f.field == kParamRef || f.field == kParamIn)) {
      if (type != Scalar::kText) return decline();
      auto* p = static_cast<parameter*>(f.record);
      (f.field == kParamDescription ? p->Description : f.field == kParamRef ? p->Ref : p->In) = texts_.intern(text);
      return true;
    }
    std::string* out = textField(f.kind, f.record, f.field);
    if (out == nullptr || type != Scalar::kText) return decline();
    out->assign(text);
    return true;
  }
  // A record, map or list given as a scalar: only null decodes (as absent, or as the
  // empty entry that the member's key already made). A null list element is an
  // empty parameter.
  if (type != Scalar::kNull) return decline();
  if (f.kind == Kind::kParamList) f.params.emplace_back();
  return true;
}

bool RecordBuilder::open(Kind kind, bool isMap) {
  if (depth_ == 0) {
    if (kind != Kind::kDoc || !isMap) return decline();
    push(Kind::kDoc, &doc_);
    return true;
  }
  Frame& p = top();
  void* record = nullptr;
  if (kind == Kind::kParamList) {
    if (isMap) return decline();
    if (p.kind == Kind::kItem) record = &static_cast<pathItem*>(p.record)->Parameters;
    if (p.kind == Kind::kOp) record = &static_cast<operation*>(p.record)->Parameters;
    if (record == nullptr) return decline();
    push(kind, record);
    return true;
  }
  if (kind == Kind::kFull) {  // only the operation's tags are read as a list
    if (isMap || p.kind != Kind::kOp || p.field != kOpTags) return decline();
    push(kind, &static_cast<operation*>(p.record)->Tags).tags = true;
    return true;
  }
  if (!isMap) return decline();
  switch (kind) {
    case Kind::kPaths:
      record = &static_cast<document*>(p.record)->Paths;
      break;
    case Kind::kComps:
      record = &static_cast<document*>(p.record)->Components;
      break;
    case Kind::kItem:
    case Kind::kMedia:
      record = p.member;
      break;
    case Kind::kOp: {
      if (p.field < 1) return decline();
      std::unique_ptr<operation>& slot = static_cast<pathItem*>(p.record)->*kMethods[p.field - 1].op;
      slot = std::make_unique<operation>();
      record = slot.get();
      break;
    }
    case Kind::kParam:
      // An element's address stays put while it is filled: the frame list may grow
      // and move its frames, but not their lists' storage.
      record = p.kind == Kind::kParamList ? &p.params.emplace_back() : p.member;
      break;
    case Kind::kBody:
      record = p.kind == Kind::kOp ? &static_cast<operation*>(p.record)->RequestBody.emplace() : p.member;
      break;
    case Kind::kContent:
      record = &static_cast<requestBody*>(p.record)->Content;
      break;
    case Kind::kSchemaMap:
      record = &static_cast<components*>(p.record)->Schemas;
      break;
    case Kind::kParamMap:
      record = &static_cast<components*>(p.record)->Parameters;
      break;
    case Kind::kBodyMap:
      record = &static_cast<components*>(p.record)->RequestBodies;
      break;
    case Kind::kResponses:
      record = p.kind == Kind::kOp ? p.record : nullptr;  // the operation: its answers and its flag
      break;
    case Kind::kResponse:
      record = p.member;
      break;
    case Kind::kAnswers:
      record = &static_cast<response*>(p.record)->Binary;
      break;
    case Kind::kResponseMap:
      record = &static_cast<components*>(p.record)->Responses;
      break;
    default:
      return decline();
  }
  if (record == nullptr) return decline();
  push(kind, record);
  return true;
}

void RecordBuilder::close() {
  // Every record is held until the whole document is read, so a parameter list is
  // given its elements only when it ends, in storage of exactly their number: grown
  // in place, its slack was a few megabytes of the peak on Microsoft Graph's beta
  // description, and cutting it to size afterwards moved every element once more.
  Frame& f = top();
  if (f.kind == Kind::kParamList) {
    static_cast<std::vector<parameter>*>(f.record)->assign(std::make_move_iterator(f.params.begin()),
                                                            std::make_move_iterator(f.params.end()));
    f.params.clear();
  } else if (f.kind == Kind::kResponse && f.record == &pending_ && !pending_.empty()) {
    auto* op = static_cast<operation*>(stack_[depth_ - 2].record);
    op->Responses.emplace(std::move(pendingStatus_), std::move(pending_));
  }
  --depth_;
}

// The raw-JSON field held as plain text that the current member of a record fills, or
// null.
std::string* RecordBuilder::rawTextField() {
  const Frame& f = top();
  if (f.kind == Kind::kMedia) {
    auto* m = static_cast<mediaType*>(f.record);
    if (f.field == kMediaSchema) return &m->Schema;
    if (f.field == kMediaEncoding) return &m->Encoding;
  } else if (f.kind == Kind::kBody && f.field == kBodyRequired) {
    return &static_cast<requestBody*>(f.record)->Required;
  } else if (f.kind == Kind::kSchemaMap) {
    return static_cast<std::string*>(f.member);
  } else if (f.kind == Kind::kDoc) {
    auto* d = static_cast<document*>(f.record);
    if (f.field == kDocInfo) return &d->Info;
    if (f.field == kDocSecurity) return &d->Security;
    if (f.field == kDocServers) return &d->Servers;
  } else if (f.kind == Kind::kComps && f.field == kCompsSecuritySchemes) {
    return &static_cast<components*>(f.record)->SecuritySchemes;
  }
  return nullptr;
}

// The raw-JSON field held as shared text that the current member of a record fills,
// or null.
sharedText* RecordBuilder::sharedRawField() {
  const Frame& f = top();
  if (f.kind == Kind::kParam) {
    auto* p = static_cast<parameter*>(f.record);
    if (f.field == kParamSchema) return &p->Schema;
    if (f.field == kParamStyle) return &p->Style;
    if (f.field == kParamExplode) return &p->Explode;
  } else if (f.kind == Kind::kOp) {
    auto* op = static_cast<operation*>(f.record);
    if (f.field == kOpCodegenBodyName) return &op->CodegenBodyName;
    if (f.field == kOpBodyName) return &op->BodyName;
    if (f.field == kOpSecurity) return &op->Security;
  }
  return nullptr;
}

bool RecordBuilder::rawField() {
  if (sharedRawField() != nullptr || rawTextField() != nullptr) return true;
  declined_ = true;
  return false;
}

void RecordBuilder::rawText(std::string_view text) {
  if (sharedText* shared = sharedRawField()) {
    *shared = texts_.intern(text);
  } else {
    rawTextField()->assign(text);
  }
}

}  // namespace specloader
