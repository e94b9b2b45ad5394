// Rendering an operation for a language-model client: a compact typed signature, or
// the full schema with example arguments.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "dispatcher/dispatcher.h"
#include "facade/schema.h"
#include "specloader/specloader.h"

namespace facade {

// The first non-blank line of text, trimmed; empty for a blank text.
std::string firstLine(std::string_view text);

// Arguments that the configured credentials fill, by name: the variable that fills
// each (a literal). The caller need not give them.
using filledArguments = std::map<std::string, std::string_view, std::less<>>;

// The parameters of op that disp fills from its credentials; none without disp.
filledArguments credentialArguments(const dispatcher::Dispatcher* disp, const specloader::ToolSpec& op);

// Header, first description line and the argument list; ends with a line feed.
// schema is op's input schema decoded; without it the schema is decoded here.
// Header and cookie arguments say where they go; filled arguments say what fills
// them instead of being required.
std::string signature(const specloader::ToolSpec& op, const decodedSchema& schema,
                      const filledArguments* filled = nullptr);
std::string signature(const specloader::ToolSpec& op);

// signature + "\nSchema:\n" + pretty schema + "\n\nExample arguments:\n" + pretty
// example + "\n".
std::string full(const specloader::ToolSpec& op, const decodedSchema& schema, const filledArguments* filled = nullptr);
std::string full(const specloader::ToolSpec& op);

// One member per required argument, encoded compactly; "{}" when encoding fails.
std::string exampleArgs(const specloader::ToolSpec& op);

// Deepest level below an argument at which example values are still filled in.
inline constexpr int kMaxExampleDepth = 8;

// An example value for schema (a null schema counts as the empty schema).
common::Json placeholder(const common::Json* schema, const common::Json* definitions, int depth);

// The compact type label of an argument schema: string, Pet, Pet[], string|null,
// {asc|desc}, any, ...
std::string typeLabel(const common::Json* schema);
// The same with references into definitions (a "definitions" object) followed:
// named enums show their values, places inside a definition their labels.
std::string typeLabel(const common::Json* schema, const common::Json* definitions);

// "{a|b|...}" from the default text forms of the enum values (numbers as doubles);
// past the eighth value, "…" stands for the rest.
std::string enumLabel(const common::Json& values);

}  // namespace facade
