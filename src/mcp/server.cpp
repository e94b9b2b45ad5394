// The MCP serving layer. The reading thread parses one JSON-RPC message per line and
// answers everything except tools/call itself, in arrival order; tools/call goes to a
// bounded queue served by a small worker pool; list-change notifications go through a
// bounded counter drained by a writer thread of their own. Every output line is
// written whole under one lock.
#include "mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/mutex.h"

namespace mcp {
namespace {

using common::Error;
using common::Json;
using common::Result;

constexpr std::size_t kCallQueueSize = 100;
constexpr int kWorkers = 5;
constexpr int kNoteQueueSize = 100;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kKeepReadCapacity = 1024 * 1024;  // larger read buffers are shrunk after use

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

constexpr std::string_view kListChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
constexpr std::string_view kCanceled = "context canceled";
// The tool result of a call that ran out of memory: a tool's failure, not the protocol's.
constexpr std::string_view kNoMemoryResult =
    R"({"content":[{"text":"internal error: out of memory","type":"text"}],"isError":true})";

// Write end of the signal pipe of the Serve that handles signals (-1 when none).
std::atomic<int> gSignalFd{-1};

void onSignal(int) {
  int saved = errno;
  int fd = gSignalFd.load();
  if (fd >= 0) (void)!::write(fd, "s", 1);
  errno = saved;
}

std::string errText(int e) { return std::generic_category().message(e); }

void drainFd(int fd) {
  char b[256];
  while (::read(fd, b, sizeof b) > 0) {
  }
}

std::string errorLine(std::string_view id, int code, std::string_view message) {
  std::string s = R"({"error":{"code":)";
  s += std::to_string(code);
  s += R"(,"message":)";
  common::encodeJSONString(s, message);
  s += R"(},"id":)";
  s += id;
  s += R"(,"jsonrpc":"2.0"})";
  return s;
}

std::string resultLine(std::string_view id, std::string_view result) {
  std::string s = R"({"id":)";
  s += id;
  s += R"(,"jsonrpc":"2.0","result":)";
  s += result;
  s += '}';
  return s;
}

// resultLine(id, <the ToolResult as JSON>), written into one string. A describe
// answer can run to megabytes; building it in place, with room for escapes
// reserved up front, spares two copies of it and the page faults of their growth.
std::string toolResultLine(std::string_view id, const ToolResult& r) {
  std::string s;
  s.reserve(r.text.size() + r.text.size() / 4 + id.size() + 96);
  s += R"({"id":)";
  s += id;
  s += R"(,"jsonrpc":"2.0","result":{"content":[{"text":)";
  common::encodeJSONString(s, r.text);
  s += R"(,"type":"text"}])";
  if (r.isError) s += R"(,"isError":true)";
  s += "}}";
  return s;
}

// Requested versions the server speaks are echoed; no version means the client
// predates negotiation; anything else gets the newest.
std::string_view negotiateVersion(const Json& params) {
  constexpr std::string_view kLatest = "2025-06-18";
  constexpr std::string_view kDefault = "2025-03-26";
  if (!params.is_object()) return kDefault;
  auto it = params.find("protocolVersion");
  if (it == params.end() || it->is_null()) return kDefault;
  if (!it->is_string()) return kLatest;
  const auto& v = it->get_ref<const std::string&>();
  if (v.empty()) return kDefault;
  if (v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05") return v;
  return kLatest;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Writes all of data, waiting out EINTR, partial writes and a non-blocking fd.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return Error("write: " + errText(errno));
  }
  return {};
}

}  // namespace

struct Server::Impl {
  struct Registered {
    ToolHandler handler;
    // This tool's element of the tools/list array; with writeSchema, the part before
    // the schema, and listTail the part after it.
    std::string listEntry;
    std::function<void(std::string&)> writeSchema;
    std::string listTail;
  };
  using Flights = std::multimap<std::string, common::ContextPtr>;
  struct Call {
    std::string id;  // the request id as JSON text
    Json params;
    common::ContextPtr ctx;
    Flights::iterator flight;
  };

  Impl(std::string n, std::string v) : name(std::move(n)), version(std::move(v)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeR = p[0];
      wakeW = p[1];
    }
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      sigR = p[0];
      sigW = p[1];
    }
    serveCtx.onCancel([this] {
      cancelFlights();
      if (wakeW >= 0) (void)!::write(wakeW, "x", 1);
      { common::MutexLock l(&qMu); }
      qCv.SignalAll();
      idleCv.SignalAll();
    });
  }

  ~Impl() {
    serveCtx.cancel();
    outClosed = true;
    closeQueue();
    stopNotes();
    joinThreads();
    for (int fd : {wakeR, wakeW, sigR, sigW}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // ---- tool registry ----

  static std::shared_ptr<const Registered> makeEntry(ToolEntry&& e) {
    auto r = std::make_shared<Registered>();
    r->handler = std::move(e.handler);
    std::string& s = r->listEntry;
    s = R"({"annotations":{},)";
    if (!e.tool.description.empty()) {
      s += R"("description":)";
      common::encodeJSONString(s, e.tool.description);
      s += ',';
    }
    s += R"("inputSchema":)";
    std::string tail = R"(,"name":)";
    common::encodeJSONString(tail, e.tool.name);
    tail += '}';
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

  // The tools/list answer. While every schema is held as text the result is built once
  // and kept until the registry changes. Schemas produced on demand are written as the
  // line is sent, in pieces, so the cost follows the bytes written and nothing of them
  // is kept between listings.
  Result<void> replyToolList(const std::string& id) {
    std::shared_ptr<const std::string> cached;
    std::vector<std::shared_ptr<const Registered>> entries;
    {
      common::MutexLock l(&regMu);
      bool produced = false;
      for (const auto& [n, t] : tools) produced = produced || static_cast<bool>(t->writeSchema);
      if (produced) {
        entries.reserve(tools.size());
        for (const auto& [n, t] : tools) entries.push_back(t);
      } else {
        if (!listCache) {
          auto s = std::make_shared<std::string>(R"({"tools":[)");
          bool first = true;
          for (const auto& [n, t] : tools) {
            if (!first) *s += ',';
            first = false;
            *s += t->listEntry;
          }
          *s += "]}";
          listCache = std::move(s);
        }
        cached = listCache;
      }
    }
    if (cached) return reply(resultLine(id, *cached));

    constexpr std::size_t kPiece = std::size_t{1} << 20;
    Result<void> w;
    {
      common::MutexLock l(&writeMu);
      if (outClosed.load()) return {};
      std::string buf = R"({"id":)";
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
        if (buf.size() >= kPiece) {
          w = writeAll(outFd, buf);
          if (!w.ok()) break;
          buf.clear();
          if (buf.capacity() > 4 * kPiece) buf.shrink_to_fit();
        }
      }
      if (w.ok()) {
        buf += "]}}\n";
        w = writeAll(outFd, buf);
      }
    }
    if (w.ok()) return w;
    Error e = w.error().wrap("failed to write response");
    common::logLine("Error handling message: " + e.message());
    return e;
  }

  std::shared_ptr<const Registered> findTool(const std::string& n) {
    common::MutexLock l(&regMu);
    auto it = tools.find(n);
    return it == tools.end() ? nullptr : it->second;
  }

  // ---- output ----

  Result<void> writeLine(std::string line) {
    line += '\n';
    common::MutexLock l(&writeMu);
    if (outClosed.load()) return {};
    return writeAll(outFd, line);
  }

  // Sends a response from the reading thread; a failure ends serving.
  Result<void> reply(std::string line) {
    auto w = writeLine(std::move(line));
    if (w.ok()) return w;
    Error e = w.error().wrap("failed to write response");
    common::logLine("Error handling message: " + e.message());
    return e;
  }

  // ---- notifications ----

  void notifyListChanged() {
    if (!initialized.load()) return;
    {
      common::MutexLock l(&noteMu);
      if (pendingNotes >= kNoteQueueSize) return;
      ++pendingNotes;
    }
    noteCv.Signal();
  }

  void noteLoop() {
    for (;;) {
      {
        common::MutexLock l(&noteMu);
        while (pendingNotes == 0 && !noteQuit) noteCv.Wait(&noteMu);
        if (pendingNotes == 0) return;
        --pendingNotes;
      }
      auto w = writeLine(std::string(kListChanged));
      if (!w.ok()) common::logLine("Error writing notification: " + w.error().message());
    }
  }

  void stopNotes() {
    {
      common::MutexLock l(&noteMu);
      noteQuit = true;
    }
    noteCv.SignalAll();
  }

  // ---- tool calls ----

  void cancelFlights() {
    std::vector<common::ContextPtr> all;
    {
      common::MutexLock l(&flightMu);
      for (auto& [id, c] : flights) all.push_back(c);
    }
    for (auto& c : all) c->cancel();
  }

  void cancelRequest(const Json& requestId) {
    if (!(requestId.is_string() || requestId.is_number())) return;
    auto key = common::encodeJSON(requestId);
    if (!key.ok()) return;
    std::vector<common::ContextPtr> hit;
    {
      common::MutexLock l(&flightMu);
      auto [b, e] = flights.equal_range(key.value());
      for (auto it = b; it != e; ++it) hit.push_back(it->second);
    }
    for (auto& c : hit) c->cancel();
  }

  std::string callTool(Call& c) {
    std::string toolName;
    Json args;
    if (c.params.is_object()) {
      auto it = c.params.find("name");
      if (it != c.params.end() && !it->is_null()) {
        if (!it->is_string()) return errorLine(c.id, kInvalidParams, "Invalid params: name must be a string");
        toolName = it->get_ref<const std::string&>();
      }
      auto a = c.params.find("arguments");
      if (a != c.params.end()) args = std::move(*a);
    } else if (!c.params.is_null()) {
      return errorLine(c.id, kInvalidParams, "Invalid params: params must be an object");
    }
    auto tool = findTool(toolName);
    if (!tool) return errorLine(c.id, kInvalidParams, "tool '" + toolName + "' not found: tool not found");
    common::argumentNumbers(args);
    CallToolRequest req{std::move(toolName), std::move(args)};
    try {
      auto r = tool->handler(*c.ctx, req);
      if (!r.ok()) return errorLine(c.id, kInternalError, r.error().message());
      return toolResultLine(c.id, r.value());
    } catch (const std::bad_alloc&) {
      return resultLine(c.id, kNoMemoryResult);
    } catch (const std::exception& e) {
      return errorLine(c.id, kInternalError, e.what());
    } catch (...) {
      return errorLine(c.id, kInternalError, "tool handler failed");
    }
  }

  // Runs one call and writes its response unless the call was cancelled.
  void runCall(Call& c) {
    std::string line;
    // Serving's own state is checked too: it is marked before the calls' contexts are.
    if (!c.ctx->cancelled() && !serveCtx.cancelled() && !abandoned) {
      try {
        line = callTool(c);
      } catch (const std::bad_alloc&) {
        // Building the response itself ran out of memory; the memory is back by now.
        line = resultLine(c.id, kNoMemoryResult);
      }
    }
    {
      common::MutexLock l(&flightMu);
      flights.erase(c.flight);
    }
    if (c.ctx->cancelled() || serveCtx.cancelled() || abandoned) return;
    auto w = writeLine(std::move(line));
    if (!w.ok()) common::logLine("Error writing tool response: " + w.error().message());
  }

  void startCall(std::string id, Json params) {
    Call c{std::move(id), std::move(params), std::make_shared<common::Context>(), {}};
    {
      common::MutexLock l(&flightMu);
      c.flight = flights.emplace(c.id, c.ctx);
    }
    if (serveCtx.cancelled()) c.ctx->cancel();
    bool queued = false;
    {
      common::MutexLock l(&qMu);
      if (!qClosed && queue.size() < kCallQueueSize) {
        queue.push_back(std::move(c));
        queued = true;
      }
    }
    if (queued) {
      qCv.Signal();
      return;
    }
    common::logLine("Tool call queue full, processing synchronously");
    runCall(c);
  }

  void workerLoop() {
    for (;;) {
      std::optional<Call> c;
      {
        common::MutexLock l(&qMu);
        while (queue.empty() && !qClosed) qCv.Wait(&qMu);
        if (queue.empty()) {
          if (--liveWorkers == 0) idleCv.SignalAll();
          return;
        }
        c.emplace(std::move(queue.front()));
        queue.pop_front();
      }
      runCall(*c);
    }
  }

  void closeQueue() {
    {
      common::MutexLock l(&qMu);
      qClosed = true;
    }
    qCv.SignalAll();
  }

  void joinThreads() {
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    workers.clear();
    if (noteThread.joinable()) noteThread.join();
    if (watcher.joinable()) watcher.join();
  }

  // ---- signals ----

  // Turns signals into cancellation. Once one has arrived, serving has `signalGrace`
  // to end; a reading thread that cannot (blocked writing to a client that does not
  // read) is not waited for: `signalOverdue` runs instead.
  void watchLoop() {
    using clock = std::chrono::steady_clock;
    bool signalled = false, overdueDone = false;
    clock::time_point deadline{};
    for (;;) {
      int timeout = -1;
      if (signalled && !overdueDone && signalOverdue) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
          overdueDone = true;  // an overdue action that returns is not repeated
          signalOverdue();
          continue;
        }
        timeout = static_cast<int>(left);
      }
      pollfd p{sigR, POLLIN, 0};
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return;
      char b[64];
      ssize_t n = ::read(sigR, b, sizeof b);
      bool quit = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (b[i] == 's') {
          serveCtx.cancel();
          if (!signalled) deadline = clock::now() + signalGrace;
          signalled = true;
        }
        if (b[i] == 'q') quit = true;
      }
      if (quit) return;
    }
  }

  // ---- reading ----

  Result<void> handleLine(std::string_view line) {
    auto parsed = common::parseJSON(line);
    if (!parsed.ok()) return reply(errorLine("null", kParseError, "Parse error"));
    Json& msg = parsed.value();
    if (!msg.is_object()) return reply(errorLine("null", kInvalidRequest, "Invalid Request"));

    auto idIt = msg.find("id");
    const bool hasId = idIt != msg.end();
    std::string id = "null";
    if (hasId) {
      if (!(idIt->is_string() || idIt->is_number() || idIt->is_null())) {
        return reply(errorLine("null", kInvalidRequest, "Invalid Request"));
      }
      auto enc = common::encodeJSON(*idIt);
      if (!enc.ok()) return reply(errorLine("null", kInvalidRequest, "Invalid Request"));
      id = std::move(enc).value();
    }

    auto ver = msg.find("jsonrpc");
    if (ver == msg.end() || !ver->is_string() || ver->get_ref<const std::string&>() != "2.0") {
      return reply(errorLine(id, kInvalidRequest, "Invalid JSON-RPC version"));
    }

    auto m = msg.find("method");
    Json params;
    if (auto p = msg.find("params"); p != msg.end()) params = std::move(*p);

    if (!hasId) {
      if (m != msg.end() && m->is_string()) handleNotification(m->get_ref<const std::string&>(), params);
      return {};
    }
    if (m == msg.end()) {
      // A response to nothing this server asked; nothing to answer.
      if (msg.contains("result") || msg.contains("error")) return {};
      return reply(errorLine(id, kInvalidRequest, "Invalid Request"));
    }
    if (!m->is_string()) return reply(errorLine(id, kInvalidRequest, "Invalid Request"));
    const std::string& method = m->get_ref<const std::string&>();

    if (method == "tools/call") {
      startCall(std::move(id), std::move(params));
      return {};
    }
    if (method == "ping") return reply(resultLine(id, "{}"));
    if (method == "tools/list") return replyToolList(id);
    if (method == "initialize") {
      initialized = true;
      std::string r = R"({"capabilities":{"tools":{"listChanged":true}},"protocolVersion":)";
      common::encodeJSONString(r, negotiateVersion(params));
      r += R"(,"serverInfo":{"name":)";
      common::encodeJSONString(r, name);
      r += R"(,"version":)";
      common::encodeJSONString(r, version);
      r += "}}";
      return reply(resultLine(id, r));
    }
    for (std::string_view kind : {"prompts", "resources", "logging"}) {
      if (method.size() > kind.size() && startsWith(method, kind) && method[kind.size()] == '/') {
        return reply(errorLine(id, kMethodNotFound, std::string(kind) + " not supported"));
      }
    }
    return reply(errorLine(id, kMethodNotFound, "Method " + method + " not found"));
  }

  void handleNotification(const std::string& method, const Json& params) {
    if (method != "notifications/cancelled" || !params.is_object()) return;
    auto it = params.find("requestId");
    if (it != params.end()) cancelRequest(*it);
  }

  Result<void> readError(int e) {
    std::string msg = "read: " + errText(e);
    common::logLine("Error reading input: " + msg);
    return Error(msg);
  }

  // Reads and handles lines until end of input (success), cancellation, a read
  // error or a failed response write.
  Result<void> readLoop(int inFd) {
    if (inFd < 0) return readError(EBADF);  // poll would skip it and wait forever
    std::string buf;
    std::size_t scan = 0;  // buf[0, scan) holds no line feed
    for (;;) {
      if (serveCtx.cancelled()) return Error(std::string(kCanceled));
      pollfd fds[2] = {{inFd, POLLIN, 0}, {wakeR, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return readError(errno);
      }
      if (fds[1].revents != 0) {
        drainFd(wakeR);
        continue;
      }
      if (fds[0].revents & POLLNVAL) return readError(EBADF);
      if (fds[0].revents == 0) continue;

      const std::size_t old = buf.size();
      buf.resize(old + kReadChunk);
      ssize_t got = ::read(inFd, buf.data() + old, kReadChunk);
      if (got < 0) {
        buf.resize(old);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return readError(errno);
      }
      buf.resize(old + static_cast<std::size_t>(got));
      if (got == 0) return {};  // end of input; an unterminated last line is dropped

      std::size_t start = 0;
      for (;;) {
        const void* nl = std::memchr(buf.data() + scan, '\n', buf.size() - scan);
        if (nl == nullptr) break;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
        auto r = handleLine(std::string_view(buf.data() + start, end - start));
        if (!r.ok()) return r;
        start = scan = end + 1;
        if (serveCtx.cancelled()) return Error(std::string(kCanceled));
      }
      if (start > 0) buf.erase(0, start);
      scan = buf.size();
      // A long line grew the buffer; give that memory back once the line is handled
      // rather than holding it for the rest of the session.
      if (buf.capacity() > kKeepReadCapacity && buf.size() <= kKeepReadCapacity / 2) buf.shrink_to_fit();
    }
  }

  Result<void> serve(int inFd, int outFdArg, bool handleSignals) {
    if (serveCtx.cancelled()) return Error(std::string(kCanceled));
    if (wakeR < 0 || sigR < 0) return Error("serve: cannot create wake-up pipes");
    bool expected = false;
    if (!serving.compare_exchange_strong(expected, true)) return Error("serve: already serving");
    joinThreads();
    drainFd(wakeR);
    drainFd(sigR);

    // A closed output must show up as a write error, not end the process.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);

    {
      common::MutexLock l(&writeMu);
      outFd = outFdArg;
    }
    outClosed = false;
    abandoned = false;
    initialized = false;
    {
      common::MutexLock l(&qMu);
      qClosed = false;
      liveWorkers = kWorkers;
    }
    {
      common::MutexLock l(&noteMu);
      pendingNotes = 0;
      noteQuit = false;
    }
    for (int i = 0; i < kWorkers; ++i) workers.emplace_back([this] { workerLoop(); });
    noteThread = std::thread([this] { noteLoop(); });

    struct sigaction oldInt {}, oldTerm {};
    if (handleSignals) {
      watcher = std::thread([this] { watchLoop(); });
      gSignalFd = sigW;
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGINT, &sa, &oldInt);
      ::sigaction(SIGTERM, &sa, &oldTerm);
    }

    auto r = readLoop(inFd);
    if (r.ok()) {
      // End of input: let queued and running calls answer first.
      closeQueue();
      common::MutexLock l(&qMu);
      while (liveWorkers != 0 && !serveCtx.cancelled()) idleCv.Wait(&qMu);
      if (liveWorkers != 0) r = Error(std::string(kCanceled));
    }
    if (r.ok()) {
      for (auto& t : workers) t.join();
      workers.clear();
      stopNotes();
      noteThread.join();
    } else {
      // Calls still running are abandoned: cancel them and stop writing.
      abandoned = true;
      outClosed = true;
      cancelFlights();
      closeQueue();
      stopNotes();
    }

    if (handleSignals) {
      ::sigaction(SIGINT, &oldInt, nullptr);
      ::sigaction(SIGTERM, &oldTerm, nullptr);
      gSignalFd = -1;
      (void)!::write(sigW, "q", 1);
      watcher.join();
    }
    initialized = false;
    serving = false;
    return r;
  }

  const std::string name;
  const std::string version;

  // Never held while a handler runs.
  common::Mutex regMu;
  std::map<std::string, std::shared_ptr<const Registered>> tools GUARDED_BY(regMu);
  std::shared_ptr<const std::string> listCache GUARDED_BY(regMu);

  std::atomic<bool> serving{false};
  std::atomic<bool> initialized{false};

  common::Context serveCtx;  // cancelled by Stop or a signal; stays cancelled
  int wakeR = -1, wakeW = -1;  // wakes the reading thread on cancellation
  int sigR = -1, sigW = -1;    // signal handler -> watcher thread

  // Every output line is written whole under writeMu.
  common::Mutex writeMu;
  int outFd GUARDED_BY(writeMu) = -1;
  std::atomic<bool> outClosed{false};
  std::atomic<bool> abandoned{false};  // serving ended in failure; queued calls are dropped

  // The call queue and its workers.
  common::Mutex qMu;
  common::CondVar qCv, idleCv;
  std::deque<Call> queue GUARDED_BY(qMu);
  bool qClosed GUARDED_BY(qMu) = false;
  int liveWorkers GUARDED_BY(qMu) = 0;
  std::vector<std::thread> workers;

  common::Mutex flightMu;
  Flights flights GUARDED_BY(flightMu);  // queued and running calls by request id

  // List-change notifications waiting for the writer thread.
  common::Mutex noteMu;
  common::CondVar noteCv;
  int pendingNotes GUARDED_BY(noteMu) = 0;
  bool noteQuit GUARDED_BY(noteMu) = false;
  std::thread noteThread;
  std::thread watcher;
  std::chrono::milliseconds signalGrace{0};
  std::function<void()> signalOverdue;  // set before Serve, read by the watcher
};

Server::Server(std::string name, std::string version)
    : impl_(std::make_unique<Impl>(std::move(name), std::move(version))) {}

Server::~Server() = default;

void Server::SetTools(std::vector<ToolEntry> tools) {
  std::map<std::string, std::shared_ptr<const Impl::Registered>> next;
  for (auto& e : tools) {
    std::string n = e.tool.name;
    next[std::move(n)] = Impl::makeEntry(std::move(e));
  }
  {
    common::MutexLock l(&impl_->regMu);
    impl_->tools.swap(next);
    impl_->listCache.reset();
  }
  impl_->notifyListChanged();
}

void Server::AddTools(std::vector<ToolEntry> tools) {
  std::vector<std::pair<std::string, std::shared_ptr<const Impl::Registered>>> made;
  made.reserve(tools.size());
  for (auto& e : tools) {
    std::string n = e.tool.name;
    made.emplace_back(std::move(n), Impl::makeEntry(std::move(e)));
  }
  {
    common::MutexLock l(&impl_->regMu);
    for (auto& [n, r] : made) impl_->tools[n] = std::move(r);
    impl_->listCache.reset();
  }
  impl_->notifyListChanged();
}

void Server::DeleteTools(const std::vector<std::string>& names) {
  std::size_t removed = 0;
  {
    common::MutexLock l(&impl_->regMu);
    for (const auto& n : names) removed += impl_->tools.erase(n);
    if (removed > 0) impl_->listCache.reset();
  }
  if (removed > 0) impl_->notifyListChanged();
}

common::Result<void> Server::Serve(int inFd, int outFd, bool handleSignals) {
  return impl_->serve(inFd, outFd, handleSignals);
}

void Server::Stop() { impl_->serveCtx.cancel(); }

void Server::SetSignalGrace(std::chrono::milliseconds grace, std::function<void()> overdue) {
  impl_->signalGrace = grace;
  impl_->signalOverdue = std::move(overdue);
}

}  // namespace mcp
