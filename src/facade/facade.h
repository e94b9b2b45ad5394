// The tool surface the client sees: five meta-tools over an operation registry, and
// native tools for loaded operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "dispatcher/dispatcher.h"
#include "facade/schema.h"
#include "facade/suggest.h"
#include "mcp/types.h"
#include "specloader/specloader.h"

namespace facade {

// Where native tools are registered: the MCP server's tool registry.
class ToolSink {
 public:
  virtual ~ToolSink() = default;
  // Registers each entry under its name, replacing one of the same name.
  virtual void AddTools(std::vector<mcp::ToolEntry> tools) = 0;
  // Removes the named tools; unknown names are ignored.
  virtual void DeleteTools(const std::vector<std::string>& names) = 0;
};

// The immutable operation index, built whole and shared by readers on any thread.
struct registry {
  registry() = default;
  // Members view into byName's keys and records.
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;

  std::unordered_map<std::string, specloader::ToolSpec> byName;
  std::vector<std::string> names;                         // byte-wise ascending, one per input record
  std::vector<std::string> tags;                          // byte-wise ascending, each once
  std::map<std::string, std::vector<std::string>> byTag;  // each list byte-wise ascending

  // Derived at build time so searches do no per-call lower-casing; parallel to names.
  std::vector<std::string> haystacks;            // lower-cased name + " " + Description
  std::vector<std::string> lowerNames;           // lower-cased name
  std::vector<const specloader::ToolSpec*> records;  // byName[name]
  lazyMatcher containedNames;                    // over lowerNames, for unknownOp

  // Each operation's input schema, decoded once, when a call or a rendering first
  // reads it; keyed like byName.
  class schemaSlot {
   public:
    explicit schemaSlot(std::shared_ptr<const specloader::OperationSchema> s) : source_(std::move(s)) {}
    const std::shared_ptr<const specloader::OperationSchema>& source() const { return source_; }
    std::shared_ptr<const decodedSchema> get() const;

   private:
    std::shared_ptr<const specloader::OperationSchema> source_;
    mutable std::once_flag once_;
    mutable std::shared_ptr<const decodedSchema> decoded_;
  };
  std::unordered_map<std::string_view, std::unique_ptr<schemaSlot>> schemas;  // keys view byName's
};

// The decoded input schema of op, an operation of r: the one decoded at build time,
// or, for a record the registry does not hold, one decoded now.
std::shared_ptr<const decodedSchema> schemaOf(const registry& r, const specloader::ToolSpec& op);

// Takes the records over: the registry holds the only copy of each.
std::shared_ptr<const registry> buildRegistry(std::vector<specloader::ToolSpec> specs);

// Thread-safe: Update, Bind and the meta-tools' handlers may run on many threads at
// once; each handler reads one registry snapshot. Lock order: the facade's lock is
// taken before the tool sink's (the server's registry lock), never the other way.
class Facade : public std::enable_shared_from_this<Facade> {
 public:
  // disp must outlive the facade.
  static std::shared_ptr<Facade> New(const dispatcher::Dispatcher* disp);

  void Bind(ToolSink* sink) EXCLUDES(mu);
  void Update(std::vector<specloader::ToolSpec> specs) EXCLUDES(mu);
  // The five meta-tools, in order: searchOperations, describeOperation,
  // callOperation, loadToolset, unloadToolset.
  std::vector<mcp::ToolEntry> Tools();

  // The current registry snapshot.
  std::shared_ptr<const registry> snapshot() const { return reg.load(); }

  explicit Facade(const dispatcher::Dispatcher* d);

 private:
  mcp::ToolResult handleSearch(const common::Context& ctx, const mcp::CallToolRequest& req) const;
  mcp::ToolResult handleDescribe(const common::Context& ctx, const mcp::CallToolRequest& req) const;
  mcp::ToolResult handleCall(const common::Context& ctx, const mcp::CallToolRequest& req);
  mcp::ToolResult handleLoad(const common::Context& ctx, const mcp::CallToolRequest& req) EXCLUDES(mu);
  mcp::ToolResult handleUnload(const common::Context& ctx, const mcp::CallToolRequest& req) EXCLUDES(mu);

  mcp::ToolResult fail(const std::string& name, const std::string& failure, const specloader::ToolSpec& op,
                       const decodedSchema& schema) EXCLUDES(mu);
  void succeed(const std::string& name) EXCLUDES(mu);
  mcp::ToolEntry nativeTool(const specloader::ToolSpec& spec, std::shared_ptr<const decodedSchema> schema) const;
  void refreshLoaded(const registry& r) EXCLUDES(mu);

  // The current registry: whole-reference load and store. libstdc++ 12's
  // std::atomic<std::shared_ptr> reads its pointer under a lock bit that it releases
  // with relaxed order, which races with the next store (ThreadSanitizer reports it),
  // so the reference is guarded by a lock held only to copy or swap the pointer.
  class registryRef {
   public:
    explicit registryRef(std::shared_ptr<const registry> r) : p_(std::move(r)) {}
    std::shared_ptr<const registry> load() const {
      common::MutexLock lock(&mu_);
      return p_;
    }
    void store(std::shared_ptr<const registry> r) {
      {
        common::MutexLock lock(&mu_);
        p_.swap(r);
      }
      // r now holds the previous registry, released here outside the lock.
    }

   private:
    mutable common::Mutex mu_;
    std::shared_ptr<const registry> p_ GUARDED_BY(mu_);
  };

  const dispatcher::Dispatcher* disp;
  registryRef reg;  // synchronizes itself

  // Held while the sink is told of loaded tools, so the server's list follows loaded.
  common::Mutex mu;
  std::unordered_map<std::string, std::int64_t> fails GUARDED_BY(mu);  // consecutive failures per operation
  ToolSink* sink GUARDED_BY(mu) = nullptr;
  std::set<std::string> loaded GUARDED_BY(mu);
};

// Texts shared by describeOperation and callOperation.
std::string unknownOp(const registry& r, const std::string& name);

}  // namespace facade
