// Client floods and hostile input through the built binary: thousands of calls sent
// without waiting, thousands of invalid lines, one 64 MB line, nesting a million deep,
// invalid UTF-8 and NUL bytes, a closed standard output, end of input behind a flood
// of calls and termination while calls run. Figures (time to drain, peak memory) are
// printed for the reliability notes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/process.h"
#include "support/upstream.h"

namespace {

using common::Json;
using testsupport::kSanitized;
using testsupport::settledRSS;
using testsupport::statusKB;
using namespace std::chrono_literals;

using ::testing::HasSubstr;
using testsupport::resultIsError;
using testsupport::resultText;
using testsupport::callLine;
using testsupport::msSince;

// Reads n response lines; returns them parsed (a line that is not JSON fails the test).
std::vector<Json> readResponses(testsupport::Process& p, std::size_t n, std::chrono::milliseconds each = 30s) {
  std::vector<Json> out;
  out.reserve(n);
  while (out.size() < n) {
    auto line = p.readLine(each);
    if (!line) break;
    auto j = common::parseJSON(*line);
    EXPECT_TRUE(j.ok()) << "not JSON: " << line->substr(0, 200);
    if (!j.ok()) break;
    out.push_back(std::move(j).value());
  }
  return out;
}

// An upstream with one operation, "slow", that takes a few milliseconds per call.
class SlowUpstream {
 public:
  explicit SlowUpstream(std::chrono::milliseconds delay) {
    up.server().Get("/slow", [this, delay](const httplib::Request&, httplib::Response& res) {
      ++started;
      std::this_thread::sleep_for(delay);
      res.set_content(R"({"done":true})", "application/json");
    });
    up.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
    up.setDocument(R"({"paths":{"/slow":{"get":{"operationId":"slow","summary":"Slow operation"}}}})");
    up.start();
  }
  testsupport::Upstream up;
  std::atomic<int> started{0};  // requests that have reached the handler
};

// 10,000 calls sent without waiting: the queue fills, calls that find no room are
// answered "server busy" at once, and every id is answered exactly once, with the
// operation's result or that answer.
TEST(ClientFloods, TenThousandCallsWithoutWaiting) {
  SlowUpstream slow(2ms);
  auto p = testsupport::startServer(slow.up.url());
  ASSERT_TRUE(p->waitStderr("connected to " + slow.up.url() + "; loaded 1 tools"));
  constexpr long kCalls = 10'000;
  std::string burst;
  for (long id = 1; id <= kCalls; ++id) burst += callLine(std::to_string(id), "slow") + "\n";
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] { p->send(burst); });
  auto responses = readResponses(*p, kCalls);
  const auto drained = msSince(start);
  writer.join();

  ASSERT_EQ(responses.size(), static_cast<std::size_t>(kCalls));
  std::set<long> ids;
  int done = 0, busy = 0, other = 0;
  for (const auto& r : responses) {
    ASSERT_TRUE(r.contains("id") && r["id"].is_number()) << r;
    EXPECT_TRUE(ids.insert(r["id"].get<long>()).second) << "answered twice: " << r["id"];
    if (r.contains("result") && !resultIsError(r["result"]) && resultText(r["result"]) == "{\n  \"done\": true\n}") {
      ++done;
    } else if (r.contains("result") && resultIsError(r["result"]) &&
               resultText(r["result"]).find("server busy: ") == 0 &&
               resultText(r["result"]).find(" calls in progress; try again") != std::string::npos) {
      ++busy;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kCalls);
  EXPECT_EQ(other, 0);
  EXPECT_GE(done, 105);
  EXPECT_GT(busy, 0);
  EXPECT_THAT(p->stderrText(), HasSubstr("Tool call queue full, answering server busy\n"));
  std::printf("10,000 calls: answered in %lld ms (%d results, %d busy), peak VmHWM %ld kB\n", drained, done, busy,
              statusKB(p->pid(), "VmHWM"));
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// Invalid lines: each gets its own parse error, in order, and serving goes on.
TEST(ClientFloods, TenThousandInvalidLines) {
  auto p = testsupport::startServer("http://127.0.0.1:1");
  constexpr int kLines = 10'000;
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += (i % 3 == 0 ? "[" : i % 3 == 1 ? "{\"id\":" : "not json ") + std::to_string(i) + "\n";
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] { p->send(burst); });
  auto responses = readResponses(*p, kLines);
  const auto drained = msSince(start);
  writer.join();
  ASSERT_EQ(responses.size(), static_cast<std::size_t>(kLines));
  const Json parseError = Json::parse(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  int wrong = 0;
  for (const auto& r : responses) wrong += r != parseError;
  EXPECT_EQ(wrong, 0);
  std::printf("10,000 invalid lines: answered in %lld ms\n", drained);
  testsupport::Client c(*p);
  EXPECT_TRUE(c.request("ping"));
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// One 64 MB line, then nesting a million deep (valid and unterminated), then normal
// requests: each is answered, the memory of the big line is given back.
TEST(ClientFloods, HugeLineAndMillionDeepNesting) {
  auto p = testsupport::startServer("http://127.0.0.1:1");
  testsupport::Client c(*p);
  ASSERT_TRUE(c.initialize());
  const long before = statusKB(p->pid(), "VmRSS");

  const std::string pad(64u << 20, 'a');
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->sendLine(R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":")" + pad + "\"}}"));
  auto big = p->readLine(60s);
  const auto bigMs = msSince(start);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, R"({"id":"big","jsonrpc":"2.0","result":{}})");
  const long peak = statusKB(p->pid(), "VmHWM");
  const long after = settledRSS(p->pid(), before + 16 * 1024);
  std::printf("64 MB line: answered in %lld ms, VmRSS before %ld kB, after %ld kB, peak %ld kB\n", bigMs, before,
              after, peak);
  if (!kSanitized) {
    EXPECT_LT(after, before + 16 * 1024);
  }

  const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::size_t deep = 1'000'000;
  for (const std::string& line :
       {std::string(deep, '[') + std::string(deep, ']'), std::string(deep, '{'),
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + std::string(deep, '[') + std::string(deep, ']') + "}}"}) {
    ASSERT_TRUE(p->sendLine(line));
    EXPECT_EQ(p->readLine(30s), parseError);
  }
  EXPECT_TRUE(c.request("ping"));
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// Invalid UTF-8 and NUL bytes inside and outside strings: raw control bytes and bytes
// between tokens are parse errors; escaped NULs and invalid UTF-8 in strings are
// accepted and come back as valid UTF-8 JSON.
TEST(ClientFloods, InvalidUTF8AndNulBytes) {
  auto p = testsupport::startServer("http://127.0.0.1:1");
  const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::vector<std::string> bad = {
      std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\0", 42),
      std::string("\0{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", 42),
      std::string("{\"jsonrpc\":\"2.0\",\"id\":\"a\0b\",\"method\":\"ping\"}", 44),
      "{\"jsonrpc\":\"2.0\",\"id\":1,\xff\"method\":\"ping\"}",
      "\xef\xbb\xbf{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",
  };
  for (const auto& line : bad) {
    ASSERT_TRUE(p->sendLine(line));
    EXPECT_EQ(p->readLine(), parseError) << testing::PrintToString(line);
  }
  // Strings with invalid UTF-8, lone surrogates and escaped NULs.
  const std::vector<std::string> odd = {
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\xfe\",\"method\":\"ping\"}",
      R"({"jsonrpc":"2.0","id":"\ud800x\u0000","method":"ping"})",
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"searchOperations\","
      "\"arguments\":{\"query\":\"\xc3\x28\\u0000\xed\xa0\x80\"}}}",
      "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"tools/call\",\"params\":{\"name\":\"callOperation\","
      "\"arguments\":{\"name\":\"\xf0\x28\x8c\x28\\u0000\",\"arguments\":{\"\xff\":\"\\u0000\"}}}}",
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"\xff\\u0000\",\"arguments\":{}}}",
  };
  for (const auto& line : odd) {
    ASSERT_TRUE(p->sendLine(line));
    auto out = p->readLine();
    ASSERT_TRUE(out) << testing::PrintToString(line);
    EXPECT_TRUE(common::isValidJSON(*out)) << *out;
    EXPECT_THAT(*out, ::testing::Not(HasSubstr("\xff"))) << *out;
  }
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// 10,000 calls written at once and the input closed behind them, the output read to its
// end: end of input is not the end of the client, so every id is answered exactly once,
// with the operation's result or "server busy" where the queue was full, and the
// process exits 0.
TEST(ClientFloods, EndOfInputAfterTenThousandCallsAnswersEachOnce) {
  SlowUpstream slow(2ms);
  auto p = testsupport::startServer(slow.up.url());
  ASSERT_TRUE(p->waitStderr("connected to " + slow.up.url() + "; loaded 1 tools"));
  constexpr long kCalls = 10'000;
  std::string burst;
  for (long id = 1; id <= kCalls; ++id) burst += callLine(std::to_string(id), "slow") + "\n";
  std::thread writer([&] {
    p->send(burst);
    p->closeStdin();
  });
  const auto status = p->wait(120s);
  writer.join();
  ASSERT_TRUE(status) << "still running 120 s after the input";
  EXPECT_EQ(*status, 0) << p->stderrText();
  p->drainOutput();
  const std::string out = p->stdoutText();
  std::set<long> ids;
  int done = 0, busy = 0;
  std::size_t lines = 0;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    ++lines;
    auto r = common::parseJSON(out.substr(at, nl - at));
    ASSERT_TRUE(r.ok()) << out.substr(at, 200);
    const Json& j = r.value();
    ASSERT_TRUE(j.contains("id") && j["id"].is_number() && j.contains("result")) << j;
    EXPECT_TRUE(ids.insert(j["id"].get<long>()).second) << "answered twice: " << j["id"];
    const std::string text = resultText(j["result"]);
    if (!resultIsError(j["result"]) && text == "{\n  \"done\": true\n}") {
      ++done;
    } else {
      EXPECT_TRUE(resultIsError(j["result"]) && text.rfind("server busy: ", 0) == 0) << j;
      ++busy;
    }
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kCalls));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(slow.started.load(), done);  // every call that reached the API was answered
  EXPECT_GE(done, 105);
  std::printf("10,000 calls and end of input: %d results, %d busy\n", done, busy);
  EXPECT_EQ(p->stderrText().find("serve:"), std::string::npos) << p->stderrText();
}

// Termination while calls run: serving is cancelled, the process exits 1 with
// "serve: context canceled" promptly, without waiting for the calls.
TEST(ClientFloods, TerminationWhileCallsRun) {
  SlowUpstream slow(2s);
  // The fatal end leaves the workers running by design; a TSan build of the binary
  // must not report that as a thread leak.
  auto p = testsupport::startServer(slow.up.url(), {{"TSAN_OPTIONS", "halt_on_error=1:report_thread_leaks=0"}});
  ASSERT_TRUE(p->waitStderr("connected to "));
  std::string burst;
  for (long id = 1; id <= 20; ++id) burst += callLine(std::to_string(id), "slow") + "\n";
  ASSERT_TRUE(p->send(burst));
  // Every worker is inside a call.
  for (int i = 0; i < 1000 && slow.started.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(slow.started.load(), 5);
  const auto start = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5s), 1) << p->stderrText();
  EXPECT_LT(msSince(start), 3000);  // the calls would take 2 s more
  EXPECT_TRUE(p->waitStderr("serve: context canceled\n", 1s)) << p->stderrText();
  const std::string out = p->stdoutText();
  ASSERT_TRUE(out.empty() || out.back() == '\n');
  std::size_t start2 = 0;
  while (start2 < out.size()) {
    std::size_t nl = out.find('\n', start2);
    EXPECT_TRUE(common::isValidJSON(std::string_view(out).substr(start2, nl - start2)));
    start2 = nl + 1;
  }
}

// Standard output closed by the client (the pipe's reader is gone): the first response
// fails with a broken pipe, which ends serving; the process exits 1 promptly with
// "serve: failed to write response: ..." rather than dying of SIGPIPE or spinning.
TEST(ClientFloods, ClosedStandardOutput) {
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::setenv("KORVAXIS_API_URL", "http://127.0.0.1:1", 1);
    execl(KORVAXIS_BIN, KORVAXIS_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::signal(SIGPIPE, SIG_IGN);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(out[0]);  // nobody reads the server's output
  const std::string lines = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"searchOperations","arguments":{}}})"
                            "\n";
  EXPECT_EQ(write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && msSince(start) < 10'000) std::this_thread::sleep_for(10ms);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string errText;
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) errText.append(buf, static_cast<std::size_t>(n));
  close(in[1]);
  close(err[0]);
  ASSERT_EQ(done, pid) << "still running after 10 s";
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(errText, HasSubstr("Error handling message: failed to write response: "));
  EXPECT_THAT(errText, HasSubstr("serve: failed to write response: "));
  std::printf("closed stdout: exit %d after %lld ms\n", WEXITSTATUS(status), msSince(start));
}

}  // namespace
