// The tools a server offers: registration, lookup, the tools/list answer and the
// notifications/tools/list_changed that follow a change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "mcp/jsonrpc.h"
#include "mcp/types.h"

namespace mcp {

// One registered tool, immutable once registered.
struct RegisteredTool {
  ToolHandler handler;
  // This tool's element of the tools/list array; with writeSchema, the part before
  // the schema, and listTail the part after it.
  std::string listEntry;
  std::function<void(std::string&)> writeSchema;
  std::string listTail;
};

// The registered tools and the state of their list-changed notifications, under one
// lock. The lock is never held while a handler runs or a line is written, and no other
// lock is taken under it, so callers may hold theirs: the facade holds its own while it
// adds and deletes tools.
// Thread-safe: any thread, handlers included, except startNotifier/joinNotifier (serving thread).
class ToolRegistry {
 public:
  ToolRegistry() = default;
  ~ToolRegistry();
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Replaces the whole list, then notifies.
  void set(std::vector<ToolEntry> tools);
  // Registers each entry under its name, replacing a tool of the same name; then
  // notifies (also for an empty list).
  void add(std::vector<ToolEntry> tools);
  // Removes the named tools; notifies when one was removed.
  void remove(const std::vector<std::string>& names);

  // The tool registered under name, or null.
  std::shared_ptr<const RegisteredTool> find(const std::string& name) const;

  // Answers tools/list with id (JSON text) through out: every tool sorted by name, in
  // one page.
  common::Result<void> replyList(std::string_view id, LineWriter* out);
  // The same answer as one string, for a member of a batch.
  std::string listLine(std::string_view id);

  // Notifications go only to a client that is initialized when the change is made.
  void setInitialized(bool initialized);

  // Starts the thread that writes the notifications to out, with none pending.
  void startNotifier(LineWriter* out);
  // Tells the writer to end once no notification is pending; does not wait for it.
  void stopNotifier();
  // Waits for a stopped writer to end.
  void joinNotifier();

 private:
  static std::shared_ptr<const RegisteredTool> makeEntry(ToolEntry&& e);
  // The tools/list answer to id over a snapshot of the tools taken now.
  LineWriter::Fill listFill(std::string_view id) EXCLUDES(mu_);
  // Queues one notification for an initialized client; drops it when 100 are pending.
  void notifyLocked() REQUIRES(mu_);
  void notifierLoop(LineWriter* out) EXCLUDES(mu_);

  mutable common::Mutex mu_;
  std::map<std::string, std::shared_ptr<const RegisteredTool>> tools_ GUARDED_BY(mu_);
  // The tools/list result while every schema is held as text; reset on every change.
  std::shared_ptr<const std::string> listCache_ GUARDED_BY(mu_);

  common::CondVar notesCv_;
  bool initialized_ GUARDED_BY(mu_) = false;
  int pendingNotes_ GUARDED_BY(mu_) = 0;
  bool notesStopped_ GUARDED_BY(mu_) = false;
  std::thread notifier_;  // started and joined by the serving thread
};

}  // namespace mcp
