// Shared fixtures for the facade tests: a recording tool sink, operation builders and
// a way to call the meta-tools through the entries that Tools() returns.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "dispatcher/dispatcher.h"
#include "facade/facade.h"
#include "mcp/types.h"
#include "specloader/specloader.h"
#include "support/request_shapes.h"

namespace facadetest {

using common::Json;
using specloader::ToolSpec;

// Records every AddTools/DeleteTools call and keeps the registered entries.
class FakeSink : public facade::ToolSink {
 public:
  // One entry of the log: add is true for AddTools and false for DeleteTools, with the names in
  // the order given.
  struct Call {
    bool add;
    std::vector<std::string> names;
  };

  void AddTools(std::vector<mcp::ToolEntry> tools) override {
    std::lock_guard<std::mutex> lock(mu_);
    Call c{true, {}};
    for (auto& t : tools) {
      c.names.push_back(t.tool.name);
      // An entry with a known name replaces the old one. std::move only casts, so the key is
      // looked up before the assignment empties t.
      tools_[t.tool.name] = std::move(t);
    }
    calls_.push_back(std::move(c));
  }

  void DeleteTools(const std::vector<std::string>& names) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& n : names) {
      // Counts deletions of names that were not registered. Tests expect zero to show that the
      // facade's loaded set agrees with the sink; the call is logged in full either way.
      if (tools_.erase(n) == 0) ++unknownDeletes_;
    }
    calls_.push_back(Call{false, names});
  }

  void SetInstructions(std::string text) override {
    std::lock_guard<std::mutex> lock(mu_);
    instructions_ = std::move(text);
  }
  std::string instructions() {
    std::lock_guard<std::mutex> lock(mu_);
    return instructions_;
  }

  std::set<std::string> registered() {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::string> out;
    for (const auto& [n, e] : tools_) out.insert(n);
    return out;
  }
  bool has(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return tools_.count(name) != 0;
  }
  mcp::ToolEntry entry(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    // at() throws when the name is not registered, so load the tool first. The copy stays usable
    // after the sink drops or replaces its entry.
    return tools_.at(name);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    // Clears only the log; the registered tools and the count of unknown deletions remain.
    calls_.clear();
  }
  int unknownDeletes() {
    std::lock_guard<std::mutex> lock(mu_);
    return unknownDeletes_;
  }

 private:
  // Guards all the fields below, since handlers and Update may reach the sink from several
  // threads. The accessors return copies, so nothing points into the fields once the lock is
  // released.
  std::mutex mu_;
  std::map<std::string, mcp::ToolEntry> tools_;
  std::vector<Call> calls_;
  int unknownDeletes_ = 0;
  std::string instructions_;
};

// A spec made by hand; its request shape has no parameters (set Shape for some).
inline ToolSpec op(std::string name, std::vector<std::string> tags = {}, std::string desc = "",
                   std::string method = "GET", std::string path = "", std::string schema = R"({"type":"object"})") {
  ToolSpec s;
  s.Name = std::move(name);
  s.Method = std::move(method);
  // Reads s.Name because name has already been moved from; op("Alpha") gets the path /Alpha.
  s.Path = path.empty() ? "/" + s.Name : std::move(path);
  s.Tags = std::move(tags);
  s.Description = std::move(desc);
  s.InputSchema = specloader::OperationSchema::FromText(std::move(schema));
  // Has to follow Method and Path, from which it is made. A test that changes either later must
  // set Shape again.
  s.Shape = testsupport::shapeFor(s.Method, s.Path);
  return s;
}

// Calls a tool entry with the given "arguments" member; the handler must return a value.
inline mcp::ToolResult invoke(const mcp::ToolEntry& e, const Json& arguments) {
  common::Context ctx;
  mcp::CallToolRequest req{e.tool.name, arguments};
  common::argumentNumbers(req.arguments);
  auto r = e.handler(ctx, req);
  EXPECT_TRUE(r.ok()) << e.tool.name << " returned an error value";
  // The expectation above has already failed the test; this lets the caller go on with a result
  // that shows the cause.
  if (!r.ok()) return mcp::ToolResult::error("<error value: " + r.error().message() + ">");
  return r.value();
}

// A facade with its five meta-tools at hand.
struct Harness {
  // With bind false the sink stays unattached until the test calls Bind itself. The tools are
  // fetched once and serve across later updates.
  explicit Harness(const dispatcher::Dispatcher* d = nullptr, bool bind = true)
      : disp(d), fac(facade::Facade::New(d)), tools(fac->Tools()) {
    if (bind) fac->Bind(&sink);
  }

  mcp::ToolResult call(const std::string& tool, const Json& arguments = Json::object()) {
    for (const auto& e : tools) {
      if (e.tool.name == tool) return invoke(e, arguments);
    }
    // A wrong tool name fails the test without ending it, and the caller gets an empty result.
    ADD_FAILURE() << "no meta-tool " << tool;
    return {};
  }
  mcp::ToolResult search(const Json& a = Json::object()) { return call("searchOperations", a); }
  mcp::ToolResult describe(const Json& a) { return call("describeOperation", a); }
  mcp::ToolResult callOp(const Json& a) { return call("callOperation", a); }
  mcp::ToolResult load(const Json& a) { return call("loadToolset", a); }
  mcp::ToolResult unload(const Json& a = Json::object()) { return call("unloadToolset", a); }

  const dispatcher::Dispatcher* disp;
  // Declared before fac so that it is destroyed after it: the facade holds a pointer to this sink.
  // tools comes after fac because it is filled from it.
  FakeSink sink;
  std::shared_ptr<facade::Facade> fac;
  std::vector<mcp::ToolEntry> tools;
};

inline constexpr const char* kNoOps =
    "No operations available yet \u2014 korvaxis-server is not reachable. It will appear once the server is up.";
inline constexpr const char* kNoMatch =
    "No operations matched. Call searchOperations with no arguments to see the categories.";
inline constexpr const char* kFooter =
    "\nUse describeOperation(name) for arguments, callOperation(name, arguments) to run.";
// Expected from both tools alike when the name is absent, blank or not a string.
inline constexpr const char* kNeedName =
    "callOperation/describeOperation need a \"name\". Use searchOperations to find one.";

}  // namespace facadetest
