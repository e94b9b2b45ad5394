// The result of one tool call as the dispatcher and the tool handlers give it and the
// MCP serving layer writes it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace common {

// A content item after the first text: a picture, a sound or an embedded file, whose
// bytes the serving layer writes in Base64.
struct ContentItem {
  enum class Kind : unsigned char { kImage, kAudio, kResource };
  Kind kind = Kind::kImage;
  std::string bytes;  // as they came
  std::string mimeType;
  std::string uri;  // kResource: the embedded resource's URI
};

// A call-tool result: a text content item, the items after it, and the isError flag.
// text is always the first item, so code that knows only text keeps working.
struct ToolResult {
  std::string text;
  bool isError = false;
  std::vector<ContentItem> more;

  static ToolResult ok(std::string t) { return ToolResult{std::move(t), false, {}}; }
  static ToolResult error(std::string t) { return ToolResult{std::move(t), true, {}}; }
};

}  // namespace common
