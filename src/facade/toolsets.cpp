// Native toolsets: promoting operations to MCP tools of their own, removing them, and
// keeping them in step with each new registry.
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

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
  // An operation is named by its operation name or by its native tool name.
  for (auto& o : listArg(args, "operations")) {
    const registry::entry* e = r.find(o);
    if (e == nullptr) {
      s.unresolved.push_back(std::move(o));
    } else if (seen.insert(e->op->Name).second) {
      s.selected.push_back(e->op->Name);
    }
  }
  return s;
}

// How a load answer names an operation: with its tool name when that differs.
std::string shown(const std::string& operation, const std::string& tool) {
  return tool == operation ? operation : operation + " \u2192 " + tool;
}

// What a host may assume of a native tool, by its operation's method: reads are
// read-only, POST creates, PUT, PATCH and DELETE may overwrite or remove, and PUT and
// DELETE repeated do no more. Every operation reaches the upstream API. Methods not
// listed get only that last hint.
struct MethodHints {
  std::string_view method;
  mcp::ToolAnnotations hints;
};
constexpr auto no = std::nullopt;
// Hints in the order read-only, destructive, idempotent, open-world.
inline constexpr MethodHints kMethodHints[] = {
    {"GET", {true, no, no, true}},          {"HEAD", {true, no, no, true}},
    {"POST", {false, false, false, true}},  {"PUT", {false, true, true, true}},
    {"PATCH", {false, true, false, true}},  {"DELETE", {false, true, true, true}},
};

}  // namespace

mcp::ToolAnnotations methodHints(std::string_view method) {
  for (const auto& m : kMethodHints) {
    if (m.method == method) return m.hints;
  }
  return {no, no, no, true};
}

namespace {

// "all" is the boolean true or a text equal to "true" under case folding.
bool allFlag(const common::Json& args) {
  auto it = args.find("all");
  if (it == args.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && common::equalFold(it->get_ref<const std::string&>(), "true");
}

}  // namespace

mcp::ToolEntry Facade::nativeTool(const specloader::ToolSpec& spec, std::shared_ptr<const decodedSchema> schema,
                                  const std::string& toolName) const {
  auto op = std::make_shared<const specloader::ToolSpec>(spec);
  // A native tool's handler may outlive a registry but not the facade: shared-owned
  // facades are kept alive by it, as the meta-tools' handlers keep theirs.
  std::shared_ptr<const Facade> keep = weak_from_this().lock();
  const bool renamed = toolName != spec.Name;
  mcp::ToolHandler handler = [keep, self = this, op, schema, renamed](
                                 const common::Context& ctx,
                                 const mcp::CallToolRequest& req) -> common::Result<mcp::ToolResult> {
    try {
      mcp::ToolResult res = self->runOperation(ctx, *op, coerce(argsOf(req), *schema), req.audio);
      // The host knows the tool by another name: the failure names the operation,
      // which describeOperation and callOperation take.
      if (res.isError && renamed) res.text += describeHint(op->Name);
      return res;
    } catch (const std::exception& e) {
      return mcp::ToolResult::error(std::string("internal error: ") + e.what());
    }
  };
  mcp::Tool tool{toolName, spec.Description, std::string(), nullptr};
  if (renamed) {
    // Starts with the operation name, which describeOperation and callOperation take.
    tool.description = spec.Description.empty() ? spec.Name : spec.Name + " \u2014 " + spec.Description;
  }
  tool.title = std::string(spec.Summary());
  tool.annotations = methodHints(spec.Method);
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
  if (r->entries.empty()) {
    return mcp::ToolResult::error("No operations available yet \u2014 korvaxis-server is not reachable.");
  }
  selection sel = resolveSelection(*r, argsOf(req));
  if (sel.selected.empty()) {
    std::string text = "Nothing to load. Give \"categories\" and/or \"operations\" (see searchOperations).";
    if (!sel.unresolved.empty()) text += " Unknown: " + common::join(sel.unresolved, ", ") + ".";
    text += readOnlyNote(sel.unresolved);
    return mcp::ToolResult::error(std::move(text));
  }

  std::vector<std::string> added, already;
  std::size_t total;
  {
    common::MutexLock lock(&mu);
    if (sink == nullptr) return mcp::ToolResult::error(kNoSink);
    std::vector<mcp::ToolEntry> entries;
    for (const auto& n : sel.selected) {
      const registry::entry& e = *r->named(n);
      if (loaded.count(n) != 0) {
        already.push_back(n);
        continue;
      }
      entries.push_back(nativeTool(*e.op, schemaOf(*r, *e.op), e.toolName));
      loaded.emplace(n, e.toolName);
      added.push_back(n);
    }
    if (!entries.empty()) sink->AddTools(std::move(entries));
    total = loaded.size();
  }

  // Each name as the answer shows it, sorted by operation name.
  auto label = [&r](std::vector<std::string>& names) {
    common::sortBytewise(names);
    for (auto& n : names) n = shown(n, r->named(n)->toolName);
  };
  std::string text;
  if (!added.empty()) {
    label(added);
    text = "Loaded " + std::to_string(added.size()) + " operation(s) as native tools: " + common::join(added, ", ") +
           ".\nThey now appear in your tool list with full typed schemas; call them directly.";
  } else {
    text = "No new tools loaded.";
  }
  if (!already.empty()) {
    label(already);
    text += "\nAlready loaded: " + common::join(already, ", ") + ".";
  }
  if (!sel.unresolved.empty()) text += "\nUnknown (skipped): " + common::join(sel.unresolved, ", ") + ".";
  text += readOnlyNote(sel.unresolved);
  text += "\n" + std::to_string(total) + " operation(s) loaded in total. Call unloadToolset to remove them.";
  return mcp::ToolResult::ok(std::move(text));
}

mcp::ToolResult Facade::handleUnload(const common::Context&, const mcp::CallToolRequest& req) {
  std::shared_ptr<const registry> r = reg.load();
  const common::Json& args = argsOf(req);
  std::vector<std::string> removed, removedTools;
  std::size_t left;
  {
    common::MutexLock lock(&mu);
    if (sink == nullptr) return mcp::ToolResult::error(kNoSink);
    std::set<std::string> targets;
    if (allFlag(args)) {
      for (const auto& [n, tool] : loaded) targets.insert(n);
    } else {
      std::unordered_set<std::string> expanded;
      for (auto& c : listArg(args, "categories")) {
        auto it = r->byTag.find(c);
        if (it != r->byTag.end() && expanded.insert(std::move(c)).second) {
          targets.insert(it->second.begin(), it->second.end());
        }
      }
      // An operation name, or a loaded tool's name (also one that a newer document
      // no longer gives it).
      for (auto& o : listArg(args, "operations")) {
        if (loaded.count(o) == 0) {
          for (const auto& [n, tool] : loaded) {
            if (tool == o) {
              o = n;
              break;
            }
          }
        }
        targets.insert(std::move(o));
      }
    }
    for (const auto& n : targets) {
      auto it = loaded.find(n);
      if (it == loaded.end()) continue;
      removed.push_back(n);
      removedTools.push_back(it->second);
      loaded.erase(it);
    }
    if (!removedTools.empty()) sink->DeleteTools(removedTools);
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
  std::vector<std::string> gone;        // operations the registry no longer has
  std::vector<std::string> staleTools;  // tool names no longer registered
  std::set<std::string> addedTools;
  for (auto& [n, tool] : loaded) {
    const registry::entry* found = r.named(n);
    if (found == nullptr) {
      gone.push_back(n);
      staleTools.push_back(tool);
      continue;
    }
    const registry::entry& e = *found;
    entries.push_back(nativeTool(*e.op, schemaOf(r, *e.op), e.toolName));
    addedTools.insert(e.toolName);
    // A collision that the new document settles otherwise renames the tool.
    if (e.toolName != tool) staleTools.push_back(std::exchange(tool, e.toolName));
  }
  for (const auto& n : gone) loaded.erase(n);
  // A name that one operation gives up and another takes stays registered.
  std::erase_if(staleTools, [&](const std::string& t) { return addedTools.count(t) != 0; });
  if (!entries.empty()) sink->AddTools(std::move(entries));
  if (!staleTools.empty()) sink->DeleteTools(staleTools);
}

}  // namespace facade
