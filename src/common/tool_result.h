// The result of one tool call as the dispatcher and the tool handlers give it and the
// MCP serving layer writes it.
#pragma once

#include <string>
#include <utility>

namespace common {

// A call-tool result: exactly one text content item and the isError flag.
struct ToolResult {
  std::string text;
  bool isError = false;

  static ToolResult ok(std::string t) { return ToolResult{std::move(t), false}; }
  static ToolResult error(std::string t) { return ToolResult{std::move(t), true}; }
};

}  // namespace common
