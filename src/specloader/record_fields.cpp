// The member kinds of the document records, looked up in their field tables.
#include "specloader/record_fields.h"

#include "common/text.h"

namespace specloader {
namespace {

// The kind of the field key names in table, or kSkip when the record does not read it.
template <std::size_t N>
Kind lookUp(const std::array<Field, N>& table, std::string_view key) {
  for (const Field& f : table) {
    if (fieldIs(key, f.name)) return f.kind;
  }
  return Kind::kSkip;
}

}  // namespace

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
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (static_cast<unsigned char>(c) >= 0x80) return common::equalFold(key, field);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char d = field[i];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != d) return false;
  }
  return true;
}

Kind memberKind(Kind parent, std::string_view key) {
  switch (parent) {
    case Kind::kDoc:
      return lookUp(kDocumentFields, key);
    case Kind::kPaths:
      return Kind::kItem;
    case Kind::kItem:
      return lookUp(kPathItemFields, key);
    case Kind::kOp:
      return lookUp(kOperationFields, key);
    case Kind::kParam:
      return lookUp(kParameterFields, key);
    case Kind::kBody:
      return lookUp(kRequestBodyFields, key);
    case Kind::kContent:
      return Kind::kMedia;
    case Kind::kMedia:
      return lookUp(kMediaTypeFields, key);
    case Kind::kComps:
      return lookUp(kComponentsFields, key);
    case Kind::kSchemaMap:
      return Kind::kRaw;
    case Kind::kParamMap:
      return Kind::kParam;
    case Kind::kBodyMap:
      return Kind::kBody;
    case Kind::kFull:
    case Kind::kRaw:
      return parent;
    default:
      return Kind::kSkip;  // a list where a mapping belongs: decoding fails on the type alone
  }
}

}  // namespace specloader
