// korvaxis-mcp: an MCP server on standard input and output in front of the upstream
// HTTP API whose OpenAPI document is served under KORVAXIS_API_URL.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "cmd/reconciler.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "dispatcher/dispatcher.h"
#include "facade/facade.h"
#include "mcp/server.h"

namespace {

// The MCP server's tool registry as the facade's tool sink.
class ServerSink : public facade::ToolSink {
 public:
  explicit ServerSink(mcp::Server& s) : s_(s) {}
  void AddTools(std::vector<mcp::ToolEntry> tools) override { s_.AddTools(std::move(tools)); }
  void DeleteTools(const std::vector<std::string>& names) override { s_.DeleteTools(names); }

 private:
  mcp::Server& s_;
};

}  // namespace

int main() {
  // A fixed threshold keeps every large block (a big response body, its result text,
  // a long input line) in its own mapping that goes back to the system when freed.
  // glibc's default raises the threshold after the first such block, after which
  // freed buffers of up to 32 MB stay in the heap for the rest of the process.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  auto cfg = config::Load();
  if (!cfg.ok()) common::fatal("config: " + cfg.error().message());
  const std::string apiURL = cfg.value().APIBaseURL;

  static mcp::Server server("korvaxis-mcp", "0.1.0");
  static dispatcher::Dispatcher disp(common::trimTrailingSlashes(apiURL), std::chrono::seconds(600));
  static auto fac = facade::Facade::New(&disp);
  static ServerSink sink(server);
  fac->Bind(&sink);
  server.SetTools(fac->Tools());

  static cmd::reconciler rec([](const std::vector<specloader::ToolSpec>& specs) { fac->Update(specs); }, apiURL);
  rec.reconcile();
  std::thread([] { rec.loop(); }).detach();

  // A signal ends the process promptly even when serving cannot wind down, because
  // the client stopped reading standard output or nobody drains standard error:
  // fatal writes its line only where standard error takes it, and never waits long.
  server.SetSignalGrace(std::chrono::milliseconds(500), [] { common::fatal("serve: context canceled"); });
  auto served = server.Serve(STDIN_FILENO, STDOUT_FILENO);
  if (!served.ok()) common::fatal("serve: " + served.error().message());
  // End of input: leave at once; the reconcile thread stops with the process.
  std::fflush(nullptr);
  _exit(0);
}
