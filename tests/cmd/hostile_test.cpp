// The built binary against a hostile client and a hostile upstream: a client that
// stops reading, an unread standard error, a document larger than the memory the
// process may use, a base URL without a scheme, and texts that try to forge log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/fixed_answer.h"
#include "support/gated_upstream.h"
#include "support/process.h"
#include "support/upstream.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using testsupport::resultIsError;
using testsupport::resultText;

constexpr const char* kClosedPort = "http://127.0.0.1:1";
// The fatal end leaves threads running by design; a TSan build of the binary must
// not report that as a thread leak.
const std::map<std::string, std::string> kTsanEnv = {{"TSAN_OPTIONS", "halt_on_error=1:report_thread_leaks=0"}};

// Waits until cond holds, checking every 10 ms; false after timeout.
template <typename Cond>
bool waitFor(Cond cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string pingLine(long id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

// Every line the child wrote to standard output, read to its end.
std::vector<std::string> remainingLines(testsupport::Process& p) {
  std::vector<std::string> lines;
  while (auto l = p.readLine(10s)) lines.push_back(*l);
  return lines;
}

// A client that sends requests and never reads: once the output pipe is full the
// reading thread blocks in write(1). A termination signal still ends the process
// at once, with status 1 and its log line, and standard output holds whole lines.
TEST(HostileClient, SignalWhileTheClientDoesNotRead) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = testsupport::startServer(kClosedPort, kTsanEnv, {.readStdout = false, .readStderr = true});
    ASSERT_TRUE(p->waitStderr("Korvaxis not reachable at "));  // serving is about to begin
    // More answers than the output pipe holds, fewer requests than the reader and the
    // input pipe take in before it blocks: the sending thread never blocks for good.
    std::thread sender([&] {
      std::string burst;
      for (long id = 1; id <= 2600; ++id) burst += pingLine(id) + "\n";
      p->send(burst);
    });
    const bool blocked = waitFor([&] { return testsupport::blockedInWrite(p->pid(), p->pid(), 1); }, 20s);
    const auto start = std::chrono::steady_clock::now();
    p->signal(sig);
    const auto status = p->wait(10s);
    const auto took = std::chrono::steady_clock::now() - start;
    p->startReading();
    sender.join();
    ASSERT_TRUE(blocked) << "the reading thread never blocked on standard output";
    EXPECT_EQ(status, 1) << "signal " << sig;
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(p->waitStderr("serve: context canceled\n", 1s)) << p->stderrText();
    const auto lines = remainingLines(*p);
    EXPECT_GT(lines.size(), 1000u);
    for (const auto& l : lines) ASSERT_TRUE(common::isValidJSON(l)) << l;
  }
}

// Nobody drains standard error and it is full: with 5 calls running and 100 queued,
// the next call makes the reading thread log "Tool call queue full", and that write
// blocks. A termination signal still ends the process promptly with status 1.
TEST(HostileClient, SignalWhileStandardErrorIsNotDrained) {
  testsupport::GatedUpstream gated;
  auto p = testsupport::startServer(gated.up.url(), kTsanEnv, {.readStdout = true, .readStderr = false});
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());  // answered after the first pass
  ASSERT_TRUE(p->fillStderr());
  std::string burst;
  for (long id = 1; id <= 110; ++id) burst += testsupport::callLine(std::to_string(id), "slow") + "\n";
  ASSERT_TRUE(p->send(burst));
  const bool blocked = waitFor([&] { return testsupport::blockedInWrite(p->pid(), p->pid(), 2); }, 20s);
  const auto start = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  const auto status = p->wait(10s);
  const auto took = std::chrono::steady_clock::now() - start;
  gated.release();
  ASSERT_TRUE(blocked) << "the reading thread never blocked on standard error";
  EXPECT_EQ(status, 1);
  EXPECT_LT(took, 5s);
}

// ---- a hostile upstream ----

// Texts from the document and from the upstream's answer reach the log inside error
// causes; their control characters are escaped, so nobody can forge a log line or
// send terminal escapes to whoever reads standard error.
TEST(HostileUpstream, LogLinesStayOneLineOfPlainText) {
  testsupport::Upstream up;
  up.setDocument(R"({"paths":{"/a\nb 2024/01/01 00:00:00 connected to x; loaded 9 tools":5}})");
  up.start();
  testsupport::FixedAnswer esc("HTTP/1.1 503 Bad\x1b]0;owned\x07\x1b[2J\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {up.url(), "decode spec: paths./a\\nb 2024/01/01 00:00:00 connected to x; loaded 9 tools: "},
           {esc.url(), "status 503 Bad\\x1b]0;owned\\x07\\x1b[2J)"},
       }) {
    auto p = testsupport::startServer(url);
    ASSERT_TRUE(p->waitStderr("; will keep retrying every 10s\n")) << p->stderrText();
    p->closeStdin();
    EXPECT_EQ(p->wait(), 0);
    const std::string err = p->stderrText();
    EXPECT_THAT(err, HasSubstr(shown));
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  }
}

// A base URL without a scheme is refused by the document fetch as by the dispatcher,
// and the start-up line says why, rather than loading tools that can never be called.
TEST(HostileUpstream, BaseURLWithoutSchemeIsRefusedAtStartUp) {
  testsupport::Upstream up;
  up.setDocument(Json{{"paths", {{"/ok", {{"get", {{"operationId", "ok"}}}}}}}}.dump());
  up.start();
  const std::string base = "127.0.0.1:" + std::to_string(up.port());
  auto p = testsupport::startServer(base);
  ASSERT_TRUE(p->waitStderr("; will keep retrying every 10s\n")) << p->stderrText();
  EXPECT_THAT(p->stderrText(), HasSubstr("Korvaxis not reachable at " + base + " (fetch " + base +
                                         "/openapi.json: parse \"" + base + "/openapi.json\": "));
  EXPECT_TRUE(up.requests().empty());
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

constexpr std::size_t kBigDocument = std::size_t{300} << 20;

// A periodic pass that receives a document larger than the memory the process may
// still map fails like any other pass: logged, and the last good registry serves on.
TEST(HostileUpstream, DocumentLargerThanTheMemoryLimitFailsThePass) {
  if (testsupport::kSanitized) GTEST_SKIP() << "sanitizers reserve address space that a limit would cut into";
  testsupport::Upstream up;
  std::atomic<bool> big{false};
  up.server().Get("/v/openapi.json", [&](const httplib::Request&, httplib::Response& res) {
    if (!big) {
      res.set_content(Json{{"paths", {{"/ok", {{"get", {{"operationId", "ok"}}}}}}}}.dump(), "application/json");
      return;
    }
    // {"paths":{},"x":"aaa…"} streamed, never held whole here.
    const std::string head = R"({"paths":{},"x":")", tail = R"("})";
    res.set_content_provider(kBigDocument, "application/json",
                             [head, tail](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               static const std::string filler(1 << 16, 'a');
                               std::string piece;
                               for (std::size_t at = offset; at < offset + length && piece.size() < filler.size();) {
                                 if (at < head.size()) {
                                   piece += head[at++];
                                 } else if (at >= kBigDocument - tail.size()) {
                                   piece += tail[at++ - (kBigDocument - tail.size())];
                                 } else {
                                   const std::size_t n = std::min({filler.size() - piece.size(),
                                                                   offset + length - at,
                                                                   kBigDocument - tail.size() - at});
                                   piece.append(filler, 0, n);
                                   at += n;
                                 }
                               }
                               return sink.write(piece.data(), piece.size());
                             });
  });
  up.server().Get("/v/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  up.start();
  const std::string base = up.url() + "/v";
  auto p = testsupport::startServer(base);
  ASSERT_TRUE(p->waitStderr("connected to " + base + "; loaded 1 tools")) << p->stderrText();

  // Room for the process as it is and 200 MB more: less than the document needs.
  const long vmKB = testsupport::statusKB(p->pid(), "VmSize");
  ASSERT_GT(vmKB, 0);
  rlimit old{}, lim{};
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_AS, nullptr, &old), 0);
  lim.rlim_cur = static_cast<rlim_t>(vmKB) * 1024 + (rlim_t{200} << 20);
  lim.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_AS, &lim, nullptr), 0);

  big = true;
  ASSERT_TRUE(p->waitStderr("lost connection to " + base + " (", 40s)) << p->stderrText();
  EXPECT_THAT(p->stderrText(), HasSubstr("); existing tools will return network errors until it returns\n"));
  // The body outgrows the limit while it arrives, or the parse does.
  EXPECT_THAT(p->stderrText(), AnyOf(HasSubstr("/openapi.json: cannot allocate memory for the response)"),
                                     HasSubstr(" (out of memory)")));
  testsupport::Client c(*p);
  auto r = c.call("callOperation", {{"name", "ok"}, {"arguments", Json::object()}}, 20s);
  ASSERT_TRUE(r) << p->stderrText();
  EXPECT_FALSE(resultIsError(*r)) << *r;
  EXPECT_EQ(resultText(*r), "{\n  \"ok\": true\n}");
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
