// The built binary against answers and clients that try to take its memory or its
// reading thread: compressed and deeply nested answers under an address-space limit,
// an announced length that never arrives, a stalled API with a full call queue, end of
// input while calls run and with the client gone, batches, number texts, duplicate
// operation names, tab-indented JSON and YAML aliases of long texts. Figures are
// printed for the reliability notes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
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
using ::testing::HasSubstr;
using testsupport::resultIsError;
using testsupport::resultText;

using testsupport::callLine;
using testsupport::GatedUpstream;
using testsupport::msSince;

Json getOp(const std::string& id) { return {{"get", {{"operationId", id}}}}; }

// size bytes of zeros, gzip-compressed.
std::string gzipZeros(std::size_t size) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = size;;) {
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int r;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      r = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (r == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

// Limits the child's address space to what it maps now and extra bytes more.
void limitAddressSpace(pid_t pid, std::size_t extra) {
  const long vmKB = testsupport::statusKB(pid, "VmSize");
  ASSERT_GT(vmKB, 0);
  rlimit old{}, lim{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &old), 0);
  lim.rlim_cur = static_cast<rlim_t>(vmKB) * 1024 + extra;
  lim.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &lim, nullptr), 0);
}

// The size of prettyJSON of depth nested arrays whose innermost one holds n times 1:
// an opening line per level, one line per element at the deepest indentation, a
// closing line per level.
std::size_t nestedPrettySize(std::size_t depth, std::size_t n) {
  std::size_t size = 1;                                          // "["
  for (std::size_t k = 1; k < depth; ++k) size += 1 + 2 * k + 1;  // "\n" indent "["
  size += n * (1 + 2 * depth + 1) + (n - 1);                      // "\n" indent "1", commas
  for (std::size_t k = 0; k < depth; ++k) size += 1 + 2 * k + 1;  // "\n" indent "]"
  return size;
}

// Answers of a few megabytes' wire size that decode or print to far more than a call
// may hold fail that call with a text naming what was too large; under a tight
// address-space limit the process serves on, and an answer whose response line cannot
// be built in the memory left is the tool's failure, not the end of the process.
TEST(Robustness, AnswersLargerThanACallMayHold) {
  if (testsupport::kSanitized) GTEST_SKIP() << "sanitizers reserve address space that a limit would cut into";
  const std::string bomb = gzipZeros(std::size_t{256} << 20);
  constexpr std::size_t kDepth = 999, kElements = 100'000;
  std::string nested(kDepth, '[');
  for (std::size_t i = 0; i < kElements; ++i) nested += i == 0 ? "1" : ",1";
  nested.append(kDepth, ']');
  const std::string escapes(std::size_t{60} << 20, '\x01');  // each byte written as \u0001

  testsupport::Upstream up;
  up.server().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/octet-stream");  // a type the test server does not compress again
  });
  up.server().Get("/nested", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(nested, "application/json");
  });
  up.server().Get("/escapes", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(escapes, "text/plain");
  });
  up.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  up.setDocument(Json{{"paths",
                       {{"/bomb", getOp("bomb")}, {"/nested", getOp("nested")}, {"/escapes", getOp("escapes")}, {"/ok", getOp("ok")}}}}
                     .dump());
  up.start();
  auto p = testsupport::startServer(up.url());
  ASSERT_TRUE(p->waitStderr("connected to " + up.url() + "; loaded 4 tools")) << p->stderrText();
  limitAddressSpace(p->pid(), std::size_t{512} << 20);
  testsupport::Client c(*p);

  auto start = std::chrono::steady_clock::now();
  auto r = c.call("callOperation", {{"name", "bomb"}}, 60s);
  ASSERT_TRUE(r) << p->stderrText();
  EXPECT_TRUE(resultIsError(*r));
  EXPECT_THAT(resultText(*r), HasSubstr("read response: response body too large: over the 64 MiB limit once "
                                        "decoded (67108864 bytes), after "));
  std::printf("%zu KiB of gzip (256 MiB of zeros): refused in %lld ms\n", bomb.size() >> 10, msSince(start));

  start = std::chrono::steady_clock::now();
  r = c.call("callOperation", {{"name", "nested"}}, 60s);
  ASSERT_TRUE(r) << p->stderrText();
  EXPECT_TRUE(resultIsError(*r));
  const std::size_t pretty = nestedPrettySize(kDepth, kElements);
  ASSERT_GT(pretty, std::size_t{64} << 20);
  EXPECT_THAT(resultText(*r), HasSubstr("result too large: the pretty-printed JSON answer is " +
                                        std::to_string(pretty) + " bytes, " +
                                        std::to_string(pretty - (std::size_t{64} << 20)) + " over the 64 MiB limit"));
  std::printf("%zu KiB of JSON nested %zu deep (%zu MiB pretty): refused in %lld ms\n", nested.size() >> 10, kDepth,
              pretty >> 20, msSince(start));

  // 60 MiB that the response line writes as 360 MiB of escapes: the body, its result
  // text and the growing line do not fit in what the limit leaves.
  r = c.call("callOperation", {{"name", "escapes"}}, 60s);
  ASSERT_TRUE(r) << p->stderrText();
  EXPECT_TRUE(resultIsError(*r));
  EXPECT_EQ(resultText(*r), "internal error: out of memory");

  r = c.call("callOperation", {{"name", "ok"}}, 20s);
  ASSERT_TRUE(r) << p->stderrText();
  EXPECT_EQ(resultText(*r), "{}");
  std::printf("peak VmHWM %ld kB\n", testsupport::statusKB(p->pid(), "VmHWM"));
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// A length announced in the head is not memory to take: the document fetch fails on
// the short body without having reserved (and touched) the announced 256 MiB.
TEST(Robustness, AnnouncedLengthIsNotReservedAhead) {
  // A head that announces 256 MiB, then 12 bytes, then the connection closes.
  testsupport::FixedAnswer upstream(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 268435456\r\n\r\n{\"paths\":{}}");
  auto p = testsupport::startServer(upstream.url());
  ASSERT_TRUE(p->waitStderr("Korvaxis not reachable at " + upstream.url() + " (")) << p->stderrText();
  const long hwm = testsupport::statusKB(p->pid(), "VmHWM");
  std::printf("document fetch of a 256 MiB announcement with 12 bytes: VmHWM %ld kB\n", hwm);
  EXPECT_GE(upstream.served(), 1);
  if (!testsupport::kSanitized) {
    EXPECT_LT(hwm, 64 * 1024);
  }
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// With the API holding 5 calls and 100 more queued, the reading thread keeps reading:
// a call that finds no room is answered at once, pings and initialize are answered,
// and a cancellation reaches a held call.
TEST(Robustness, StalledAPIWithAFullQueueKeepsTheSessionAnswering) {
  GatedUpstream gated;
  auto p = testsupport::startServer(gated.up.url());
  ASSERT_TRUE(p->waitStderr("connected to " + gated.up.url() + "; loaded 2 tools")) << p->stderrText();
  std::string burst;
  for (int id = 1; id <= 5; ++id) burst += callLine(std::to_string(id), "slow") + "\n";
  ASSERT_TRUE(p->send(burst));
  ASSERT_TRUE(gated.waitSlow(5));
  burst.clear();
  for (int id = 6; id <= 105; ++id) burst += callLine(std::to_string(id), "slow") + "\n";
  ASSERT_TRUE(p->send(burst));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->sendLine(callLine("106", "fast")));
  EXPECT_EQ(p->readLine(5s),
            R"({"id":106,"jsonrpc":"2.0","result":{"content":[{"text":"server busy: 105 calls in progress; try again","type":"text"}],"isError":true}})");
  ASSERT_TRUE(p->sendLine(R"({"jsonrpc":"2.0","id":"ping","method":"ping"})"));
  EXPECT_EQ(p->readLine(5s), R"({"id":"ping","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(gated.slowStarted(), 5);
  ASSERT_TRUE(p->sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"));
  ASSERT_TRUE(p->sendLine(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-03-26"}})"));
  auto init = p->readLine(5s);
  ASSERT_TRUE(init);
  EXPECT_THAT(*init, HasSubstr(R"("id":"init")"));
  std::printf("busy answer, ping and initialize while the API holds 105 calls: %lld ms\n", msSince(start));
  EXPECT_TRUE(p->waitStderr("Tool call queue full, answering server busy\n"));

  // The cancelled call's worker is free again: a queued call starts at the API.
  EXPECT_TRUE(gated.waitSlow(6));
  gated.release();
  std::set<long> ids;
  for (int i = 0; i < 104; ++i) {
    auto line = p->readLine(20s);
    ASSERT_TRUE(line) << "answers so far: " << ids.size();
    auto j = Json::parse(*line);
    EXPECT_EQ(resultText(j["result"]), "{\n  \"slow\": true\n}") << *line;
    ids.insert(j["id"].get<long>());
  }
  EXPECT_EQ(ids.size(), 104u);
  EXPECT_EQ(ids.count(3), 0u);
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// The way a console server is tried first: initialize, initialized and one call
// written at once and the input closed behind them. The call is still answered, after
// the initialize answer, and the process exits 0.
TEST(Robustness, EndOfInputRightAfterACallStillAnswersIt) {
  testsupport::Upstream up;
  up.server().Get("/books", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);  // the input has ended long before the answer
    res.set_content(R"([{"title":"Dune"}])", "application/json");
  });
  up.setDocument(Json{{"paths", {{"/books", getOp("listBooks")}}}}.dump());
  up.start();
  auto p = testsupport::startServer(up.url());
  ASSERT_TRUE(p->waitStderr("connected to " + up.url() + "; loaded 1 tools")) << p->stderrText();
  ASSERT_TRUE(p->send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"sh","version":"1"}}})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n" +
                      callLine("2", "listBooks") + "\n"));
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), 0) << p->stderrText();
  p->drainOutput();
  const std::string out = p->stdoutText();
  const std::size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_THAT(out.substr(0, nl), HasSubstr(R"("id":1,)"));
  EXPECT_EQ(out.substr(nl + 1),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"[\n  {\n    \"title\": \"Dune\"\n  }\n]","type":"text"}]}})"
            "\n");
  EXPECT_EQ(p->stderrText().find("serve:"), std::string::npos) << p->stderrText();
}

// End of input with 5 calls held by the API and 10 queued, the output still read: the
// process stays while the API holds them, and once it answers (after 3 s) every call
// is answered with its result, none cancelled, and the process exits 0.
TEST(Robustness, EndOfInputWhileTheAPIHoldsCallsAnswersThemAll) {
  GatedUpstream gated;
  auto p = testsupport::startServer(gated.up.url());
  ASSERT_TRUE(p->waitStderr("connected to " + gated.up.url() + "; loaded 2 tools")) << p->stderrText();
  std::string burst;
  for (int id = 1; id <= 15; ++id) burst += callLine(std::to_string(id), "slow") + "\n";
  ASSERT_TRUE(p->send(burst));
  ASSERT_TRUE(gated.waitSlow(5));
  p->closeStdin();
  EXPECT_FALSE(p->wait(3s)) << "gone while the API held its calls: " << p->stderrText();
  gated.release();
  std::set<long> ids;
  for (int i = 0; i < 15; ++i) {
    auto line = p->readLine(20s);
    ASSERT_TRUE(line) << "answers so far: " << ids.size() << "\n" << p->stderrText();
    auto j = Json::parse(*line);
    EXPECT_FALSE(resultIsError(j["result"])) << *line;
    EXPECT_EQ(resultText(j["result"]), "{\n  \"slow\": true\n}") << *line;
    ids.insert(j["id"].get<long>());
  }
  EXPECT_EQ(ids.size(), 15u);
  EXPECT_EQ(p->wait(10s), 0) << p->stderrText();
  EXPECT_EQ(gated.slowStarted(), 15);
  EXPECT_EQ(p->stderrText().find("serve:"), std::string::npos) << p->stderrText();
}

// A host that goes away closes both pipes, in either order, while the API holds 5
// calls that it never answers and 20 more are queued: the process is gone within half
// a second with status 0, and no request reaches the API after the close.
TEST(Robustness, EndOfInputWithOutputClosedEndsAtOnce) {
  // A ThreadSanitizer build sleeps a second at exit unless told not to.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string tsanOptions = std::string(tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0";
  for (const bool inputFirst : {true, false}) {
    SCOPED_TRACE(inputFirst ? "input closed first" : "output closed first");
    GatedUpstream gated;
    testsupport::Process::Pipes pipes;
    pipes.readStdout = false;
    auto p = testsupport::startServer(gated.up.url(), {{"TSAN_OPTIONS", tsanOptions}}, pipes);
    ASSERT_TRUE(p->waitStderr("connected to " + gated.up.url() + "; loaded 2 tools")) << p->stderrText();
    std::string burst;
    for (int id = 1; id <= 25; ++id) burst += callLine(std::to_string(id), "slow") + "\n";
    ASSERT_TRUE(p->send(burst));
    ASSERT_TRUE(gated.waitSlow(5));

    const auto closed = std::chrono::steady_clock::now();
    if (inputFirst) p->closeStdin();
    ASSERT_TRUE(p->closeStdout());
    p->closeStdin();
    const auto status = p->wait(5s);
    const auto took = msSince(closed);
    ASSERT_TRUE(status) << "still running 5 s after the close";
    EXPECT_EQ(*status, 0) << p->stderrText();
    EXPECT_LT(took, 500);
    std::printf("both pipes closed with 5 calls held and 20 queued: exit after %lld ms\n", took);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gated.slowStarted(), 5);
    p->drainOutput();
    EXPECT_EQ(p->stderrText().find("serve:"), std::string::npos) << p->stderrText();
  }
}

// A batch is answered member by member in one array line, calls included; an empty
// array is one error.
TEST(Robustness, BatchAnsweredInOneArray) {
  GatedUpstream gated;
  auto p = testsupport::startServer(gated.up.url());
  ASSERT_TRUE(p->waitStderr("connected to ")) << p->stderrText();
  ASSERT_TRUE(p->sendLine(R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}},)"
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"},)" +
                          callLine("2", "fast") + "," + callLine("\"three\"", "nope") +
                          R"(,{"jsonrpc":"2.0","id":4,"method":"ping"},"x"])"));
  auto line = p->readLine(10s);
  ASSERT_TRUE(line);
  auto all = common::parseJSON(*line);
  ASSERT_TRUE(all.ok() && all.value().is_array()) << *line;
  std::map<std::string, Json> byId;
  for (const Json& r : all.value()) byId[r["id"].dump()] = r;
  ASSERT_EQ(byId.size(), 5u) << *line;
  EXPECT_EQ(byId["1"]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(resultText(byId["2"]["result"]), "{\n  \"fast\": true\n}");
  EXPECT_TRUE(resultIsError(byId["\"three\""]["result"]));
  EXPECT_EQ(byId["4"], Json::parse(R"({"id":4,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(byId["null"]["error"]["code"], -32600);

  ASSERT_TRUE(p->sendLine("[]"));
  EXPECT_EQ(p->readLine(5s), R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// Ids come back with the text they were sent with, and an integer argument beyond 64
// bits reaches path, query and body with all its digits.
TEST(Robustness, NumbersKeepTheirText) {
  testsupport::Upstream up;
  up.server().Post(R"(/items/([^/]+))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  Json params = Json::array({{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "integer"}}}},
                             {{"name", "q"}, {"in", "query"}, {"schema", {{"type", "integer"}}}}});
  Json body = {{"content",
                {{"application/json", {{"schema", {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}}}}}}};
  up.setDocument(
      Json{{"paths", {{"/items/{id}", {{"post", {{"operationId", "put"}, {"parameters", params}, {"requestBody", body}}}}}}}}
          .dump());
  up.start();
  auto p = testsupport::startServer(up.url());
  ASSERT_TRUE(p->waitStderr("connected to ")) << p->stderrText();
  for (std::string id : {"18446744073709551617", "1e400", "2.50", "-0"}) {
    ASSERT_TRUE(p->sendLine(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"));
    EXPECT_EQ(p->readLine(5s), R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
  }
  const std::string big = "123456789012345678901234567890";
  ASSERT_TRUE(p->sendLine(callLine("1", "put", R"({"id":)" + big + R"(,"q":-)" + big + R"(,"n":)" + big + "}")));
  auto line = p->readLine(10s);
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, HasSubstr(R"("text":"{}")"));
  std::vector<testsupport::RecordedRequest> calls;
  for (auto& r : up.requests()) {
    if (r.method == "POST") calls.push_back(r);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/items/" + big + "?q=-" + big);
  EXPECT_EQ(calls[0].body, R"({"n":)" + big + "}");
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// Two operations sharing an operationId both stay reachable: the later one takes its
// derived name, and the log says so.
TEST(Robustness, DuplicateOperationIdsStayReachable) {
  testsupport::Upstream up;
  up.server().Get("/users/1", [](const httplib::Request&, httplib::Response& res) { res.set_content("got", "text/plain"); });
  up.server().Delete("/users/1", [](const httplib::Request&, httplib::Response& res) { res.set_content("gone", "text/plain"); });
  Json params = Json::array({{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}}});
  up.setDocument(Json{{"paths",
                       {{"/users/{id}",
                         {{"get", {{"operationId", "getUser"}, {"parameters", params}}},
                          {"delete", {{"operationId", "getUser"}, {"parameters", params}}}}},
                        {"/z", {{"get", {{"operationId", "delete_users_id"}}}}}}}}
                     .dump());
  up.start();
  auto p = testsupport::startServer(up.url());
  ASSERT_TRUE(p->waitStderr("connected to ")) << p->stderrText();
  EXPECT_THAT(p->stderrText(),
              HasSubstr("duplicate operation name \"getUser\": DELETE /users/{id} is named \"delete_users_id_2\"\n"));
  EXPECT_THAT(p->stderrText(), HasSubstr("; loaded 3 tools\n"));
  // The renaming is logged before the pass's own line.
  EXPECT_LT(p->stderrText().find("duplicate operation name"), p->stderrText().find("connected to "));
  testsupport::Client c(*p);
  auto r = c.call("callOperation", {{"name", "getUser"}, {"arguments", {{"id", "1"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(resultText(*r), "got");
  r = c.call("callOperation", {{"name", "delete_users_id_2"}, {"arguments", {{"id", "1"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(resultText(*r), "gone");
  r = c.call("searchOperations", {{"query", "user"}});
  ASSERT_TRUE(r);
  EXPECT_THAT(resultText(*r), HasSubstr("3 operation(s) matched, 3 shown, best first:\n"));
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// Valid JSON indented with tabs loads as JSON, whatever it holds: raw C1 controls, a
// raw NEL and escaped surrogate pairs, which the YAML reading refuses or changes.
TEST(Robustness, TabIndentedJSONLoadsAsJSON) {
  testsupport::Upstream up;
  const std::string summary = "Rocket \\ud83d\\ude80 \xc2\x85 next \xc2\x9c end";
  up.setDocument("{\n\t\"paths\": {\n\t\t\"/r\": {\n\t\t\t\"get\": {\n\t\t\t\t\"operationId\": \"r\",\n"
                 "\t\t\t\t\"summary\": \"" + summary + "\"\n\t\t\t}\n\t\t}\n\t}\n}\n");
  up.start();
  auto p = testsupport::startServer(up.url());
  ASSERT_TRUE(p->waitStderr("connected to " + up.url() + "; loaded 1 tools")) << p->stderrText();
  testsupport::Client c(*p);
  auto r = c.call("describeOperation", {{"name", "r"}});
  ASSERT_TRUE(r);
  EXPECT_THAT(resultText(*r), HasSubstr("Rocket \xf0\x9f\x9a\x80 \xc2\x85 next \xc2\x9c end"));
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

// A YAML description whose few aliases copy a long text many times is refused by the
// bytes its aliases expand to, quickly and without taking the memory.
TEST(Robustness, YAMLAliasesBoundedByTheBytesTheyCopy) {
  testsupport::Upstream up;
  std::string yaml = "x-long: &long \"" + std::string(1'000'000, 'a') + "\"\npaths:\n";
  for (int i = 0; i < 1000; ++i) {
    yaml += "  /r" + std::to_string(i) + ":\n    get:\n      operationId: r" + std::to_string(i) +
            "\n      description: *long\n";
  }
  up.setDocument(yaml, "application/yaml");
  up.start();
  const auto start = std::chrono::steady_clock::now();
  auto p = testsupport::startServer(up.url());
  ASSERT_TRUE(p->waitStderr("Korvaxis not reachable at " + up.url() + " (")) << p->stderrText();
  const auto took = msSince(start);
  EXPECT_THAT(p->stderrText(), HasSubstr("document contains excessive aliasing: aliases copy more than "));
  const long hwm = testsupport::statusKB(p->pid(), "VmHWM");
  std::printf("1 MB YAML with 1,000 aliases of a 1 MB text: refused in %lld ms, VmHWM %ld kB\n", took, hwm);
  if (!testsupport::kSanitized) {
    EXPECT_LT(hwm, 512 * 1024);
  }
  p->closeStdin();
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
