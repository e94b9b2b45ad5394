// MCP tool definitions, tool results and handlers as the serving layer and the tool
// providers share them.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "mcp/context.h"

namespace mcp {

// A call-tool result: exactly one text content item and the isError flag.
struct ToolResult {
  std::string text;
  bool isError = false;

  static ToolResult ok(std::string t) { return ToolResult{std::move(t), false}; }
  static ToolResult error(std::string t) { return ToolResult{std::move(t), true}; }
};

// A tool definition as tools/list shows it. inputSchema is raw JSON text, sent
// compacted with its member order kept; an empty description is left out.
// writeInputSchema, when set, stands in for inputSchema: it appends the schema text,
// which must be compact valid JSON, each time the tool is listed, so that large
// schemas are produced while tools/list is written rather than held per tool.
struct Tool {
  std::string name;
  std::string description;
  std::string inputSchema;
  std::function<void(std::string& out)> writeInputSchema;
};

// The tools/call request as a handler sees it. arguments is the request's
// "arguments" member as sent (null when absent), with its numbers as
// common::argumentNumbers leaves them (doubles, and integers beyond 2^53 exact).
struct CallToolRequest {
  std::string name;
  common::Json arguments;
};

// A handler error becomes a JSON-RPC error with code -32603.
using ToolHandler = std::function<common::Result<ToolResult>(const Context&, const CallToolRequest&)>;

struct ToolEntry {
  Tool tool;
  ToolHandler handler;
};

}  // namespace mcp
