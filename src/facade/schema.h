// Reading JSON Schema objects: the node model, reference and alternative resolution,
// and lenient argument coercion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "specloader/specloader.h"

namespace facade {

// Where "#/definitions/<name>" references resolve: the "definitions" object of a
// schema held as text, or a document's shared definitions. A shared definition is
// decoded when a reference first reaches it and kept for the life of the view, which
// belongs to one reader (one call, one rendering) and is not shared between threads.
// Only names that the operation's text would carry resolve (Definitions::carries):
// every reference a schema reader meets lies in the operation's own part or in a
// definition it carries, so this is the set the self-contained text holds.
class definitionsView {
 public:
  definitionsView() = default;
  explicit definitionsView(const common::Json* object) : object_(object) {}
  explicit definitionsView(const specloader::Definitions* shared) : shared_(shared) {}
  definitionsView(const definitionsView&) = delete;
  definitionsView& operator=(const definitionsView&) = delete;

  // The schema of the named definition, or null.
  const common::Json* find(std::string_view name) const;

 private:
  const common::Json* object_ = nullptr;
  const specloader::Definitions* shared_ = nullptr;
  mutable std::unordered_map<std::size_t, common::Json> decoded_;  // by definition index
};

// An operation's input schema decoded once, when the registry is built: the top-level
// members of its own part that coercion, the required check and rendering read.
// Pointers refer into doc.
struct decodedSchema {
  std::shared_ptr<const specloader::OperationSchema> source;  // may be null
  common::Json doc;
  const common::Json* required = nullptr;
  const common::Json* props = nullptr;
  const common::Json* defs = nullptr;  // "definitions" of a schema held as text

  explicit decodedSchema(std::shared_ptr<const specloader::OperationSchema> schema);
  decodedSchema(const decodedSchema&) = delete;
  decodedSchema& operator=(const decodedSchema&) = delete;

  // A view for one reader.
  std::unique_ptr<definitionsView> definitions() const;
};

// Converts argument values towards the types that the input schema's top-level
// "properties" declare. Never fails; returns args untouched when there is nothing
// to do. args is an object (anything else is returned as it is).
common::Json coerce(common::Json args, const decodedSchema& schema);
common::Json coerce(common::Json args, std::string_view inputSchema);

// The top-level "required" list of an input schema (empty when the text is not
// valid JSON or the member is not a list of strings).
std::vector<std::string> requiredOf(const decodedSchema& schema);
std::vector<std::string> requiredOf(std::string_view inputSchema);

// Deepest nesting at which references are still followed and values still coerced.
inline constexpr int kMaxSchemaDepth = 16;

// The members of one schema object that coercion and rendering read. Sub-schemas
// are pointers into the decoded schema document, which must outlive the node.
// A null pointer means the member is absent, of the wrong JSON type, or (except
// for Type and Items, which keep whatever was written, the JSON null included)
// the JSON null.
struct node {
  const common::Json* Type = nullptr;   // "type": a name or a list of names
  std::string_view Ref;                 // "$ref"
  const common::Json* Props = nullptr;  // "properties": an object of schemas
  const common::Json* Items = nullptr;  // "items": the element schema
  const common::Json* OneOf = nullptr;  // "oneOf": an array of schemas
  const common::Json* AnyOf = nullptr;  // "anyOf": an array of schemas
  const common::Json* Enum = nullptr;   // "enum": an array of values

  bool hasProps() const { return Props != nullptr && !Props->empty(); }
  bool hasOneOf() const { return OneOf != nullptr && !OneOf->empty(); }
  bool hasAnyOf() const { return AnyOf != nullptr && !AnyOf->empty(); }
  bool hasEnum() const { return Enum != nullptr && !Enum->empty(); }
};

// Reads a node from a schema value. Never fails: anything but an object gives the
// empty node; member names match without regard to letter case, and among several
// spellings of one name the last one (in byte-wise order) of a fitting type wins.
node decodeNode(const common::Json* schema);

// The member of obj named like name under case folding, read the way decodeNode
// reads its members: the last fitting spelling wins. kind says which JSON types
// fit; for kObject and kArray a later JSON null empties the member again.
enum class memberKind { kAny, kString, kObject, kArray };
const common::Json* memberOf(const common::Json& obj, std::string_view name, memberKind kind);

// The single JSON Schema type a node is treated as, or "" when nothing tells.
// The view points into the node's document or at a literal.
std::string_view primaryType(const node& n);

// The schema a "#/definitions/..." reference names: a definition, or a place inside
// one that a JSON pointer after its name gives ("#/definitions/Disk/properties/image",
// segments percent-decoded, then "~1" and "~0" unescaped). Null when it names none.
const common::Json* referenceTarget(std::string_view ref, const definitionsView& definitions);

// The effective node of a schema after following "#/definitions/<name>" references
// and choosing among "oneOf"/"anyOf" alternatives, with the schema it was read
// from. definitions may be null.
struct resolved {
  node n;
  const common::Json* schema = nullptr;
};
resolved resolveNode(const common::Json* schema, const definitionsView& definitions, int depth);
resolved resolveNode(const common::Json* schema, const common::Json* definitions, int depth);

// Converts value in place towards the type of schema (a null schema leaves it
// alone). Strings become integers, doubles, booleans, objects or arrays where they
// parse; nothing else is ever converted.
void coerceValue(common::Json& value, const common::Json* schema, const definitionsView& definitions, int depth);
void coerceValue(common::Json& value, const common::Json* schema, const common::Json* definitions, int depth);

// Strict number parsing for coercion. parseInt64: [+-]?digits within int64.
// parseDouble: decimal with optional fraction and exponent, hexadecimal with a
// "p" exponent, inf/infinity/nan in any case; values beyond the double range fail.
bool parseInt64(std::string_view s, std::int64_t& out);
bool parseDouble(std::string_view s, double& out);

}  // namespace facade
