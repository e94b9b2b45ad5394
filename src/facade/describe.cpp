// describeOperation, and the answer for operation names that do not resolve.
#include <algorithm>
#include <optional>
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
  // lowerNames is derived in buildRegistry; hand-made registries get theirs here.
  std::vector<std::string> ownLower;
  std::optional<nameMatcher> ownMatcher;
  const std::vector<std::string>* lower = &r.lowerNames;
  const nameMatcher* inQuery = nullptr;
  if (r.lowerNames.size() == r.names.size()) {
    inQuery = &r.containedNames.get(r.lowerNames);
  } else {
    for (const auto& n : r.names) ownLower.push_back(common::toLower(n));
    lower = &ownLower;
    inQuery = &ownMatcher.emplace(ownLower);
  }
  // A name is suggested when it contains the query or the query contains it. The
  // second test is one pass of the automaton over the query, whatever its length;
  // the first needs a name at least as long as the query.
  const std::vector<bool> contained = inQuery->occurring(q);
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i < r.names.size() && candidates.size() < 5; ++i) {
    const std::string& l = (*lower)[i];
    if (contained[i] || (l.size() >= q.size() && l.find(q) != std::string::npos)) candidates.push_back(r.names[i]);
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
  auto it = r->byName.find(name);
  if (it == r->byName.end()) return mcp::ToolResult::error(unknownName(*r, name));
  const std::shared_ptr<const decodedSchema> schema = schemaOf(*r, it->second);
  const filledArguments filled = credentialArguments(disp, it->second);
  if (textArg(args, "detail") == "full") return mcp::ToolResult::ok(full(it->second, *schema, &filled));
  return mcp::ToolResult::ok(signature(it->second, *schema, &filled));
}

}  // namespace facade
