// The facade's life cycle, the operation registry and the meta-tool table.
#include "facade/facade.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.h"
#include "facade/render.h"
#include "facade/tool_names.h"

namespace facade {

namespace {

constexpr std::size_t kMaxTitle = 200;

// A document's title as one line of bounded length, cut at a character boundary.
std::string apiTitle(std::string_view title) {
  std::string t = firstLine(title);
  if (t.size() > kMaxTitle) {
    // t[n] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut would fall inside a character, so n steps back to that character's lead byte. A
    // three-byte character at bytes 199 to 201 gives n = 199, and the whole character goes.
    std::size_t n = kMaxTitle;
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
    t.resize(n);
  }
  return t;
}

}  // namespace

// Works in passes: the records move into ops, order sorts their places by name, then entries,
// names and searched are filled in that one order so that index k means the same record in each.
// Entries point into ops, and the two name maps hold indexes into entries, so neither vector may
// be reordered or grown afterwards.
std::shared_ptr<const registry> buildRegistry(std::vector<specloader::ToolSpec> specs, std::string_view title) {
  auto r = std::make_shared<registry>();
  r->title = apiTitle(title);
  r->schemas.reserve(specs.size());
  // Never grows past this, so the pointers into it stay.
  r->ops.reserve(specs.size());
  // Each input record's place in ops: a later record of the same name replaces the
  // earlier one in its place, so both point at it.
  std::unordered_map<std::string_view, std::uint32_t> slotOf;  // keys view ops' names
  slotOf.reserve(specs.size());
  std::vector<std::uint32_t> order;
  order.reserve(specs.size());
  for (auto& s : specs) {
    // Name, Tags and InputSchema are read here, before the record is moved into ops below; after
    // the move s is an empty shell.
    if (s.Tags.empty()) {
      r->byTag["other"].push_back(s.Name);
    } else {
      for (const auto& t : s.Tags) r->byTag[t].push_back(s.Name);
    }
    // Keyed by the schema's address, so records sharing one schema object share one slot and its
    // single decoding. The slot is allocated only for an address not met before.
    if (auto [slot, fresh] = r->schemas.try_emplace(s.InputSchema.get()); fresh) {
      slot->second = std::make_unique<registry::schemaSlot>(s.InputSchema);
    }
    // For records named A, B, A the third finds place 0 and replaces the first: ops ends as A, B
    // and order as 0, 1, 0, which sorts to 0, 0, 1. Entries then has A twice, both pointing at the
    // later record.
    auto known = slotOf.find(s.Name);
    std::uint32_t at = static_cast<std::uint32_t>(r->ops.size());
    if (known == slotOf.end()) {
      r->ops.push_back(std::move(s));
    } else {
      at = known->second;
      slotOf.erase(known);  // its key views the name being replaced
      r->ops[at] = std::move(s);
    }
    // The key must view the name inside ops. A view of s.Name would not do, since moving a short
    // string copies its characters and leaves the view on the shell.
    slotOf.emplace(r->ops[at].Name, at);
    order.push_back(at);
  }
  // The records now live in ops; their moved-from shells go before the search data
  // is built, which is when the registry is largest.
  std::vector<specloader::ToolSpec>().swap(specs);
  // string_view compares bytes as unsigned, as sortBytewise does.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::string_view(r->ops[a].Name) < std::string_view(r->ops[b].Name);
  });
  r->tags.reserve(r->byTag.size());
  for (auto& [tag, list] : r->byTag) {
    // Lists and category names are both put in byte order, so listings do not depend on the order
    // the records came in.
    common::sortBytewise(list);
    r->tags.push_back(tag);
  }
  common::sortBytewise(r->tags);

  // The derived data follows the names, so repeated names get the surviving record's.
  std::vector<std::string> names;
  names.reserve(order.size());
  r->entries.reserve(order.size());
  std::vector<SearchInput> searched;
  searched.reserve(order.size());
  for (std::uint32_t at : order) {
    const specloader::ToolSpec* op = &r->ops[at];
    names.push_back(op->Name);
    // The tool name stays empty until all names are known, because nativeToolNames works on the
    // whole list at once.
    r->entries.push_back(registry::entry{op, {}, common::toLower(op->Name)});
    // The summary, or else the description's first line; the rest as the description.
    std::string_view summary = op->Summary();
    // Relies on the summary being the start of the description: "List pets\nReturns all" with the
    // summary "List pets" leaves "\nReturns all". A summary longer than the description would make
    // substr throw. With no summary, rest is the whole description, and its first line serves as
    // both summary and part of rest.
    std::string_view rest = std::string_view(op->Description).substr(summary.size());
    if (summary.empty()) summary = rest.substr(0, rest.find('\n'));
    searched.push_back({op->Name, op->Method, op->Path, summary, rest, &op->Tags});
  }
  r->search = SearchIndex(searched);
  std::vector<std::string> toolNames = nativeToolNames(names);
  r->byName.reserve(slotOf.size());
  r->byToolName.reserve(slotOf.size());
  for (std::uint32_t k = 0; k < r->entries.size(); ++k) {
    registry::entry& e = r->entries[k];
    e.toolName = std::move(toolNames[k]);
    // Of entries with the same name the first one is indexed, and only that one's tool name is
    // registered, so both maps lead to the same entry.
    if (r->byName.try_emplace(e.op->Name, k).second) r->byToolName.emplace(e.toolName, k);
  }
  return r;
}

// Looks up the operation name exactly as written; null when unknown. The pointer is into entries,
// so the caller must hold the registry while using it.
const registry::entry* registry::named(std::string_view name) const {
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : &entries[it->second];
}

const specloader::ToolSpec* registry::op(std::string_view name) const {
  const entry* e = named(name);
  return e == nullptr ? nullptr : e->op;
}

// An operation's own name wins over a tool name: if one operation is called as another's native
// tool is, the first is returned.
const registry::entry* registry::find(std::string_view name) const {
  if (const entry* e = named(name)) return e;
  if (auto it = byToolName.find(name); it != byToolName.end()) return &entries[it->second];
  return nullptr;
}

// Schemas are decoded on first use, not when the registry is built. Concurrent first callers wait
// for the one decoding. If it throws, the once flag stays unset and the next call tries again.
std::shared_ptr<const decodedSchema> registry::schemaSlot::get() const {
  std::call_once(once_, [this] { decoded_ = std::make_shared<const decodedSchema>(source_); });
  return decoded_;
}

// A record whose schema is not in this registry is still served, but decoded afresh on each call
// and not kept.
std::shared_ptr<const decodedSchema> schemaOf(const registry& r, const specloader::ToolSpec& op) {
  auto it = r.schemas.find(op.InputSchema.get());
  if (it != r.schemas.end()) return it->second->get();
  return std::make_shared<const decodedSchema>(op.InputSchema);
}

// For a registry that is already built: the flag is spent on an empty call, so get() goes straight
// to built_ and never touches make_.
Facade::pendingRegistry::pendingRegistry(std::shared_ptr<const registry> built) : built_(std::move(built)) {
  std::call_once(once_, [] {});
}

// The previous registry waits in built_, so a build that fails leaves get() returning it rather
// than null.
Facade::pendingRegistry::pendingRegistry(MakeFn make, std::string title, std::shared_ptr<const registry> previous)
    : make_(std::move(make)), title_(std::move(title)), built_(std::move(previous)) {}

// The first caller runs the build and any others block until it ends. Standard exceptions are
// caught inside the once call, so a failed build counts as done: it is not tried again, and its
// text stays in failure_.
const std::shared_ptr<const registry>& Facade::pendingRegistry::get() const {
  std::call_once(once_, [this] {
    try {
      // Moved into a local so that whatever the function captured, such as a held list of specs,
      // is released when the build ends and not kept as long as the registry.
      MakeFn make = std::move(make_);
      auto specs = make();
      if (specs.ok()) {
        // built_ is assigned only after buildRegistry has returned, so an exception in it leaves
        // the previous registry in place.
        built_ = buildRegistry(std::move(specs.value()), title_);
      } else {
        failure_ = specs.error().message();
      }
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  });
  return built_;
}

// Asking for the failure runs the build if it has not run yet, or waits for it; install and its
// thread use this to start the work.
const std::string& Facade::pendingRegistry::failure() const {
  get();
  return failure_;
}

// Starts with an empty registry already built, so lookups before the first Update find no
// operations instead of a null registry.
Facade::Facade(const dispatcher::Dispatcher* d, std::size_t maxResultBytes, bool readOnly)
    : disp(d),
      maxResult(maxResultBytes),
      readOnly(readOnly),
      reg(std::make_shared<const pendingRegistry>(buildRegistry({}))) {}

// Shared ownership matters here: Tools() takes a shared pointer to the facade from it, which keeps
// the facade alive for its handlers.
std::shared_ptr<Facade> Facade::New(const dispatcher::Dispatcher* d, std::size_t maxResultBytes, bool readOnly) {
  return std::make_shared<Facade>(d, maxResultBytes, readOnly);
}

// The names must come sorted in byte order. Nothing sorts them here, and readOnlyNote looks them
// up by binary search, which would miss names in an unsorted list.
void Facade::HideReadOnly(std::vector<std::string> names) {
  {
    common::MutexLock lock(&mu);
    readOnlyHidden.swap(names);
  }
  // names now holds the previous list, freed here outside the lock.
}

// The sink is kept as a plain pointer and used again by later updates, so it must stay alive until
// Bind is called with another sink or null. It gets the current instructions at once, with mu
// held.
void Facade::Bind(ToolSink* s) {
  const std::string text = instructionsFor(reg.load()->title, readOnly);
  common::MutexLock lock(&mu);
  sink = s;
  if (sink != nullptr) sink->SetInstructions(text);
}

void Facade::Update(std::vector<specloader::ToolSpec> specs, std::string_view title, Build build, BuiltFn built) {
  if (build == Build::kNow) {
    // Published only once whole: a build that throws leaves the current registry.
    install(std::make_shared<const pendingRegistry>(buildRegistry(std::move(specs), title)), title, build,
            std::move(built));
    return;
  }
  // The lambda shares the list by pointer, which keeps it copyable without copying the specs. It
  // can deliver them once only, as they are moved out; the once flag in get() guarantees a single
  // call.
  auto held = std::make_shared<std::vector<specloader::ToolSpec>>(std::move(specs));
  Update([held]() -> common::Result<std::vector<specloader::ToolSpec>> { return std::move(*held); }, title, build,
         std::move(built));
}

// The registry current at this moment is handed over as the fallback before install replaces it.
void Facade::Update(MakeFn make, std::string_view title, Build build, BuiltFn built) {
  install(std::make_shared<const pendingRegistry>(std::move(make), std::string(title), reg.load()), title, build,
          std::move(built));
}

void Facade::install(std::shared_ptr<const pendingRegistry> next, std::string_view title, Build build,
                     BuiltFn built) {
  // Published before it may have been built: whoever needs the registry first builds it through
  // get() or waits for the build under way.
  reg.store(next);
  bool anyLoaded = false;
  {
    common::MutexLock lock(&mu);
    // The instructions need only the title, shortened as buildRegistry does it, so they can go out
    // without waiting for the build.
    if (sink != nullptr) sink->SetInstructions(instructionsFor(apiTitle(title), readOnly));
    anyLoaded = !loaded.empty();
  }
  // Loaded tools have to be refreshed from the new registry, so with any loaded the build runs on
  // the calling thread even for kBeside.
  if (build == Build::kBeside && !anyLoaded) {
    try {
      // The thread captures next and built but not this, since, once detached, it may outlive the
      // facade. built is copied, not moved, because the code below still needs it when no thread
      // can be started.
      std::thread([next, built] {
        const std::string& failure = next->failure();
        if (built) built(failure);
      }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to spare: built here.
    }
  }
  // Builds here unless kNow has done so already. After a failed build get() gives the previous
  // registry, so the refresh still has a usable one, and the callback is told the failure text.
  const std::string& failure = next->failure();
  refreshLoaded(*next->get());
  if (built) built(failure);
}

// The title goes between quotes as it is, without escaping or shortening; both callers pass one
// that apiTitle has already cut to a single bounded line. An empty title is left out of the
// sentence.
std::string instructionsFor(std::string_view title, bool readOnly) {
  std::string out = title.empty() ? std::string("This server fronts an HTTP API")
                                  : "This server fronts the HTTP API \"" + std::string(title) + "\"";
  // The count of tools and their names are written out here, so a change to the list in Tools()
  // needs a change to this text.
  out +=
      " through five tools. Find an operation with searchOperations (no arguments lists the categories; a query "
      "in plain words lists the best-matching operations, best first; a category lists its operations a page at a "
      "time), read its arguments with describeOperation, then run it with callOperation. To call some operations "
      "often, loadToolset adds them as tools of their own.";
  if (readOnly) out += " The server is read-only: it offers only the operations that read (GET and HEAD).";
  return out;
}

namespace {

// The default of 10 and the limit of 50 are repeated in the schema below; keep the two in step.
constexpr const char* kSearchDesc =
    "Discover korvaxis operations without loading their schemas. With no arguments, lists the categories. With a "
    "category, lists that category's operations, a page at a time (offset, limit). With a query in plain words "
    "(e.g. \"open a new issue\", \"get pod logs\"), ranks operations by how well their name, summary, path, tags "
    "and description match, forms of a word and common synonyms included, and lists the best 10 (limit: up to 50); "
    "a verb such as create, list, update or delete favours operations of that method. Then use describeOperation "
    "for an operation's arguments and callOperation to run it.";
// The delimiter j is needed because the text itself contains a parenthesis followed by a quote, as
// in (default 10)", which would end a plain raw string early.
constexpr const char* kSearchSchema =
    R"j({"type":"object","properties":{)j"
    R"j("query":{"type":"string","description":"what you want to do, in a few words"},)j"
    R"j("category":{"type":"string","description":"restrict results to one category"},)j"
    R"j("limit":{"type":"integer","minimum":1,"maximum":50,"description":"how many operations to list (default 10)"},)j"
    R"j("offset":{"type":"integer","minimum":0,"description":"how many operations to skip, to page through a long list"}}})j";

constexpr const char* kDescribeDesc =
    "Show one operation's arguments. detail=\"signature\" (default) gives a compact typed argument list; "
    "detail=\"full\" gives the complete JSON schema and an example.";
// handleDescribe compares detail with "full" alone, so a missing or unknown value gives the
// signature.
constexpr const char* kDescribeSchema =
    R"j({"type":"object","required":["name"],"properties":{)j"
    R"j("name":{"type":"string","description":"operation name, e.g. from searchOperations"},)j"
    R"j("detail":{"type":"string","enum":["signature","full"],"description":"level of detail (default signature)"}}})j";

constexpr const char* kCallDesc =
    "Run a korvaxis operation by name. Put the operation's parameters in \"arguments\" (path, query, and body fields "
    "together, by name). Argument types are coerced to the operation's schema. If a call fails, the error includes "
    "progressively more help; you can also call describeOperation for the full schema.";
// The members of "arguments" differ by operation, so the schema leaves them open; handleCall
// coerces and checks them against the operation's own schema.
constexpr const char* kCallSchema =
    R"j({"type":"object","required":["name"],"properties":{)j"
    R"j("name":{"type":"string","description":"operation name, e.g. from searchOperations"},)j"
    R"j("arguments":{"type":"object","description":"the operation's parameters, by name","additionalProperties":true}}})j";

constexpr const char* kLoadDesc =
    "Promote operations to native MCP tools so they appear in your tool list with full typed schemas and can be "
    "called directly (instead of via callOperation). Select whole categories and/or individual operations. Loading "
    "adds schemas to context, so load only what you need and call unloadToolset when done.";
constexpr const char* kLoadSchema =
    R"j({"type":"object","properties":{)j"
    R"j("categories":{"type":"array","items":{"type":"string"},"description":"categories to load (see searchOperations)"},)j"
    R"j("operations":{"type":"array","items":{"type":"string"},"description":"individual operation names to load"}}})j";

constexpr const char* kUnloadDesc =
    "Remove previously loaded native tools, reverting those operations to callOperation-only. Select categories "
    "and/or operations, or set \"all\" to unload everything.";
constexpr const char* kUnloadSchema =
    R"j({"type":"object","properties":{)j"
    R"j("categories":{"type":"array","items":{"type":"string"},"description":"categories to unload"},)j"
    R"j("operations":{"type":"array","items":{"type":"string"},"description":"individual operation names to unload"},)j"
    R"j("all":{"type":"boolean","description":"unload every currently loaded operation"}}})j";

}  // namespace

std::vector<mcp::ToolEntry> Facade::Tools() {
  // Keep the facade alive for as long as a handler is registered, when it is
  // shared-owned; a facade made otherwise must outlive its handlers.
  std::shared_ptr<Facade> keep = weak_from_this().lock();
  // Generic in m because the handlers differ in type: handleDescribe is a const method and
  // handleCall is not.
  auto bind = [&](auto m) -> mcp::ToolHandler {
    // Calls go through self, as keep is null when the facade is not shared-owned; keep is captured
    // only to hold the facade alive.
    return [keep, self = this, m](const common::Context& ctx,
                                  const mcp::CallToolRequest& req) -> common::Result<mcp::ToolResult> {
      // Every outcome is a tool result, even an unexpected exception.
      try {
        return (self->*m)(ctx, req);
      } catch (const std::exception& e) {
        return mcp::ToolResult::error(std::string("internal error: ") + e.what());
      }
    };
  };
  auto entry = [&](const char* name, const char* desc, const char* schema, mcp::ToolAnnotations hints, auto m) {
    mcp::Tool tool{name, desc, schema, nullptr};
    tool.annotations = hints;
    return mcp::ToolEntry{std::move(tool), bind(m)};
  };
  // Searching and describing only read the registry; loading and unloading change
  // the tool list alone, and again give the same list; a call may do anything the
  // API does.
  constexpr auto no = std::nullopt;
  // Hints in the order read-only, destructive, idempotent, open-world.
  constexpr mcp::ToolAnnotations kReads{true, no, no, false};
  constexpr mcp::ToolAnnotations kToolList{false, false, true, false};
  // An unset hint is left open and not declared false, so nothing is promised about what a call
  // may change.
  constexpr mcp::ToolAnnotations kAnyCall{no, no, no, true};
  // In read-only mode every operation a call reaches reads.
  constexpr mcp::ToolAnnotations kReadingCall{true, no, no, true};
  std::vector<mcp::ToolEntry> out;
  out.reserve(5);
  out.push_back(entry("searchOperations", kSearchDesc, kSearchSchema, kReads, &Facade::handleSearch));
  out.push_back(entry("describeOperation", kDescribeDesc, kDescribeSchema, kReads, &Facade::handleDescribe));
  // The hints are fixed when the table is made, which is enough because read-only mode is set at
  // construction.
  out.push_back(entry("callOperation", kCallDesc, kCallSchema, readOnly ? kReadingCall : kAnyCall, &Facade::handleCall));
  out.push_back(entry("loadToolset", kLoadDesc, kLoadSchema, kToolList, &Facade::handleLoad));
  out.push_back(entry("unloadToolset", kUnloadDesc, kUnloadSchema, kToolList, &Facade::handleUnload));
  return out;
}

}  // namespace facade
