// Rendering an operation for a language-model client: a compact typed signature, or
// the full schema with example arguments.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "facade/schema.h"
#include "specloader/specloader.h"

namespace facade {

// The first non-blank line of text, trimmed; empty for a blank text.
std::string firstLine(std::string_view text);

// Header, first description line and the argument list; ends with a line feed.
// schema is op's input schema decoded; without it the schema is decoded here.
std::string signature(const specloader::ToolSpec& op, const decodedSchema& schema);
std::string signature(const specloader::ToolSpec& op);

// signature + "\nSchema:\n" + pretty schema + "\n\nExample arguments:\n" + pretty
// example + "\n".
std::string full(const specloader::ToolSpec& op, const decodedSchema& schema);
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

// "{a|b|...}" from the default text forms of the enum values (numbers as doubles).
std::string enumLabel(const common::Json& values);

}  // namespace facade
