// korvaxis-mcp: an MCP server on standard input and output in front of the upstream
// HTTP API whose OpenAPI document is served under KORVAXIS_API_URL.
#include <limits.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/heap.h"
#include "cmd/reconciler.h"
#include "cmd/scope_filter.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "dispatcher/dispatcher.h"
#include "facade/facade.h"
#include "mcp/server.h"
#include "specloader/source.h"

namespace {

constexpr const char* kName = "korvaxis-mcp";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kUsage = "Usage: korvaxis-mcp [--help | --version]\n";

// This executable's own path, for the configuration example in the help text.
std::string selfPath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buf)) return kName;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string helpText() {
  std::string command;
  common::encodeJSONString(command, selfPath());
  std::string defaultURL;
  common::encodeJSONString(defaultURL, config::kDefaultAPIBaseURL);
  return std::string(kUsage) +
         "\n"
         "An MCP server that puts an HTTP API in front of an AI assistant. The assistant's\n"
         "host starts it as a console process and talks MCP (JSON-RPC 2.0, one message per\n"
         "line) on standard input and output; log lines go to standard error. The API's\n"
         "operations are reached through five meta-tools (searchOperations,\n"
         "describeOperation, callOperation, loadToolset, unloadToolset); its OpenAPI\n"
         "document is read from <base URL>/openapi.json at start-up and every 10 seconds\n"
         "(KORVAXIS_REFRESH).\n"
         "\n"
         "Environment:\n"
         "  KORVAXIS_API_URL  the API's base URL with http:// or https://, not the URL of\n"
         "                    the document itself; unset or empty: " +
         config::kDefaultAPIBaseURL +
         "\n"
         "  KORVAXIS_SPEC_URL where the OpenAPI document is read instead: an http:// or\n"
         "                    https:// URL, a file:// URL or a file path; with\n"
         "                    KORVAXIS_API_URL unset, calls go to its servers entry\n"
         "  KORVAXIS_API_TOKEN\n"
         "                    a token or API key, sent where the document's security\n"
         "                    schemes ask for it (Authorization: Bearer when it declares\n"
         "                    none; HTTP basic takes it as user:password)\n"
         "  KORVAXIS_API_HEADERS\n"
         "                    extra headers for every call and the document fetch, one\n"
         "                    \"Name: value\" per line, or a JSON object of names to values\n"
         "  KORVAXIS_MAX_RESULT_BYTES\n"
         "                    when set (a whole number of bytes), an operation's result\n"
         "                    text longer than this is cut at a character boundary and\n"
         "                    ends with a line saying so; unset: results are whole\n"
         "  KORVAXIS_READ_ONLY\n"
         "                    1 or true: only operations that read (GET, HEAD) are\n"
         "                    offered; 0, false or unset: all\n"
         "  KORVAXIS_INCLUDE  comma-separated selectors; when set, only operations one\n"
         "                    of them matches are offered. A selector is a category\n"
         "                    (tag), an operation name, a method in capitals (DELETE)\n"
         "                    or a path pattern starting with / where * matches within\n"
         "                    one segment and ** any number of segments; tag:, op:,\n"
         "                    method: or path: in front says which it is\n"
         "  KORVAXIS_EXCLUDE  selectors as for KORVAXIS_INCLUDE; operations one of them\n"
         "                    matches are not offered\n"
         "  KORVAXIS_REFRESH  seconds between reads of the OpenAPI document, 0 to 86400;\n"
         "                    0 reads it once; unset: 10\n"
         "  KORVAXIS_FILES_DIR\n"
         "                    a directory: binary arguments may name files in it as\n"
         "                    {\"file\": path}, and binary answers are saved there;\n"
         "                    unset: no file is read or written\n"
         "  SSL_CERT_FILE, SSL_CERT_DIR\n"
         "                    certificate authorities that https:// servers are verified\n"
         "                    against instead of the system store, when set\n"
         "\n"
         "Options:\n"
         "  -h, --help     show this text and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "Exit status: 0 when standard input ends, 1 on a fatal error or an interrupt\n"
         "(Ctrl-C), 2 on a bad argument.\n"
         "\n"
         "MCP host configuration (an mcpServers entry):\n"
         "  {\n"
         "    \"mcpServers\": {\n"
         "      \"korvaxis\": {\n"
         "        \"command\": " +
         command +
         ",\n"
         "        \"env\": { \"KORVAXIS_API_URL\": " +
         defaultURL +
         " }\n"
         "      }\n"
         "    }\n"
         "  }\n";
}

// Answers --help and --version and rejects every other argument. Returns the exit
// status when the process should end without serving; -1 to serve.
int handleArguments(int argc, char** argv) {
  bool help = false, version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "-V" || arg == "--version") {
      version = true;
    } else {
      std::fprintf(stderr, "%s: unknown argument %s\n%sRun korvaxis-mcp --help for details.\n", kName,
                   common::quote(arg).c_str(), kUsage);
      return 2;
    }
  }
  if (!help && !version) return -1;
  const std::string out = help ? helpText() : std::string(kName) + " " + kVersion + "\n";
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// With KORVAXIS_SPEC_URL set, one log line says where calls go, at start-up and
// whenever the document's servers entry moves them: the configured base URL, the
// document's, or why there is none. Runs on the reconcile thread only.
void noteBaseURL(const std::shared_ptr<const common::BaseURL>& base, const config::Config& conf) {
  static std::string last;
  std::string line;
  if (base == nullptr) {
    line = "calls go to " + conf.ShownBaseURL;
  } else if (!base->error.empty()) {
    line = "no base URL for calls: " + base->error;
  } else {
    const std::string url = base->url + (base->query.empty() ? "" : "?" + base->query);
    line = "calls go to " + common::maskBaseURL(url, url) + " (the document's servers entry)";
  }
  if (line == last) return;
  last = line;
  common::logLine(line);
}

// The MCP server's tool registry as the facade's tool sink.
class ServerSink : public facade::ToolSink {
 public:
  explicit ServerSink(mcp::Server& s) : s_(s) {}
  void AddTools(std::vector<mcp::ToolEntry> tools) override { s_.AddTools(std::move(tools)); }
  void DeleteTools(const std::vector<std::string>& names) override { s_.DeleteTools(names); }
  void SetInstructions(std::string text) override { s_.SetInstructions(std::move(text)); }

 private:
  mcp::Server& s_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const int status = handleArguments(argc, argv); status >= 0) return status;
  // A fixed threshold keeps every large block (a big response body, its result text,
  // a long input line) in its own mapping that goes back to the system when freed.
  // glibc's default raises the threshold after the first such block, after which
  // freed buffers of up to 32 MB stay in the heap for the rest of the process.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // One heap for every thread: the registry that start-up builds on a thread of its own
  // reuses what the document's reading freed and the pages already faulted in, rather
  // than a fresh arena's. The threads that share it spend their time waiting on I/O.
  mallopt(M_ARENA_MAX, 1);
  auto cfg = config::Load();
  if (!cfg.ok()) common::fatal("config: " + cfg.error().message());
  static const config::Config conf = std::move(cfg.value());
  const std::string& apiURL = conf.APIBaseURL;

  static mcp::Server server(kName, kVersion);
  // With the description read from elsewhere and no KORVAXIS_API_URL, calls go where
  // the document's servers entry says.
  static const bool baseFromDocument = !conf.SpecSource.empty() && !conf.APIURLGiven;
  static dispatcher::Dispatcher disp(apiURL, std::chrono::seconds(600), conf.Credentials, baseFromDocument,
                                      conf.FilesDir);
  static auto fac = facade::Facade::New(&disp, conf.MaxResultBytes, conf.OperationScope.readOnly);
  static ServerSink sink(server);
  fac->Bind(&sink);
  server.SetTools(fac->Tools());

  // Log lines name the document's place as configured (a password as "***"): the base
  // URL, or KORVAXIS_SPEC_URL when set.
  // Credentials go to a description only where it has the configured base URL's origin.
  static specloader::Source source(conf.SpecSource, baseFromDocument ? std::string() : conf.APIBaseURL,
                                   conf.Credentials);
  static cmd::reconciler rec(
      [](specloader::PendingSpecs pending, const specloader::APIInfo& info) -> common::Result<void> {
        // The client may be served before the registry is built; the load heap stays
        // reserved for its build. A build that fails leaves the previous registry.
        auto done = [hold = cmd::shareLoadHeap()](const std::string& failure) mutable {
          hold.reset();
          if (failure.empty()) return;
          common::logLine("could not index the operations (" + failure +
                          "); the previous ones stay until the next pass loads the document again");
          rec.reloadNextPass();
        };
        if (conf.SpecSource.empty()) {
          // The input schemas are built with the registry, after the pass.
          auto held = std::make_shared<specloader::PendingSpecs>(std::move(pending));
          fac->Update([held] { return held->Make(); }, info.Title, facade::Facade::Build::kBeside, std::move(done));
          return {};
        }
        // The base URL for calls comes from the specs, and its log line before the pass's.
        auto specs = pending.Make();
        if (!specs.ok()) return specs.error();
        if (!(baseFromDocument && specs.value().empty())) {
          noteBaseURL(baseFromDocument ? source.resolve(specs.value()) : nullptr, conf);
        }
        fac->Update(std::move(specs.value()), info.Title, facade::Facade::Build::kBeside, std::move(done));
        return {};
      },
      conf.SpecSource.empty() ? conf.ShownBaseURL : conf.ShownSpecSource,
      std::chrono::seconds(conf.RefreshSeconds == 0 ? 10 : conf.RefreshSeconds), [] { return source.read(); });
  rec.readWhileFetching([](const std::string&, specloader::BodySink& sink) { return source.readInto(sink); });
  // KORVAXIS_REFRESH=0: passes retry every 10 s until one loads the description.
  if (conf.RefreshSeconds == 0) rec.stopOnceLoaded();
  if (conf.OperationScope.filters()) {
    static cmd::ScopeFilter scope(conf.OperationScope);
    rec.limitTo([](specloader::PendingSpecs& pending) {
      std::vector<std::string> hidden;
      std::string note = scope.apply(pending, conf.OperationScope.readOnly ? &hidden : nullptr);
      if (conf.OperationScope.readOnly) fac->HideReadOnly(std::move(hidden));
      return note;
    });
  }
  rec.reconcile();
  std::thread([] { rec.loop(); }).detach();

  // A signal ends the process promptly even when serving cannot wind down, because
  // the client stopped reading standard output or nobody drains standard error:
  // fatal writes its line only where standard error takes it, and never waits long.
  server.SetSignalGrace(std::chrono::milliseconds(500), [] { common::fatal("serve: context canceled"); });
  auto served = server.Serve(STDIN_FILENO, STDOUT_FILENO);
  if (!served.ok()) common::fatal("serve: " + served.error().message());
  // Input ended and every call answered, or the client is gone: leave at once; the
  // reconcile thread stops with the process.
  std::fflush(nullptr);
  _exit(0);
}
