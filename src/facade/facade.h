// The tool surface the client sees: five meta-tools over an operation registry, and
// native tools for loaded operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
#include "facade/search_index.h"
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
  // The text the server gives a client that initializes from now on.
  virtual void SetInstructions(std::string) {}
};

// The immutable operation index, built whole and shared by readers on any thread.
struct registry {
  registry() = default;
  // Entries and maps point into ops.
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;

  // The records, one per operation name (of records with the same name, the last).
  std::vector<specloader::ToolSpec> ops;

  // One per input record, byte-wise by operation name: a name given twice is listed
  // twice, both entries holding the record that stands. What a reader needs of an
  // operation besides its record is derived here, once, at build time.
  struct entry {
    const specloader::ToolSpec* op;
    std::string toolName;   // host-safe (tool_names.h), settled for the whole registry
    std::string lowerName;  // lower-cased name, for unknownOp
  };
  std::vector<entry> entries;
  // Into entries (the first entry of a name); keys view the records' names and the
  // entries' tool names.
  std::unordered_map<std::string_view, std::uint32_t> byName;
  std::unordered_map<std::string_view, std::uint32_t> byToolName;

  std::vector<std::string> tags;                          // byte-wise ascending, each once
  std::map<std::string, std::vector<std::string>> byTag;  // each list byte-wise ascending
  lazyMatcher containedNames;  // over the entries' lowerName, for unknownOp
  SearchIndex search;          // over the entries, in their order: searchOperations
  std::string title;  // the document's info.title, trimmed to one line; may be empty

  // The entry under an operation name; null when none has it.
  const entry* named(std::string_view name) const;
  // The record of an operation name; null when none has it.
  const specloader::ToolSpec* op(std::string_view name) const;
  // The operation under an operation name, or else under a native tool name; null
  // when neither names one.
  const entry* find(std::string_view name) const;

  // Each input schema, decoded once, when a call or a rendering first reads it; keyed
  // by the schema, so operations that share one share its decoding.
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
  std::unordered_map<const specloader::OperationSchema*, std::unique_ptr<schemaSlot>> schemas;
};

// The decoded input schema of op, an operation of r: the one decoded at build time,
// or, for a record the registry does not hold, one decoded now.
std::shared_ptr<const decodedSchema> schemaOf(const registry& r, const specloader::ToolSpec& op);

// Takes the records over: the registry holds the only copy of each. title is the
// document's own name for the API, as the instructions show it.
std::shared_ptr<const registry> buildRegistry(std::vector<specloader::ToolSpec> specs, std::string_view title = {});

// Thread-safe: Update, Bind and the meta-tools' handlers may run on many threads at
// once; each handler reads one registry snapshot. Lock order: the facade's lock is
// taken before the tool sink's (the server's registry lock), never the other way.
class Facade : public std::enable_shared_from_this<Facade> {
 public:
  // disp must outlive the facade. maxResultBytes caps the text of an operation's
  // result (capResultText); 0 leaves it whole.
  // readOnly: the registries hold only operations that read (KORVAXIS_READ_ONLY), which
  // the instructions and callOperation's hints say.
  static std::shared_ptr<Facade> New(const dispatcher::Dispatcher* disp, std::size_t maxResultBytes = 0,
                                     bool readOnly = false);

  // Also gives the sink the instructions for a registry without a title.
  void Bind(ToolSink* sink) EXCLUDES(mu);
  // Where Update builds the registry. kBeside: on a thread of its own while Update
  // returns, unless loaded tools need it at once; the first reader waits for it.
  enum class Build { kNow, kBeside };
  // Called once the registry is built, on the thread that built it: failure is empty,
  // or says why a build beside failed, in which case the previous registry stays.
  using BuiltFn = std::function<void(const std::string& failure)>;
  // title: the document's info.title (empty when it has none). A build now that fails
  // throws and leaves the previous registry.
  void Update(std::vector<specloader::ToolSpec> specs, std::string_view title = {}, Build build = Build::kNow,
              BuiltFn built = nullptr) EXCLUDES(mu);
  // The same for specs that make gives when the registry is built (on that thread); a
  // make that fails is a failed build.
  using MakeFn = std::function<common::Result<std::vector<specloader::ToolSpec>>()>;
  void Update(MakeFn make, std::string_view title, Build build, BuiltFn built = nullptr) EXCLUDES(mu);
  // The five meta-tools, in order: searchOperations, describeOperation,
  // callOperation, loadToolset, unloadToolset.
  std::vector<mcp::ToolEntry> Tools();

  // The operations of the current document that read-only mode left out, byte-wise
  // ascending: a call or description by one of these names says why it is unknown.
  void HideReadOnly(std::vector<std::string> names) EXCLUDES(mu);

  // The current registry snapshot.
  std::shared_ptr<const registry> snapshot() const { return reg.load(); }

  explicit Facade(const dispatcher::Dispatcher* d, std::size_t maxResultBytes = 0, bool readOnly = false);

 private:
  mcp::ToolResult handleSearch(const common::Context& ctx, const mcp::CallToolRequest& req) const;
  mcp::ToolResult handleDescribe(const common::Context& ctx, const mcp::CallToolRequest& req) const;
  mcp::ToolResult handleCall(const common::Context& ctx, const mcp::CallToolRequest& req);
  mcp::ToolResult handleLoad(const common::Context& ctx, const mcp::CallToolRequest& req) EXCLUDES(mu);
  mcp::ToolResult handleUnload(const common::Context& ctx, const mcp::CallToolRequest& req) EXCLUDES(mu);

  mcp::ToolResult fail(const std::string& name, const std::string& failure, const specloader::ToolSpec& op,
                       const decodedSchema& schema) EXCLUDES(mu);
  void succeed(const std::string& name) EXCLUDES(mu);
  // unknownOp, and a line when read-only mode hides the name.
  std::string unknownName(const registry& r, const std::string& name) const EXCLUDES(mu);
  // The line that says read-only mode hides these names, of those given; empty when
  // it hides none.
  std::string readOnlyNote(const std::vector<std::string>& names) const EXCLUDES(mu);
  // The request of op with coerced args, and its result capped: the one way both
  // callOperation and native tools run an operation. audio: the client takes audio
  // content items.
  mcp::ToolResult runOperation(const common::Context& ctx, const specloader::ToolSpec& op,
                               const common::Json& args, bool audio) const;
  mcp::ToolEntry nativeTool(const specloader::ToolSpec& spec, std::shared_ptr<const decodedSchema> schema,
                            const std::string& toolName) const;
  void refreshLoaded(const registry& r) EXCLUDES(mu);
  class pendingRegistry;
  // Publishes next, then builds it as build says.
  void install(std::shared_ptr<const pendingRegistry> next, std::string_view title, Build build, BuiltFn built)
      EXCLUDES(mu);

  // A registry, or the records and title it is built from: built once, by the first of
  // the thread Update started for it and a reader that needs it; other readers wait.
  class pendingRegistry {
   public:
    explicit pendingRegistry(std::shared_ptr<const registry> built);
    // previous stands in when the build fails: the records are used up by then.
    pendingRegistry(MakeFn make, std::string title, std::shared_ptr<const registry> previous);
    const std::shared_ptr<const registry>& get() const;
    // Builds when not yet built; empty, or why the build failed.
    const std::string& failure() const;

   private:
    mutable std::once_flag once_;
    mutable MakeFn make_;
    std::string title_;
    mutable std::shared_ptr<const registry> built_;
    mutable std::string failure_;
  };

  // The current registry: whole-reference load and store. libstdc++ 12's
  // std::atomic<std::shared_ptr> reads its pointer under a lock bit that it releases
  // with relaxed order, which races with the next store (ThreadSanitizer reports it),
  // so the reference is guarded by a lock held only to copy or swap the pointer.
  class registryRef {
   public:
    explicit registryRef(std::shared_ptr<const pendingRegistry> r) : p_(std::move(r)) {}
    // Waits for the registry's build when it is still under way.
    std::shared_ptr<const registry> load() const {
      std::shared_ptr<const pendingRegistry> p;
      {
        common::MutexLock lock(&mu_);
        p = p_;
      }
      return p->get();
    }
    void store(std::shared_ptr<const pendingRegistry> r) {
      {
        common::MutexLock lock(&mu_);
        p_.swap(r);
      }
      // r now holds the previous registry, released here outside the lock.
    }

   private:
    mutable common::Mutex mu_;
    std::shared_ptr<const pendingRegistry> p_ GUARDED_BY(mu_);
  };

  const dispatcher::Dispatcher* disp;
  const std::size_t maxResult;  // 0: no cap
  const bool readOnly;
  registryRef reg;  // synchronizes itself

  // Held while the sink is told of loaded tools, so the server's list follows loaded.
  mutable common::Mutex mu;
  std::unordered_map<std::string, std::int64_t> fails GUARDED_BY(mu);  // consecutive failures per operation
  ToolSink* sink GUARDED_BY(mu) = nullptr;
  std::map<std::string, std::string> loaded GUARDED_BY(mu);  // operation name -> its registered tool name
  std::vector<std::string> readOnlyHidden GUARDED_BY(mu);    // byte-wise ascending
};

// Texts shared by describeOperation and callOperation.
std::string unknownOp(const registry& r, const std::string& name);
// "\n\nHint: call describeOperation(<name>) …": the help of a first failure.
std::string describeHint(const std::string& name);

// The hints a host reads for a native tool of an operation with this method.
mcp::ToolAnnotations methodHints(std::string_view method);

// Cuts text to at most maxBytes bytes, at a UTF-8 character boundary, and appends a
// line saying how much was cut; text of at most maxBytes bytes, or maxBytes 0, is
// left alone.
void capResultText(std::string& text, std::size_t maxBytes);

// The initialize instructions for an API of this title (a registry's, one line; may
// be empty): the title when there is one, and the way from searchOperations to
// callOperation.
// readOnly adds that the server offers only operations that read.
std::string instructionsFor(std::string_view title, bool readOnly = false);

}  // namespace facade
