// Running one operation, for callOperation and native tools alike, and the cap on the
// size of its result text.
#include <string>

#include "common/text.h"
#include "facade/facade.h"

namespace facade {

void capResultText(std::string& text, std::size_t maxBytes) {
  if (maxBytes == 0 || text.size() <= maxBytes) return;
  const std::size_t total = text.size();
  std::size_t keep = maxBytes;
  // Back up over continuation bytes to the start of the character that would be
  // split; a character has at most three of them.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++i) --keep;
  text.resize(keep);
  text += "\n\n[Result cut to " + std::to_string(keep) + " of " + std::to_string(total) +
          " bytes. Ask for less with the operation's paging or filter arguments.]";
}

mcp::ToolResult Facade::runOperation(const common::Context& ctx, const specloader::ToolSpec& op,
                                     const common::Json& args, bool audio) const {
  if (disp == nullptr) return mcp::ToolResult::error("no dispatcher is configured");
  if (op.Shape == nullptr) return mcp::ToolResult::error("operation " + common::quote(op.Name) + " has no request shape");
  mcp::ToolResult res =
      disp->Dispatch(ctx, *op.Shape, args, op.Security.get(), op.Base.get(), dispatcher::Answering{op.Name, audio});
  // Only the text counts: pictures and embedded files have bounds of their own.
  capResultText(res.text, maxResult);
  return res;
}

}  // namespace facade
