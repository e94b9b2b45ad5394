// The member kinds of the document records, looked up in their field tables.
#include "specloader/record_fields.h"

#include "common/media_type.h"
#include "common/text.h"

namespace specloader {
bool fieldIs(std::string_view key, std::string_view field) {
  // ASCII letters fold only to ASCII letters, and the other characters that fold to
  // an ASCII letter (the long s, the Kelvin sign) take more than one byte: a key no
  // longer than the field matches only byte for byte, up to letter case.
  if (key.size() > field.size()) {
    for (char c : key) {
      if (static_cast<unsigned char>(c) >= 0x80) return common::equalFold(key, field);
    }
    return false;
  }
  if (key.size() != field.size()) return false;
  if (key == field) return true;  // most keys are spelt as their fields are
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) return common::equalFold(key, field);
  }
  return common::asciiEqualFold(key, field);
}

std::span<const Field> recordFields(Kind record) {
  switch (record) {
    case Kind::kDoc:
      return kDocumentFields;
    case Kind::kItem:
      return kPathItemFields;
    case Kind::kOp:
      return kOperationFields;
    case Kind::kParam:
      return kParameterFields;
    case Kind::kBody:
      return kRequestBodyFields;
    case Kind::kMedia:
      return kMediaTypeFields;
    case Kind::kComps:
      return kComponentsFields;
    case Kind::kResponse:
      return kResponseFields;
    default:
      return {};
  }
}

int fieldIndex(Kind record, std::string_view key) {
  const std::span<const Field> fields = recordFields(record);
  // A key matches a field of its own length letter for letter, and one of another
  // length only through non-ASCII characters that fold to ASCII (see fieldIs). No
  // two fields match one key, so the order of the two passes does not matter.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key.size() == fields[i].name.size() && fieldIs(key, fields[i].name)) return static_cast<int>(i);
  }
  unsigned char bytes = 0;
  for (char c : key) bytes |= static_cast<unsigned char>(c);
  if (bytes < 0x80) return -1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key.size() != fields[i].name.size() && fieldIs(key, fields[i].name)) return static_cast<int>(i);
  }
  return -1;
}

bool successStatus(std::string_view status) {
  if (status.size() != 3 || status[0] != '2') return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digit(status[1]) && digit(status[2])) return true;
  return (status[1] == 'X' || status[1] == 'x') && (status[2] == 'X' || status[2] == 'x');
}

bool recordedStatus(std::string_view status) { return status == "default" || successStatus(status); }

bool binaryMediaType(std::string_view media) {
  // Called for every media type of every successful answer while reading: no copies.
  media = common::trimSpace(media.substr(0, media.find(';')));
  // "*/*" says nothing of the answer: many documents declare it for JSON.
  if (media.empty() || media == "*/*" || media == "*") return false;
  return !common::isTextual(media);
}

Kind memberKind(Kind parent, std::string_view key) {
  int field = -1;
  return memberKind(parent, key, field);
}

Kind memberKind(Kind parent, std::string_view key, int& field) {
  field = -1;
  switch (parent) {
    case Kind::kPaths:
      return Kind::kItem;
    case Kind::kContent:
      return Kind::kMedia;
    case Kind::kSchemaMap:
      return Kind::kRaw;
    case Kind::kParamMap:
      return Kind::kParam;
    case Kind::kBodyMap:
      return Kind::kBody;
    case Kind::kResponses:
      return recordedStatus(key) ? Kind::kResponse : Kind::kSkip;
    case Kind::kResponseMap:
      return Kind::kResponse;
    case Kind::kAnswers:
      return Kind::kSkip;
    case Kind::kFull:
    case Kind::kRaw:
      return parent;
    default: {
      // A record reads the members its table names and skips the rest. Any other kind
      // is a list where a mapping belongs: decoding fails on the type alone.
      field = fieldIndex(parent, key);
      return field < 0 ? Kind::kSkip : recordFields(parent)[static_cast<std::size_t>(field)].kind;
    }
  }
}

}  // namespace specloader
