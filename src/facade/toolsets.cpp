// Native toolsets: promoting operations to MCP tools of their own, removing them, and
// keeping them in step with each new registry.
#include <set>
#include <string>
#include <unordered_set>

#include "common/text.h"
#include "facade/args.h"
#include "facade/facade.h"
#include "facade/schema.h"

namespace facade {

namespace {

constexpr const char* kNoSink = "dynamic tool loading is not available on this server.";

struct selection {
  std::vector<std::string> selected;    // each name once, in selection order
  std::vector<std::string> unresolved;  // categories as "category:<name>"
};

// Categories first, then operations; names must match exactly.
selection resolveSelection(const registry& r, const common::Json& args) {
  selection s;
  std::unordered_set<std::string> seen;
  // A category named again adds nothing new: each one is expanded once.
  std::unordered_set<std::string> expanded;
  for (auto& c : listArg(args, "categories")) {
    auto it = r.byTag.find(c);
    if (it == r.byTag.end()) {
      s.unresolved.push_back("category:" + c);
      continue;
    }
    if (!expanded.insert(std::move(c)).second) continue;
    for (const auto& n : it->second) {
      if (seen.insert(n).second) s.selected.push_back(n);
    }
  }
  for (auto& o : listArg(args, "operations")) {
    if (r.byName.count(o) == 0) {
      s.unresolved.push_back(std::move(o));
    } else if (seen.insert(o).second) {
      s.selected.push_back(std::move(o));
    }
  }
  return s;
}

// "all" is the boolean true or a text equal to "true" under case folding.
bool allFlag(const common::Json& args) {
  auto it = args.find("all");
  if (it == args.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && common::equalFold(it->get_ref<const std::string&>(), "true");
}

}  // namespace

mcp::ToolEntry Facade::nativeTool(const specloader::ToolSpec& spec, std::shared_ptr<const decodedSchema> schema) const {
  auto op = std::make_shared<const specloader::ToolSpec>(spec);
  const dispatcher::Dispatcher* d = disp;
  mcp::ToolHandler handler = [op, schema, d](const common::Context& ctx,
                                             const mcp::CallToolRequest& req) -> common::Result<mcp::ToolResult> {
    try {
      common::Json args = coerce(argsOf(req), *schema);
      if (d == nullptr) return mcp::ToolResult::error("no dispatcher is configured");
      return d->Dispatch(ctx, op->Method, op->Path, args, op->PathParams, op->QueryParams, op->Security.get(),
                         op->Base.get());
    } catch (const std::exception& e) {
      return mcp::ToolResult::error(std::string("internal error: ") + e.what());
    }
  };
  mcp::Tool tool{spec.Name, spec.Description, std::string(), nullptr};
  const std::shared_ptr<const specloader::OperationSchema>& text = spec.InputSchema;
  if (text != nullptr && text->Built()) {
    // Produced whenever tools/list is written; nothing per tool is kept meanwhile.
    tool.writeInputSchema = [text](std::string& out) { text->AppendText(out); };
  } else {
    tool.inputSchema = specloader::InputSchemaText(spec);
  }
  return mcp::ToolEntry{std::move(tool), std::move(handler)};
}

mcp::ToolResult Facade::handleLoad(const common::Context&, const mcp::CallToolRequest& req) {
  std::shared_ptr<const registry> r = reg.load();
  if (r->names.empty()) {
    return mcp::ToolResult::error("No operations available yet \u2014 korvaxis-server is not reachable.");
  }
  selection sel = resolveSelection(*r, argsOf(req));
  if (sel.selected.empty()) {
    std::string text = "Nothing to load. Give \"categories\" and/or \"operations\" (see searchOperations).";
    if (!sel.unresolved.empty()) text += " Unknown: " + common::join(sel.unresolved, ", ") + ".";
    return mcp::ToolResult::error(std::move(text));
  }

  std::vector<std::string> added, already;
  std::size_t total;
  {
    common::MutexLock lock(&mu);
    if (sink == nullptr) return mcp::ToolResult::error(kNoSink);
    std::vector<mcp::ToolEntry> entries;
    for (const auto& n : sel.selected) {
      if (loaded.count(n) != 0) {
        already.push_back(n);
        continue;
      }
      const specloader::ToolSpec& op = r->byName.at(n);
      entries.push_back(nativeTool(op, schemaOf(*r, op)));
      loaded.insert(n);
      added.push_back(n);
    }
    if (!entries.empty()) sink->AddTools(std::move(entries));
    total = loaded.size();
  }

  std::string text;
  if (!added.empty()) {
    common::sortBytewise(added);
    text = "Loaded " + std::to_string(added.size()) + " operation(s) as native tools: " + common::join(added, ", ") +
           ".\nThey now appear in your tool list with full typed schemas; call them directly.";
  } else {
    text = "No new tools loaded.";
  }
  if (!already.empty()) {
    common::sortBytewise(already);
    text += "\nAlready loaded: " + common::join(already, ", ") + ".";
  }
  if (!sel.unresolved.empty()) text += "\nUnknown (skipped): " + common::join(sel.unresolved, ", ") + ".";
  text += "\n" + std::to_string(total) + " operation(s) loaded in total. Call unloadToolset to remove them.";
  return mcp::ToolResult::ok(std::move(text));
}

mcp::ToolResult Facade::handleUnload(const common::Context&, const mcp::CallToolRequest& req) {
  std::shared_ptr<const registry> r = reg.load();
  const common::Json& args = argsOf(req);
  std::vector<std::string> removed;
  std::size_t left;
  {
    common::MutexLock lock(&mu);
    if (sink == nullptr) return mcp::ToolResult::error(kNoSink);
    std::set<std::string> targets;
    if (allFlag(args)) {
      targets = loaded;
    } else {
      std::unordered_set<std::string> expanded;
      for (auto& c : listArg(args, "categories")) {
        auto it = r->byTag.find(c);
        if (it != r->byTag.end() && expanded.insert(std::move(c)).second) {
          targets.insert(it->second.begin(), it->second.end());
        }
      }
      for (auto& o : listArg(args, "operations")) targets.insert(std::move(o));
    }
    for (const auto& n : targets) {
      if (loaded.erase(n) != 0) removed.push_back(n);
    }
    if (!removed.empty()) sink->DeleteTools(removed);
    left = loaded.size();
  }
  if (removed.empty()) return mcp::ToolResult::ok("Nothing to unload (none of the selected operations were loaded).");
  common::sortBytewise(removed);
  return mcp::ToolResult::ok("Unloaded " + std::to_string(removed.size()) + " operation(s): " +
                             common::join(removed, ", ") + ". " + std::to_string(left) + " still loaded.");
}

void Facade::refreshLoaded(const registry& r) {
  common::MutexLock lock(&mu);
  if (sink == nullptr || loaded.empty()) return;
  std::vector<mcp::ToolEntry> entries;
  std::vector<std::string> stale;
  for (const auto& n : loaded) {
    auto it = r.byName.find(n);
    if (it == r.byName.end()) {
      stale.push_back(n);
    } else {
      entries.push_back(nativeTool(it->second, schemaOf(r, it->second)));
    }
  }
  for (const auto& n : stale) loaded.erase(n);
  if (!entries.empty()) sink->AddTools(std::move(entries));
  if (!stale.empty()) sink->DeleteTools(stale);
}

}  // namespace facade
