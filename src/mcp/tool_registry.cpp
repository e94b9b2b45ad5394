/*
 * Turns tool definitions into ready tools/list text, keeps them in a map under one mutex and
 * reports changes to an initialized client from a separate thread. A change to the map drops the
 * cached list and raises a count of pending notifications; the notifier thread lowers it by one
 * for each line it writes. Listing takes shared pointers under the lock, so sending never blocks a
 * change. Starting the notifier requires that an earlier one was joined, because assigning to a
 * joinable std::thread terminates the process.
 */
#include "mcp/tool_registry.h"

#include <utility>

#include "common/json.h"
#include "common/log.h"

namespace mcp {
namespace {

using common::Result;

constexpr int kNoteQueueSize = 100;
constexpr std::string_view kListChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// The hints that are set, in byte-wise order of their names.
void appendAnnotations(std::string& s, const ToolAnnotations& a) {
  const std::pair<std::string_view, const std::optional<bool>*> hints[] = {{"destructiveHint", &a.destructiveHint},
                                                                          {"idempotentHint", &a.idempotentHint},
                                                                          {"openWorldHint", &a.openWorldHint},
                                                                          {"readOnlyHint", &a.readOnlyHint}};
  s += '{';
  bool first = true;
  for (const auto& [name, value] : hints) {
    // Unset differs from false: destructiveHint false and readOnlyHint true, the rest unset, give
    // {"destructiveHint":false,"readOnlyHint":true}.
    if (!value->has_value()) continue;
    if (!first) s += ',';
    first = false;
    s += '"';
    s += name;
    s += "\":";
    // The first star follows the pointer, the second reads the optional; with one star the test
    // would be has_value, true for every hint that gets here.
    s += **value ? "true" : "false";
  }
  s += '}';
}

}  // namespace

// The stop must come first: join alone would wait forever on a loop sleeping with nothing pending.
ToolRegistry::~ToolRegistry() {
  stopNotifier();
  joinNotifier();
}

std::shared_ptr<const RegisteredTool> ToolRegistry::makeEntry(ToolEntry&& e) {
  auto r = std::make_shared<RegisteredTool>();
  r->handler = std::move(e.handler);
  std::string& s = r->listEntry;
  s = R"({"annotations":)";
  appendAnnotations(s, e.tool.annotations);
  s += ',';
  if (!e.tool.description.empty()) {
    s += R"("description":)";
    common::encodeJSONString(s, e.tool.description);
    s += ',';
  }
  s += R"("inputSchema":)";
  // The name and title follow the schema in the output, so they are built apart and joined on once
  // it is known how the schema arrives.
  std::string tail = R"(,"name":)";
  common::encodeJSONString(tail, e.tool.name);
  if (!e.tool.title.empty()) {
    tail += R"(,"title":)";
    common::encodeJSONString(tail, e.tool.title);
  }
  tail += '}';
  // Here listEntry ends right after "inputSchema": and is no complete JSON by itself; listFill
  // puts the produced schema and listTail behind it. The inputSchema text is ignored.
  if (e.tool.writeInputSchema) {
    r->writeSchema = std::move(e.tool.writeInputSchema);
    r->listTail = std::move(tail);
    return r;
  }
  // A schema text that is not JSON would corrupt the whole tools/list line.
  if (common::isValidJSON(e.tool.inputSchema)) {
    s += common::compactJSON(e.tool.inputSchema);
  } else {
    s += R"({"type":"object"})";
  }
  s += tail;
  return r;
}

void ToolRegistry::set(std::vector<ToolEntry> tools) {
  // Entries are rendered before locking, so lookups wait just for the swap. Of two entries with
  // the same name, the later one stays.
  std::map<std::string, std::shared_ptr<const RegisteredTool>> next;
  for (auto& e : tools) {
    std::string n = e.tool.name;
    next[std::move(n)] = makeEntry(std::move(e));
  }
  common::MutexLock l(&mu_);
  tools_.swap(next);
  listCache_.reset();
  notifyLocked();
}

void ToolRegistry::add(std::vector<ToolEntry> tools) {
  std::vector<std::pair<std::string, std::shared_ptr<const RegisteredTool>>> made;
  made.reserve(tools.size());
  for (auto& e : tools) {
    std::string n = e.tool.name;
    made.emplace_back(std::move(n), makeEntry(std::move(e)));
  }
  common::MutexLock l(&mu_);
  for (auto& [n, r] : made) tools_[n] = std::move(r);
  listCache_.reset();
  notifyLocked();
}

void ToolRegistry::remove(const std::vector<std::string>& names) {
  common::MutexLock l(&mu_);
  std::size_t removed = 0;
  // erase returns 0 or 1, so with only "a" registered, the names a, a, b count as one removal.
  for (const auto& n : names) removed += tools_.erase(n);
  if (removed == 0) return;
  listCache_.reset();
  notifyLocked();
}

// The returned pointer shares ownership, so a call can finish with its handler after the tool was
// replaced or removed.
std::shared_ptr<const RegisteredTool> ToolRegistry::find(const std::string& name) const {
  common::MutexLock l(&mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

// While every schema is held as text the result is built once and kept until the
// registry changes. Schemas produced on demand are written as the line is sent, in
// pieces, so the cost follows the bytes written and nothing of them is kept between
// listings.
LineWriter::Fill ToolRegistry::listFill(std::string_view id) {
  std::shared_ptr<const std::string> cached;
  std::vector<std::shared_ptr<const RegisteredTool>> entries;
  {
    common::MutexLock l(&mu_);
    bool produced = false;
    // One tool with a schema writer is enough to send the whole list down the uncached path.
    for (const auto& [n, t] : tools_) produced = produced || static_cast<bool>(t->writeSchema);
    if (produced) {
      entries.reserve(tools_.size());
      for (const auto& [n, t] : tools_) entries.push_back(t);
    } else {
      if (!listCache_) {
        auto s = std::make_shared<std::string>(R"({"tools":[)");
        bool first = true;
        for (const auto& [n, t] : tools_) {
          if (!first) *s += ',';
          first = false;
          *s += t->listEntry;
        }
        *s += "]}";
        listCache_ = std::move(s);
      }
      cached = listCache_;
    }
  }
  if (cached) {
    return [id = std::string(id), cached = std::move(cached)](std::string& buf, const LineWriter::Flush&) -> Result<void> {
      buf = resultLine(id, *cached);
      return {};
    };
  }

  constexpr std::size_t kPiece = std::size_t{1} << 20;
  return [id = std::string(id), entries = std::move(entries)](std::string& buf,
                                                             const LineWriter::Flush& flush) -> Result<void> {
    buf = R"({"id":)";
    buf += id;
    buf += R"(,"jsonrpc":"2.0","result":{"tools":[)";
    bool first = true;
    for (const auto& t : entries) {
      if (!first) buf += ',';
      first = false;
      buf += t->listEntry;
      if (t->writeSchema) {
        t->writeSchema(buf);
        buf += t->listTail;
      }
      // Checked after a whole entry, so a piece can exceed 1 MiB by nearly the size of that entry.
      if (buf.size() >= kPiece) {
        auto w = flush(buf);
        if (!w.ok()) return w;
        if (buf.capacity() > 4 * kPiece) buf.shrink_to_fit();
      }
    }
    buf += "]}}";
    return {};
  };
}

Result<void> ToolRegistry::replyList(std::string_view id, LineWriter* out) { return out->replyInPieces(listFill(id)); }

std::string ToolRegistry::listLine(std::string_view id) {
  std::string line;
  const LineWriter::Flush keep = [&line](std::string& buf) -> Result<void> {
    line += buf;
    buf.clear();
    return {};
  };
  std::string buf;
  (void)listFill(id)(buf, keep);
  // What the fill leaves in buf was never flushed: the end of a piecewise answer, or all of a
  // cached one.
  line += buf;
  return line;
}

// ---- notifications ----

void ToolRegistry::setInitialized(bool initialized) {
  common::MutexLock l(&mu_);
  initialized_ = initialized;
}

void ToolRegistry::notifyLocked() {
  // A dropped notification loses nothing: the 100 identical ones still pending are written after
  // this change and announce it too.
  if (!initialized_ || pendingNotes_ >= kNoteQueueSize) return;
  ++pendingNotes_;
  notesCv_.Signal();
}

void ToolRegistry::startNotifier(LineWriter* out) {
  {
    common::MutexLock l(&mu_);
    // Both resets precede the thread: a stop flag left from an earlier run would end the new loop
    // at once.
    pendingNotes_ = 0;
    notesStopped_ = false;
  }
  notifier_ = std::thread([this, out] { notifierLoop(out); });
}

void ToolRegistry::stopNotifier() {
  {
    common::MutexLock l(&mu_);
    // Set under the lock so that the writer cannot miss it between testing the flag and going to
    // sleep.
    notesStopped_ = true;
  }
  notesCv_.SignalAll();
}

void ToolRegistry::joinNotifier() {
  if (notifier_.joinable()) notifier_.join();
}

void ToolRegistry::notifierLoop(LineWriter* out) {
  for (;;) {
    {
      common::MutexLock l(&mu_);
      while (pendingNotes_ == 0 && !notesStopped_) notesCv_.Wait(&mu_);
      // Zero pending here means stopped. With three pending at the stop, three more lines are
      // attempted before the thread ends.
      if (pendingNotes_ == 0) return;
      --pendingNotes_;
    }
    auto w = out->writeLine(std::string(kListChanged));
    // A failed write does not end the loop, so the count still drains and a later stop is noticed.
    if (!w.ok()) common::logLine("Error writing notification: " + w.error().message());
  }
}

}  // namespace mcp
