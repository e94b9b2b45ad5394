// What the request shape and the input schema read of a request body's schema text
// (component references rewritten to "#/definitions/" by rewriteComponentRefs): its
// flattening into plain properties, what it holds at its top, and a property's
// binary format.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "specloader/specloader.h"

namespace specloader {

inline constexpr std::string_view kDefinitionsPrefix = "#/definitions/";

// A byte a definition's name may hold where a reference names it: [A-Za-z0-9_.-].
inline bool referenceNameByte(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}
// Flattening and the kind of a body follow references and "allOf" this deep at most.
inline constexpr int kMaxFlattenDepth = 16;

// The properties and required names of a flattened schema. Schema texts are views
// into the body text and the definitions, which must outlive it.
struct flatSchema {
  std::map<std::string, std::string_view> properties;
  std::vector<std::string> required;
  // "additionalProperties": false on the schema itself (or the definition it refers
  // to): the body takes no member beyond properties.
  bool closed = false;
};

// Results of flattening a definition at a given depth, so that "allOf" elements
// reaching the same definitions again cost nothing: without it a chain of
// definitions each listing several references to the next grows exponentially
// within the depth bound. Belongs to one thread and one Definitions.
using flattenMemo = std::map<std::pair<const std::string*, int>, std::optional<flatSchema>>;

// Turns an object-like schema ("$ref" to a definition, "allOf" of such, or
// "properties") into plain properties; false for anything else or beyond depth 16.
bool flattenSchema(std::string_view text, const Definitions& definitions, int depth, flatSchema& out,
                   flattenMemo& memo);

// Appends names to a required list, leaving out those already in it. Callers drop
// repeats against their whole list anyway, and keeping the first of each keeps their
// order, so dropping them here changes nothing they see; it keeps the list small
// when "allOf" elements reach the same definition many times.
class requiredList {
 public:
  explicit requiredList(std::vector<std::string>& names) : names_(names), seen_(names.begin(), names.end()) {}
  void add(const std::string& name) {
    if (seen_.insert(name).second) names_.push_back(name);
  }

 private:
  std::vector<std::string>& names_;
  std::unordered_set<std::string> seen_;
};

// What a body schema holds at its top.
enum class bodyKind { kObject, kArray, kScalar };

// What a body schema holds at its top, following references to definitions: an
// array ("type" "array", or no type but "items"), a scalar, or anything else.
bodyKind kindOfSchema(std::string_view text, const Definitions& definitions);

// True when a property schema says "format": "binary".
bool isBinary(std::string_view text);

// The root element an XML body's schema names ("xml": {"name": …}), following
// references to definitions; "" when it names none.
std::string xmlRootName(std::string_view text, const Definitions& definitions);

// The input schema of an argument holding a whole XML body: a string, described as
// XML of contentType, with "xml": {"name": root} when root is not "".
std::string xmlArgumentSchema(const std::string& root, std::string_view contentType);

// The input schema of an argument holding bytes (a whole binary body, a binary
// multipart part): text, or an object with "base64" or "file" and optional
// "filename" and "contentType". The description of original, a schema text, is kept
// ahead of what the argument takes.
std::string binaryArgumentSchema(std::string_view original);

// Replaces every "#/components/schemas/" in text by "#/definitions/", decoding the
// percent escapes of name bytes ([A-Za-z0-9_.-]) in the name that follows.
std::string rewriteComponentRefs(const std::string& text);

}  // namespace specloader
