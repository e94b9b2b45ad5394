// Which members of each document record are read, and how: one table per record,
// read both by the pruning tree reader (memberKind) and by the decoder (decode.cpp),
// so that a field the decoder reads is always one the reader builds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "specloader/document.h"

namespace specloader {

// How a node is read. The pruned reading used by Parse builds a tree only for what
// the document records read (kDoc ... kResponseMap, and kFull below text fields), writes
// raw-JSON fields straight to their encoded text (kRaw), and only checks the rest
// (kSkip): duplicate keys, non-string keys and non-finite numbers still fail there.
enum class Kind : std::uint8_t {
  kDoc,
  kPaths,
  kItem,
  kOp,
  kParamList,
  kParam,
  kBody,
  kContent,
  kMedia,
  kComps,
  kSchemaMap,
  kParamMap,
  kBodyMap,
  kResponses,    // an operation's responses: status -> kResponse where recordedStatus, else kSkip
  kResponse,     // a response record
  kAnswers,      // a response's content: only the keys (media types) are read
  kResponseMap,  // components.responses: name -> kResponse
  kFull,
  kRaw,
  kSkip
};

inline bool isTreeKind(Kind k) { return k != Kind::kRaw && k != Kind::kSkip; }

// A member a record reads: its field name (ASCII, matched without regard to case)
// and how its value is read.
struct Field {
  std::string_view name;
  Kind kind;
};

// The decoder reads each table in this order, which is also the order in which
// its errors are found.
inline constexpr auto kDocumentFields = std::to_array<Field>({{"paths", Kind::kPaths},
                                                               {"components", Kind::kComps},
                                                               {"info", Kind::kRaw},
                                                               {"security", Kind::kRaw},
                                                               {"servers", Kind::kRaw}});
// A path item's parameters, then one operation per method of kMethods, in its order.
inline constexpr auto kPathItemFields = [] {
  std::array<Field, 1 + std::size(kMethods)> t{};
  t[0] = {"parameters", Kind::kParamList};
  for (std::size_t i = 0; i < std::size(kMethods); ++i) t[i + 1] = {kMethods[i].field, Kind::kOp};
  return t;
}();
inline constexpr auto kOperationFields = std::to_array<Field>(
    {{"operationId", Kind::kFull}, {"summary", Kind::kFull}, {"description", Kind::kFull}, {"tags", Kind::kFull},
     {"parameters", Kind::kParamList}, {"requestBody", Kind::kBody}, {"x-codegen-request-body-name", Kind::kRaw},
     {"x-body-name", Kind::kRaw}, {"security", Kind::kRaw}, {"responses", Kind::kResponses}});
inline constexpr auto kParameterFields = std::to_array<Field>(
    {{"$ref", Kind::kFull}, {"name", Kind::kFull}, {"in", Kind::kFull}, {"required", Kind::kFull},
     {"description", Kind::kFull}, {"schema", Kind::kRaw}, {"style", Kind::kRaw}, {"explode", Kind::kRaw}});
inline constexpr auto kRequestBodyFields =
    std::to_array<Field>({{"content", Kind::kContent}, {"$ref", Kind::kFull}, {"required", Kind::kRaw}});
inline constexpr auto kMediaTypeFields = std::to_array<Field>({{"schema", Kind::kRaw}, {"encoding", Kind::kRaw}});
inline constexpr auto kResponseFields = std::to_array<Field>({{"content", Kind::kAnswers}, {"$ref", Kind::kFull}});
inline constexpr auto kComponentsFields = std::to_array<Field>(
    {{"schemas", Kind::kSchemaMap}, {"parameters", Kind::kParamMap}, {"requestBodies", Kind::kBodyMap},
     {"securitySchemes", Kind::kRaw}, {"responses", Kind::kResponseMap}});

// A status key of "responses" that is read: a success ("200" to "299", "2XX" in any
// case) or "default".
bool recordedStatus(std::string_view status);
// A success status key, as above without "default".
bool successStatus(std::string_view status);

// Whether an answer of this media type is a file or picture rather than text: not
// text/*, JSON (any type naming "json"), XML ("xml" or "+xml"),
// application/x-www-form-urlencoded, JavaScript or YAML, and not a bare wildcard
// ("*/*", which says nothing). Letter case and parameters do not matter.
bool binaryMediaType(std::string_view media);

// Member names match field names under case folding; field names are ASCII.
bool fieldIs(std::string_view key, std::string_view field);

// The field table of a record kind (kDoc, kItem, kOp, kParam, kBody, kMedia, kComps,
// kResponse);
// empty for the other kinds.
std::span<const Field> recordFields(Kind record);

// The position in recordFields(record) of the field key names (the first that
// matches), or -1 when the record does not read it.
int fieldIndex(Kind record, std::string_view key);

// The kind of the member under key in a mapping of kind parent.
Kind memberKind(Kind parent, std::string_view key);
// The same, with the member's position in the parent's field table in field (-1
// where the parent is not a record or does not read the member).
Kind memberKind(Kind parent, std::string_view key, int& field);

}  // namespace specloader
