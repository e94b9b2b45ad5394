// Upstream faults through the built binary: refused connections, stalls, resets,
// redirect loops, a 100 MB answer, a document that breaks, a 50 MB document. The
// upstream is a small socket server that answers one request per connection, so each
// fault can be produced exactly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/reconciler_testing.h"
#include "common/json.h"
#include "common/log.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/logcapture.h"
#include "support/peer.h"
#include "support/upstream.h"

namespace {

using common::Json;
using testsupport::kSanitized;
using testsupport::settledRSS;
using testsupport::statusKB;
using namespace std::chrono_literals;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::resultIsError;
using testsupport::resultText;

// ---- a one-request-per-connection socket upstream ----

class SocketUpstream {
 public:
  // Called with the connected socket and the request head; writes the answer. The
  // connection is closed when it returns.
  using Handler = std::function<void(SocketUpstream&, int fd, const std::string& head)>;

  explicit SocketUpstream(Handler h) : handler_(std::move(h)) {
    // Reserve a port now; listening starts with listen().
    ::close(testsupport::bindLoopback(port_));
  }
  ~SocketUpstream() {
    unlisten();
    stopping_ = true;
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stopping_; }

  void listen() {
    if (listenFd_ >= 0) return;
    listenFd_ = testsupport::bindLoopback(port_);
    if (::listen(listenFd_, 64) != 0) throw std::runtime_error("listen failed");
    acceptStop_ = false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  // Stops listening: new connections are refused.
  void unlisten() {
    if (listenFd_ < 0) return;
    acceptStop_ = true;
    acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
  }

  // Writes all of data; false when the peer is gone.
  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Holds the connection silently until the peer closes it or the server stops.
  void stall(int fd) const {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
  // Makes the coming close send a reset instead of an orderly end.
  static void resetOnClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  void acceptLoop() {
    while (!acceptStop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) handler_(*this, fd, head);
    ::close(fd);
  }

  Handler handler_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> acceptStop_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

std::string requestPath(const std::string& head) {
  auto sp = head.find(' ');
  auto sp2 = head.find(' ', sp + 1);
  return head.substr(sp + 1, sp2 - sp - 1);
}

std::string response(int code, const std::string& reason, const std::string& type, const std::string& body,
                     const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// One GET operation per path, named by its operationId.
std::string documentFor(const std::map<std::string, std::string>& pathToId) {
  Json paths = Json::object();
  for (const auto& [path, id] : pathToId) {
    paths[path]["get"] = {{"operationId", id}, {"summary", id}, {"responses", {{"200", {{"description", "ok"}}}}}};
  }
  return Json{{"openapi", "3.0.3"}, {"info", {{"title", "faults"}, {"version", "1"}}}, {"paths", paths}}.dump();
}


Json callOp(testsupport::Client& c, const std::string& name, std::chrono::milliseconds timeout = 20s) {
  auto r = c.call("callOperation", {{"name", name}, {"arguments", Json::object()}}, timeout);
  return r ? *r : Json();
}

// Every standard-output byte is a complete JSON-RPC line.
void expectOnlyJSONLines(const std::string& out) {
  ASSERT_TRUE(out.empty() || out.back() == '\n');
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    auto line = std::string_view(out).substr(start, nl - start);
    ASSERT_TRUE(common::isValidJSON(line)) << "not JSON: " << line.substr(0, 200);
    start = nl + 1;
  }
}

// The largest body a call may hold (64 MiB decoded); one byte more fails the call.
constexpr std::size_t kBigBody = 64u << 20;

const std::map<std::string, std::string> kFaultPaths = {
    {"/ok", "ok"},
    {"/reset-head", "resetHead"},
    {"/reset-body", "resetBody"},
    {"/stall-head", "stallHead"},
    {"/stall-body", "stallBody"},
    {"/loop", "redirectLoop"},
    {"/big", "big"},
};

void faultyUpstream(SocketUpstream& s, int fd, const std::string& head) {
  const std::string path = requestPath(head);
  if (path == "/openapi.json") {
    SocketUpstream::sendAll(fd, response(200, "OK", "application/json", documentFor(kFaultPaths)));
  } else if (path == "/ok") {
    SocketUpstream::sendAll(fd, response(200, "OK", "application/json", R"({"ok":true})"));
  } else if (path == "/reset-head") {
    SocketUpstream::resetOnClose(fd);
  } else if (path == "/reset-body") {
    SocketUpstream::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n0123456789");
    // The reset comes once the head has been read, so the failure is one of the body.
    EXPECT_TRUE(testsupport::waitPeerRead(fd));
    SocketUpstream::resetOnClose(fd);
  } else if (path == "/stall-head") {
    s.stall(fd);
  } else if (path == "/stall-body") {
    SocketUpstream::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n0123456789");
    s.stall(fd);
  } else if (path == "/loop") {
    SocketUpstream::sendAll(fd, response(302, "Found", "text/plain", "", "Location: /loop\r\n"));
  } else if (path == "/big") {
    const std::string chunk(1 << 20, 'x');
    if (!SocketUpstream::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                         std::to_string(kBigBody) + "\r\nConnection: close\r\n\r\n")) {
      return;
    }
    for (std::size_t sent = 0; sent < kBigBody && !s.stopping(); sent += chunk.size()) {
      if (!SocketUpstream::sendAll(fd, chunk)) return;
    }
  } else {
    SocketUpstream::sendAll(fd, response(404, "Not Found", "text/plain", "no such path"));
  }
}

// Resets, redirect loops and stalls give their documented results; stalled calls hold
// only their own worker and end when cancelled, so the process still answers and ends
// at once on end of input.
TEST(UpstreamFaults, ResetsRedirectLoopsAndStallsThroughTheBinary) {
  SocketUpstream up(faultyUpstream);
  up.listen();
  auto p = testsupport::startServer(up.url());
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  ASSERT_TRUE(p->waitStderr("connected to " + up.url() + "; loaded 7 tools"));

  struct Case {
    std::string op, prefix, detail;
  };
  const std::vector<Case> cases = {
      {"resetHead", "network error: GET \"" + up.url() + "/reset-head\": ", ""},
      {"resetBody", "read response: ", ""},
      {"redirectLoop", "network error: ", "stopped after 10 redirects"},
  };
  for (const auto& k : cases) {
    Json r = callOp(c, k.op);
    ASSERT_TRUE(r.is_object()) << k.op;
    EXPECT_TRUE(resultIsError(r)) << k.op;
    EXPECT_THAT(resultText(r), StartsWith(k.prefix)) << k.op;
    EXPECT_THAT(resultText(r), HasSubstr(k.detail)) << k.op;
  }

  // Two calls that stall (before the head, inside the body), sent without waiting.
  const long stallHead = c.nextId(), stallBody = c.nextId();
  for (auto [id, op] : {std::pair{stallHead, "stallHead"}, std::pair{stallBody, "stallBody"}}) {
    Json req = {{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "callOperation"}, {"arguments", {{"name", op}, {"arguments", Json::object()}}}}}};
    ASSERT_TRUE(p->sendLine(req.dump()));
  }
  std::this_thread::sleep_for(300ms);
  // The rest of the server is unaffected.
  EXPECT_TRUE(c.request("ping", nullptr, 5s));
  Json ok = callOp(c, "ok", 5s);
  ASSERT_TRUE(ok.is_object());
  EXPECT_FALSE(resultIsError(ok)) << ok;

  for (long id : {stallHead, stallBody}) {
    Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
    ASSERT_TRUE(p->sendLine(note.dump()));
  }
  const auto closedAt = std::chrono::steady_clock::now();
  p->closeStdin();
  EXPECT_EQ(p->wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 3s);
  const std::string out = p->stdoutText();
  expectOnlyJSONLines(out);
  // Cancelled calls are not answered.
  for (long id : {stallHead, stallBody}) {
    EXPECT_EQ(out.find("\"id\":" + std::to_string(id) + ","), std::string::npos) << id;
  }
}

// The largest answer a call may hold (64 MiB; it was 100 MB before bodies were
// bounded) reaches the client whole, and the memory it took is given back.
TEST(UpstreamFaults, HundredMegabyteAnswerIsDeliveredAndMemoryReturns) {
  SocketUpstream up(faultyUpstream);
  up.listen();
  auto p = testsupport::startServer(up.url());
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  ASSERT_TRUE(p->waitStderr("connected to "));
  ASSERT_TRUE(callOp(c, "ok").is_object());
  const long before = statusKB(p->pid(), "VmRSS");

  for (int round = 0; round < 2; ++round) {
    Json big = callOp(c, "big", 120s);
    ASSERT_TRUE(big.is_object()) << "round " << round;
    EXPECT_FALSE(resultIsError(big));
    EXPECT_EQ(resultText(big).size(), kBigBody);
    EXPECT_EQ(resultText(big).find_first_not_of('x'), std::string::npos);
  }
  const long peak = statusKB(p->pid(), "VmHWM");
  const long after = settledRSS(p->pid(), before + 16 * 1024);
  std::printf("64 MiB answer: VmRSS before %ld kB, after %ld kB, peak %ld kB\n", before, after, peak);
  // Body, result text and response line each took about 64 MiB at the peak; afterwards
  // the process is back within 16 MB of where it was.
  EXPECT_GT(peak, before + 100 * 1024);
  if (!kSanitized) {
    EXPECT_LT(after, before + 16 * 1024) << "before " << before << " kB, after " << after << " kB";
  }

  Json ok = callOp(c, "ok");
  ASSERT_TRUE(ok.is_object());
  EXPECT_FALSE(resultIsError(ok));
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// Upstream down at start: one "not reachable" line; a call meets the empty registry.
// When the upstream comes up, the next pass logs the reconnection and its operations
// become callable; when it refuses connections again, calls answer with network errors.
TEST(UpstreamFaults, RefusedAtStartThenReachableThenRefused) {
  SocketUpstream up(faultyUpstream);  // not listening yet: connections are refused
  auto p = testsupport::startServer(up.url());
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  ASSERT_TRUE(p->waitStderr("Korvaxis not reachable at " + up.url() + " (fetch "));
  EXPECT_THAT(p->stderrText(), HasSubstr("); will keep retrying every 10s\n"));
  Json none = callOp(c, "ok");
  ASSERT_TRUE(none.is_object());
  EXPECT_TRUE(resultIsError(none));

  up.listen();
  ASSERT_TRUE(p->waitStderr("reconnected to " + up.url() + "; loaded 7 tools\n", 15s)) << p->stderrText();
  Json ok = callOp(c, "ok");
  ASSERT_TRUE(ok.is_object());
  EXPECT_FALSE(resultIsError(ok)) << ok;

  up.unlisten();
  Json refused = callOp(c, "ok");
  ASSERT_TRUE(refused.is_object());
  EXPECT_TRUE(resultIsError(refused));
  EXPECT_THAT(resultText(refused), StartsWith("network error: GET \"" + up.url() + "/ok\": "));
  // Only one "not reachable" line for the whole run.
  const std::string err = p->stderrText();
  EXPECT_EQ(err.find("not reachable"), err.rfind("not reachable"));
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// A document that turns invalid is reported with its parse error, and the last good
// registry stays in use.
TEST(UpstreamFaults, BrokenDocumentKeepsTheLastGoodRegistry) {
  testsupport::Upstream up;
  up.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  up.setDocument(documentFor({{"/ok", "ok"}}));
  up.start();
  auto p = testsupport::startServer(up.url());
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  ASSERT_TRUE(p->waitStderr("connected to " + up.url() + "; loaded 1 tools"));

  up.setDocument(R"({"paths": {"/ok": {"get": {"operationId": "ok", "operationId": "dup"}}}})");
  ASSERT_TRUE(p->waitStderr("lost connection to " + up.url() + " (parse spec: ", 15s)) << p->stderrText();
  EXPECT_THAT(p->stderrText(), HasSubstr("); existing tools will return network errors until it returns\n"));
  Json ok = callOp(c, "ok");
  ASSERT_TRUE(ok.is_object());
  EXPECT_FALSE(resultIsError(ok)) << ok;
  EXPECT_EQ(resultText(ok), "{\n  \"ok\": true\n}");
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// A 50 MB document (2,000 operations with long descriptions) loads; the fetch buffers
// and the parse's records are released.
TEST(UpstreamFaults, FiftyMegabyteDocumentLoads) {
  Json paths = Json::object();
  const std::string filler(26 * 1024, 'd');
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "op" + std::to_string(i);
    paths["/items/" + id]["get"] = {{"operationId", id},
                                    {"tags", Json::array({"Items"})},
                                    {"summary", "Item " + std::to_string(i)},
                                    {"description", filler}};
  }
  const std::string doc = Json{{"openapi", "3.0.3"}, {"paths", paths}}.dump();
  ASSERT_GT(doc.size(), 50u << 20);
  testsupport::Upstream up;
  up.setDocument(doc);
  up.start();
  const auto start = std::chrono::steady_clock::now();
  auto p = testsupport::startServer(up.url());
  // The first pass runs before serving begins, so wait for it before the first request.
  ASSERT_TRUE(p->waitStderr("connected to " + up.url() + "; loaded 2000 tools", 120s)) << p->stderrText();
  const auto loaded = std::chrono::steady_clock::now() - start;
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  // The search waits for the registry built beside serving: its index reads 50 MB of
  // descriptions, which takes seconds in the sanitizer builds.
  auto r = c.call("searchOperations", {{"query", "Item 1999"}}, 60s);
  ASSERT_TRUE(r);
  EXPECT_THAT(resultText(*r), HasSubstr("op1999"));
  const long rss = statusKB(p->pid(), "VmRSS"), peak = statusKB(p->pid(), "VmHWM");
  std::printf("50 MB document: loaded in %lld ms, VmRSS %ld kB, peak %ld kB\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(loaded).count()), rss,
              peak);
  // The registry keeps each description once, and the search index no more than its
  // words' postings. Had the fetch kept the document's bytes, or the parse its own
  // copies of the descriptions, the resident size would exceed twice the
  // descriptions and the document taken together.
  const long held = static_cast<long>((2 * 2000 * filler.size() + doc.size()) / 1024);
  if (!kSanitized) {
    EXPECT_LT(rss, held);
  }
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// A document that flips between valid and broken on every fetch: each change of state
// is logged once, every valid pass rebuilds the registry, and the broken passes never
// replace it.
TEST(UpstreamFaults, DocumentFlippingEveryPass) {
  testsupport::LogCapture capture;
  std::atomic<int> served{0};
  const std::string good = documentFor({{"/a", "a"}, {"/b", "b"}});
  SocketUpstream up([&](SocketUpstream&, int fd, const std::string&) {
    const std::string body = served++ % 2 == 0 ? good : std::string("{\"paths\": [}");
    SocketUpstream::sendAll(fd, response(200, "OK", "application/json", body));
  });
  up.listen();
  std::vector<std::size_t> updates;
  std::atomic<int> passes{0};
  cmd::plainReconciler rec([&](const std::vector<specloader::ToolSpec>& specs) { updates.push_back(specs.size()); },
                      up.url(), 20ms, [&](const std::string& url) {
                        ++passes;
                        return specloader::FetchRaw(url);
                      });
  rec.reconcile();
  std::thread loop([&] { rec.loop(); });
  for (int i = 0; i < 1000 && passes.load() < 8; ++i) std::this_thread::sleep_for(5ms);
  rec.stop();
  loop.join();
  const std::vector<std::string> logs = capture.take();

  const int n = passes.load();
  ASSERT_GE(n, 8);
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(logs[0], "connected to " + up.url() + "; loaded 2 tools");
  for (int i = 1; i < n; ++i) {
    if (i % 2 == 1) {
      EXPECT_THAT(logs[static_cast<std::size_t>(i)], StartsWith("lost connection to " + up.url() + " (parse spec: "));
    } else {
      EXPECT_EQ(logs[static_cast<std::size_t>(i)], "reconnected to " + up.url() + "; loaded 2 tools");
    }
  }
  EXPECT_EQ(updates, std::vector<std::size_t>(static_cast<std::size_t>((n + 1) / 2), 2u));
  EXPECT_EQ(rec.connected(), n % 2 == 1);
}

}  // namespace
