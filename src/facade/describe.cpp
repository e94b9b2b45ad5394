// describeOperation, and the answer for operation names that do not resolve.
#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"
#include "facade/args.h"
#include "facade/facade.h"
#include "facade/render.h"
#include "facade/suggest.h"

namespace facade {

std::string unknownOp(const registry& r, const std::string& name) {
  if (name.empty()) return "callOperation/describeOperation need a \"name\". Use searchOperations to find one.";
  const std::string q = common::toLower(name);
  // A name is suggested when it contains the query or the query contains it. The
  // second test is one pass of the automaton over the query, whatever its length;
  // the first needs a name at least as long as the query.
  const nameMatcher& inQuery =
      r.containedNames.get(r.entries.size(), [&r](std::size_t i) { return std::string_view(r.entries[i].lowerName); });
  const std::vector<bool> contained = inQuery.occurring(q);
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i < r.entries.size() && candidates.size() < 5; ++i) {
    const std::string& l = r.entries[i].lowerName;
    if (contained[i] || (l.size() >= q.size() && l.find(q) != std::string::npos)) {
      candidates.push_back(r.entries[i].op->Name);
    }
  }
  std::string out = "Unknown operation " + common::quote(name) + ". Use searchOperations to find it.";
  if (!candidates.empty()) out += " Did you mean: " + common::join(candidates, ", ") + "?";
  return out;
}

std::string Facade::readOnlyNote(const std::vector<std::string>& names) const {
  if (!readOnly) return {};
  std::vector<std::string> hidden;
  {
    common::MutexLock lock(&mu);
    for (const std::string& n : names) {
      if (std::binary_search(readOnlyHidden.begin(), readOnlyHidden.end(), n)) hidden.push_back(common::quote(n));
    }
  }
  if (hidden.empty()) return {};
  return "\nRead-only mode (KORVAXIS_READ_ONLY) hides " + common::join(hidden, ", ") +
         ": this server offers only the operations that read (GET and HEAD).";
}

std::string Facade::unknownName(const registry& r, const std::string& name) const {
  return unknownOp(r, name) + readOnlyNote({name});
}

mcp::ToolResult Facade::handleDescribe(const common::Context&, const mcp::CallToolRequest& req) const {
  const common::Json& args = argsOf(req);
  const std::string name(common::trimSpace(textArg(args, "name")));
  std::shared_ptr<const registry> r = reg.load();
  const specloader::ToolSpec* op = r->op(name);
  if (op == nullptr) return mcp::ToolResult::error(unknownName(*r, name));
  const std::shared_ptr<const decodedSchema> schema = schemaOf(*r, *op);
  const filledArguments filled = credentialArguments(disp, *op);
  if (textArg(args, "detail") == "full") return mcp::ToolResult::ok(full(*op, *schema, &filled));
  return mcp::ToolResult::ok(signature(*op, *schema, &filled));
}

}  // namespace facade
