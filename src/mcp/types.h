// MCP tool definitions, tool results and handlers as the serving layer and the tool
// providers share them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"
#include "common/tool_result.h"

namespace mcp {

// The serving layer's name for the call-tool result it writes.
using ToolResult = common::ToolResult;

// What a tool tells the host about its effects ("annotations" in tools/list); a hint
// without a value is left out, and the host assumes its default.
struct ToolAnnotations {
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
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
  // Set after the four above; defaulted so that {name, description, schema, writer}
  // stays a whole initializer.
  std::string title = {};  // a human-readable name; left out when empty
  ToolAnnotations annotations = {};
};

// The tools/call request as a handler sees it. arguments is the request's
// "arguments" member as sent (null when absent), with its numbers as
// common::argumentNumbers leaves them (doubles, and integers beyond 2^53 exact);
// audio says whether the negotiated protocol version has audio content items.
struct CallToolRequest {
  std::string name;
  common::Json arguments;
  bool audio = false;
};

// A handler error becomes a JSON-RPC error with code -32603.
using ToolHandler = std::function<common::Result<ToolResult>(const common::Context&, const CallToolRequest&)>;

struct ToolEntry {
  Tool tool;
  ToolHandler handler;
};

}  // namespace mcp
