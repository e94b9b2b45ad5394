// searchOperations: the category overview, and operations by category and/or keyword.
#include <string.h>

#include <algorithm>
#include <string>

#include "common/text.h"
#include "facade/args.h"
#include "facade/facade.h"
#include "facade/render.h"

namespace facade {

namespace {

constexpr std::size_t kMaxListed = 80;

// Whether an operation with these tags is in the category: untagged operations
// belong to "other", and categories compare under case folding.
bool hasTag(std::string_view category, const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (common::equalFold(t, category)) return true;
  }
  return tags.empty() && common::equalFold(category, "other");
}

std::string overview(const registry& r) {
  std::string out = std::to_string(r.names.size()) + " operations in " + std::to_string(r.tags.size()) +
                    " categories. Call searchOperations with a category or query to drill in.\n\nCategories:\n";
  for (const auto& t : r.tags) {
    auto it = r.byTag.find(t);
    std::size_t n = it == r.byTag.end() ? 0 : it->second.size();
    out += "  " + t + " (" + std::to_string(n) + ")\n";
  }
  return out;
}

}  // namespace

mcp::ToolResult Facade::handleSearch(const common::Context&, const mcp::CallToolRequest& req) const {
  std::shared_ptr<const registry> r = reg.load();
  if (r->names.empty()) {
    return mcp::ToolResult::ok(
        "No operations available yet \u2014 korvaxis-server is not reachable. It will appear once the server is up.");
  }
  const common::Json& args = argsOf(req);
  const std::string query = common::toLower(common::trimSpace(textArg(args, "query")));
  const std::string_view category = common::trimSpace(textArg(args, "category"));
  if (query.empty() && category.empty()) return mcp::ToolResult::ok(overview(*r));

  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < r->names.size(); ++i) {
    if (!query.empty()) {
      const std::string& h = r->haystacks[i];
      if (::memmem(h.data(), h.size(), query.data(), query.size()) == nullptr) continue;
    }
    if (!category.empty() && !hasTag(category, r->records[i]->Tags)) continue;
    matches.push_back(i);
  }
  if (matches.empty()) {
    return mcp::ToolResult::ok("No operations matched. Call searchOperations with no arguments to see the categories.");
  }

  std::string out = std::to_string(matches.size()) + " operation(s):\n";
  const std::size_t shown = std::min(matches.size(), kMaxListed);
  for (std::size_t k = 0; k < shown; ++k) {
    const std::string& name = r->names[matches[k]];
    const auto& op = r->byName.at(name);
    out += "  ";
    out += name;
    out += " \u2014 ";
    out += op.Method;
    out += ' ';
    out += op.Path;
    std::string line = firstLine(op.Description);
    if (!line.empty()) {
      out += " \u2014 ";
      out += line;
    }
    out += '\n';
  }
  if (matches.size() > kMaxListed) {
    out += "  \u2026 and " + std::to_string(matches.size() - kMaxListed) + " more; narrow with a query or category.\n";
  }
  out += "\nUse describeOperation(name) for arguments, callOperation(name, arguments) to run.";
  return mcp::ToolResult::ok(std::move(out));
}

}  // namespace facade
