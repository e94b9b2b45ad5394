// describeOperation, and the answer for operation names that do not resolve.
#include <string>

#include "common/text.h"
#include "facade/args.h"
#include "facade/facade.h"
#include "facade/render.h"

namespace facade {

std::string unknownOp(const registry& r, const std::string& name) {
  if (name.empty()) return "callOperation/describeOperation need a \"name\". Use searchOperations to find one.";
  const std::string q = common::toLower(name);
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i < r.names.size() && candidates.size() < 5; ++i) {
    // lowerNames is derived in buildRegistry; fall back for hand-made registries.
    std::string tmp;
    std::string_view l;
    if (i < r.lowerNames.size()) {
      l = r.lowerNames[i];
    } else {
      tmp = common::toLower(r.names[i]);
      l = tmp;
    }
    if (l.find(q) != std::string_view::npos || std::string_view(q).find(l) != std::string_view::npos) {
      candidates.push_back(r.names[i]);
    }
  }
  std::string out = "Unknown operation " + common::quote(name) + ". Use searchOperations to find it.";
  if (!candidates.empty()) out += " Did you mean: " + common::join(candidates, ", ") + "?";
  return out;
}

mcp::ToolResult Facade::handleDescribe(const mcp::Context&, const mcp::CallToolRequest& req) const {
  const common::Json& args = argsOf(req);
  const std::string name(common::trimSpace(textArg(args, "name")));
  std::shared_ptr<const registry> r = reg.load();
  auto it = r->byName.find(name);
  if (it == r->byName.end()) return mcp::ToolResult::error(unknownOp(*r, name));
  const std::shared_ptr<const decodedSchema> schema = schemaOf(*r, it->second);
  if (textArg(args, "detail") == "full") return mcp::ToolResult::ok(full(it->second, *schema));
  return mcp::ToolResult::ok(signature(it->second, *schema));
}

}  // namespace facade
