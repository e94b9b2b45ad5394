// The MCP serving layer: JSON-RPC 2.0, one message per line, over file descriptors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "mcp/types.h"

namespace mcp {

// Thread contract: SetTools, AddTools, DeleteTools and Stop may be called from any
// thread, tool handlers included, also while Serve runs; one Serve runs at a time.
class Server {
 public:
  // name and version go to the initialize answer's "serverInfo"; the only capability
  // is tools with listChanged true.
  Server(std::string name, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the whole tool list.
  void SetTools(std::vector<ToolEntry> tools);
  // Registers each entry under its name, replacing a tool of the same name; then
  // notifies an initialized client (also for an empty list).
  void AddTools(std::vector<ToolEntry> tools);
  // Removes the named tools; notifies an initialized client when one was removed.
  void DeleteTools(const std::vector<std::string>& names);
  // The initialize answer's "instructions" from now on; empty leaves the member out.
  void SetInstructions(std::string text);

  // Serves until input ends and every queued and running call has answered (success),
  // serving is cancelled (SIGINT/SIGTERM when handleSignals, or Stop: error
  // "context canceled"), or reading or a reading-thread write fails. After end of
  // input, a pipe or socket output whose reader is gone (poll reports a hang-up, or a
  // response write fails with EPIPE) cancels the calls, and serving ends at once with
  // success.
  common::Result<void> Serve(int inFd, int outFd, bool handleSignals = true);

  // Cancels a running Serve from any thread, as a termination signal does.
  void Stop();

  // When Serve handles signals: if serving has not returned within grace of the
  // first signal (its reading thread blocked writing to a client that does not
  // read, say), overdue runs on the signal-watching thread. Call before Serve.
  void SetSignalGrace(std::chrono::milliseconds grace, std::function<void()> overdue);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mcp
