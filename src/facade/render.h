// Rendering an operation for a language-model client: a compact typed signature, or
// the full schema with example arguments.
#pragma once

#include <string>
#include <string_view>

#include "specloader/specloader.h"

namespace facade {

// The first non-blank line of text, trimmed; empty for a blank text.
std::string firstLine(std::string_view text);

// Header, first description line and the argument list; ends with a line feed.
std::string signature(const specloader::ToolSpec& op);

// signature + "\nSchema:\n" + pretty schema + "\n\nExample arguments:\n" + pretty
// example + "\n".
std::string full(const specloader::ToolSpec& op);

// One member per required argument, encoded compactly; "{}" when encoding fails.
std::string exampleArgs(const specloader::ToolSpec& op);

}  // namespace facade
