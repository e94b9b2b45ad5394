#include "cmd/reconciler_testing.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "support/logcapture.h"
#include "support/upstream.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testsupport::LogCapture;

// A document with n operations (GET /op0 ... /op<n-1>), then tail: a tail of white
// space changes the bytes and not the operations.
std::string document(int n, const std::string& tail = "") {
  std::string d = R"({"paths":{)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) d += ',';
    d += R"("/op)" + std::to_string(i) + R"(":{"get":{}})";
  }
  return d + "}}" + tail;
}

// A reconciler whose fetches answer from a script of documents and errors. Streamed,
// it reads the passes that read while fetching from the same script, in chunks of 7
// bytes with the length announced, and counts them.
struct Scripted {
  explicit Scripted(bool streamed = false) {
    if (!streamed) return;
    rec.readWhileFetching([this](const std::string& url, specloader::BodySink& sink) -> common::Result<void> {
      EXPECT_EQ(url, "http://127.0.0.1:9/api/");
      ++streams;
      auto r = std::move(script.front());
      script.pop_front();
      if (!r.ok()) return r.error();
      const std::string& d = r.value();
      if (!d.empty()) sink.start(d.size());
      for (std::size_t at = 0; at < d.size(); at += 7) sink.chunk(std::string_view(d).substr(at, 7));
      return {};
    });
  }

  std::deque<common::Result<std::string>> script;
  std::vector<std::size_t> updates;  // spec counts handed to Update
  int streams = 0;
  cmd::plainReconciler rec{[this](const std::vector<specloader::ToolSpec>& s) { updates.push_back(s.size()); },
                      "http://127.0.0.1:9/api/",
                      std::chrono::seconds(10),
                      [this](const std::string& url) -> common::Result<std::string> {
                        EXPECT_EQ(url, "http://127.0.0.1:9/api/");
                        auto r = std::move(script.front());
                        script.pop_front();
                        return r;
                      }};
};

// One script of seven passes from a fresh start that connects, and the lines it logs,
// read two ways: plain fetches, and reading while fetching, which the passes with
// nothing loaded take (the first, and the one after the upstream was lost: passes 1,
// 5 and 6) while the others fetch plainly.
TEST(Reconciler, StateTableFromFreshConnected) {
  struct PassKind {
    const char* name;
    bool streamed;
    int streams;
  };
  constexpr PassKind kKinds[] = {{"plain", false, 0}, {"streamed", true, 3}};
  for (const PassKind& k : kKinds) {
    SCOPED_TRACE(k.name);
    LogCapture logs;
    Scripted s(k.streamed);
    s.script.push_back(document(3));
    s.script.push_back(document(3));                    // same digest: nothing
    s.script.push_back(document(3, " "));               // changed bytes, same count
    s.script.push_back(common::Error("fetch x: boom"));  // lost
    s.script.push_back(common::Error("fetch x: again"));  // silent
    s.script.push_back(document(3, " "));               // reconnect with the same digest still updates
    s.script.push_back(std::string());                  // zero operations is a change
    for (int i = 0; i < 7; ++i) s.rec.reconcile();

    EXPECT_THAT(logs.take(),
                ElementsAre("connected to http://127.0.0.1:9/api/; loaded 3 tools",
                            "spec changed at http://127.0.0.1:9/api/: 3 tools (was 3)",
                            "lost connection to http://127.0.0.1:9/api/ (fetch x: boom); existing tools will return "
                            "network errors until it returns",
                            "reconnected to http://127.0.0.1:9/api/; loaded 3 tools",
                            "spec changed at http://127.0.0.1:9/api/: 0 tools (was 3)"));
    EXPECT_THAT(s.updates, ElementsAre(3, 3, 3, 0));
    EXPECT_TRUE(s.rec.connected());
    EXPECT_EQ(s.streams, k.streams);
  }
}

// A registry that could not be built asks for the document again: the next pass loads
// it even though its bytes did not change, as after an outage.
TEST(Reconciler, ReloadNextPassLoadsTheSameDocumentAgain) {
  LogCapture logs;
  Scripted s;
  for (int i = 0; i < 3; ++i) s.script.push_back(document(2));
  s.rec.reconcile();
  s.rec.reloadNextPass();
  s.rec.reconcile();
  s.rec.reconcile();  // the request is used up
  EXPECT_THAT(logs.take(), ElementsAre("connected to http://127.0.0.1:9/api/; loaded 2 tools",
                                       "reconnected to http://127.0.0.1:9/api/; loaded 2 tools"));
  EXPECT_THAT(s.updates, ElementsAre(2, 2));
  EXPECT_TRUE(s.rec.connected());
}

// An update that takes the document before its specs are made is told the count, and
// one that fails fails the pass with its error.
TEST(Reconciler, AnUpdateGivenTheDocumentMayFailThePass) {
  LogCapture logs;
  std::deque<std::string> docs{document(2), document(3)};
  std::vector<std::size_t> made;
  bool fail = true;
  cmd::reconciler rec(
      [&](specloader::PendingSpecs pending, const specloader::APIInfo&) -> common::Result<void> {
        if (fail) return common::Error("build schema for GET /op0: boom");
        auto specs = pending.Make();
        if (!specs.ok()) return specs.error();
        made.push_back(specs.value().size());
        return {};
      },
      "u", std::chrono::seconds(10), [&]() -> common::Result<specloader::Fetched> {
        specloader::Fetched f{false, docs.front()};
        docs.pop_front();
        return f;
      });
  rec.reconcile();
  fail = false;
  rec.reconcile();
  EXPECT_THAT(logs.take(), ElementsAre("Korvaxis not reachable at u (build schema for GET /op0: boom); will keep "
                                       "retrying every 10s",
                                       "reconnected to u; loaded 3 tools"));
  EXPECT_THAT(made, ElementsAre(3));
}

// A document of megabytes that arrives in pauses, so that the reading catches up and
// takes the digest while it waits: the digest is that of the whole bytes, so the same
// document fetched plainly next is unchanged and one other byte is a change.
TEST(Reconciler, ReadingWhileFetchingDigestsEveryByteOnce) {
  LogCapture logs;
  Scripted s;
  std::string big = document(3);
  big.pop_back();
  big += R"(,"components":{"schemas":{)";
  for (int i = 0; i < 40000; ++i) {
    if (i > 0) big += ',';
    big += R"("S)" + std::to_string(i) + R"(":{"type":"string","description":"padding of the schema"})";
  }
  big += "}}}";
  ASSERT_GT(big.size(), std::size_t{2} << 20);
  s.rec.readWhileFetching([&](const std::string&, specloader::BodySink& sink) -> common::Result<void> {
    sink.start(big.size());
    constexpr std::size_t kChunk = 64 << 10;
    for (std::size_t at = 0; at < big.size(); at += kChunk) {
      sink.chunk(std::string_view(big).substr(at, kChunk));
      if (at % (512 << 10) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  });
  std::string changed = big;
  changed[changed.find("padding", changed.size() / 2)] = 'P';
  s.script.push_back(big);
  s.script.push_back(changed);
  for (int i = 0; i < 3; ++i) s.rec.reconcile();
  EXPECT_THAT(logs.take(), ElementsAre("connected to http://127.0.0.1:9/api/; loaded 3 tools",
                                       "spec changed at http://127.0.0.1:9/api/: 3 tools (was 3)"));
}

// A transfer that fails after part of the body, or throws, fails the pass with its
// error while the reading waits for the rest, and a document cut short fails to
// parse: none of them updates, and the next good one is loaded.
TEST(Reconciler, ReadingWhileFetchingFailsAsTheFetchDoes) {
  LogCapture logs;
  std::vector<std::size_t> updates;
  int step = 0;
  cmd::plainReconciler rec([&](const std::vector<specloader::ToolSpec>& specs) { updates.push_back(specs.size()); },
                      "http://127.0.0.1:9/api/", std::chrono::seconds(10),
                      [](const std::string&) -> common::Result<std::string> { return document(1); });
  rec.readWhileFetching([&](const std::string&, specloader::BodySink& sink) -> common::Result<void> {
    const std::string d = "{\n\"paths\": {\n\"/a\": {\"get\": {}}\n}\n}\n";
    switch (++step) {
      case 1:
        sink.start(d.size());
        sink.chunk(std::string_view(d).substr(0, 12));
        return common::Error("read x: cut");
      case 2:
        sink.start(d.size());
        sink.chunk(std::string_view(d).substr(0, 12));
        throw std::bad_alloc();
      case 3:
        sink.start(d.size() - 3);
        sink.chunk(std::string_view(d).substr(0, d.size() - 3));
        return {};
      default:
        sink.start(d.size() + 5);  // announced more than came
        sink.chunk(d);
        return {};
    }
  });
  for (int i = 0; i < 4; ++i) rec.reconcile();
  EXPECT_THAT(logs.take(),
              ElementsAre("Korvaxis not reachable at http://127.0.0.1:9/api/ (read x: cut); will keep retrying every 10s",
                          "reconnected to http://127.0.0.1:9/api/; loaded 1 tools"));
  EXPECT_THAT(updates, ElementsAre(1));
}

// A pass that throws, in the fetch or in Update, fails like a fetch error and leaves
// the last good registry in place; the next pass goes on as usual.
TEST(Reconciler, ExceptionsOfAPassAreFailedPasses) {
  LogCapture logs;
  int fetches = 0;
  std::vector<std::size_t> updates;
  cmd::plainReconciler rec(
      [&](const std::vector<specloader::ToolSpec>& s) {
        if (s.size() == 5) throw std::bad_alloc();
        updates.push_back(s.size());
      },
      "u", std::chrono::seconds(10), [&](const std::string&) -> common::Result<std::string> {
        switch (++fetches) {
          case 2: throw std::bad_alloc();
          case 3: throw std::runtime_error("odd failure");
          case 4: return document(5);
          default: return document(2);
        }
      });
  for (int i = 0; i < 5; ++i) rec.reconcile();
  EXPECT_THAT(logs.take(),
              ElementsAre("connected to u; loaded 2 tools",
                          "lost connection to u (out of memory); existing tools will return network errors until it "
                          "returns",
                          "reconnected to u; loaded 2 tools"));
  EXPECT_THAT(updates, ElementsAre(2, 2));
  EXPECT_TRUE(rec.connected());
}

TEST(Reconciler, StateTableFromFreshDisconnected) {
  LogCapture logs;
  Scripted s;
  s.script.push_back(common::Error("fetch u: refused"));
  s.script.push_back(common::Error("fetch u: refused"));
  s.script.push_back(document(2));
  for (int i = 0; i < 3; ++i) s.rec.reconcile();
  EXPECT_THAT(logs.take(), ElementsAre("Korvaxis not reachable at http://127.0.0.1:9/api/ (fetch u: refused); will "
                                       "keep retrying every 10s",
                                       "reconnected to http://127.0.0.1:9/api/; loaded 2 tools"));
  EXPECT_THAT(s.updates, ElementsAre(2));
}

TEST(Reconciler, LoopRunsPassesUntilStopped) {
  LogCapture logs;
  std::atomic<int> fetches{0};
  cmd::plainReconciler rec([](const std::vector<specloader::ToolSpec>&) {}, "u", std::chrono::milliseconds(20),
                      [&](const std::string&) -> common::Result<std::string> {
                        ++fetches;
                        return document(1);
                      });
  rec.reconcile();
  std::thread t([&] { rec.loop(); });
  for (int i = 0; i < 500 && fetches.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rec.stop();
  t.join();
  EXPECT_GE(fetches.load(), 4);
  // Only the first pass logs: every later document is byte-identical.
  EXPECT_THAT(logs.take(), ElementsAre("connected to u; loaded 1 tools"));
}

// A scope leaves operations out before the specs are made; every line that counts
// tools says what it left out, and the counts are those kept.
TEST(Reconciler, ScopeNoteInEveryCountingLine) {
  LogCapture logs;
  Scripted s;
  // Odd operations are left out.
  s.rec.limitTo([](specloader::PendingSpecs& pending) {
    std::size_t i = 0;
    const std::size_t dropped = pending.Keep([&i](const specloader::OperationFacts&) { return i++ % 2 == 0; });
    return std::to_string(dropped) + " left out by KORVAXIS_INCLUDE/EXCLUDE";
  });
  s.script.push_back(document(3));
  s.script.push_back(document(5));
  s.script.push_back(common::Error("fetch x: boom"));
  s.script.push_back(document(4));
  for (int i = 0; i < 4; ++i) s.rec.reconcile();
  EXPECT_THAT(logs.take(),
              ElementsAre("connected to http://127.0.0.1:9/api/; loaded 2 tools (1 left out by "
                          "KORVAXIS_INCLUDE/EXCLUDE)",
                          "spec changed at http://127.0.0.1:9/api/: 3 tools (was 2; 2 left out by "
                          "KORVAXIS_INCLUDE/EXCLUDE)",
                          "lost connection to http://127.0.0.1:9/api/ (fetch x: boom); existing tools will return "
                          "network errors until it returns",
                          "reconnected to http://127.0.0.1:9/api/; loaded 2 tools (2 left out by "
                          "KORVAXIS_INCLUDE/EXCLUDE)"));
  EXPECT_THAT(s.updates, ElementsAre(2, 3, 2));
}

// Reading once: the loop keeps trying until a pass loads the document, then ends by
// itself.
TEST(Reconciler, StopOnceLoadedEndsTheLoopAfterTheFirstLoad) {
  LogCapture logs;
  std::atomic<int> fetches{0};
  cmd::plainReconciler rec([](const std::vector<specloader::ToolSpec>&) {}, "u", std::chrono::milliseconds(20),
                      [&](const std::string&) -> common::Result<std::string> {
                        if (++fetches < 3) return common::Error("down");
                        return document(1);
                      });
  rec.stopOnceLoaded();
  rec.reconcile();
  std::thread t([&] { rec.loop(); });
  t.join();  // no stop(): the loop returns once the third read loads the document
  EXPECT_EQ(fetches.load(), 3);
  EXPECT_THAT(logs.take(), ElementsAre("Korvaxis not reachable at u (down); will keep retrying every 20ms",
                                       "reconnected to u; loaded 1 tools"));
}

TEST(Reconciler, SlowPassIsFollowedByAtMostOneImmediatePass) {
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::mutex mu;
  cmd::plainReconciler rec([](const std::vector<specloader::ToolSpec>&) {}, "u", std::chrono::milliseconds(100),
                      [&](const std::string&) -> common::Result<std::string> {
                        std::size_t n;
                        {
                          std::lock_guard<std::mutex> lock(mu);
                          starts.push_back(std::chrono::steady_clock::now());
                          n = starts.size();
                        }
                        // The first timed pass spans several ticks.
                        if (n == 1) std::this_thread::sleep_for(std::chrono::milliseconds(350));
                        return common::Error("down");
                      });
  LogCapture logs;
  std::thread t([&] { rec.loop(); });
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (starts.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rec.stop();
  t.join();
  ASSERT_GE(starts.size(), 3u);
  // Ticks at 100, 200, 300, 400 ms; the first pass runs 100-450 ms. One kept tick
  // runs at once (450 ms), the next waits for the 500 ms tick instead of a burst.
  auto gap1 = starts[1] - starts[0];
  auto gap2 = starts[2] - starts[1];
  EXPECT_GE(gap1, std::chrono::milliseconds(350));
  EXPECT_LT(gap1, std::chrono::milliseconds(390));
  EXPECT_GT(gap2, std::chrono::milliseconds(20));
}

// Against a real local upstream: the first pass fetches and parses the served
// document; a broken document later is reported with its parse error.
TEST(Reconciler, RealUpstreamBreaksAndRecovers) {
  LogCapture logs;
  testsupport::Upstream up;
  up.setDocument(R"({"paths":{"/a":{"get":{"operationId":"getA"}},"/b":{"post":{}}}})");
  up.start();
  std::vector<std::vector<std::string>> updates;
  cmd::plainReconciler rec(
      [&](const std::vector<specloader::ToolSpec>& specs) {
        std::vector<std::string> names;
        for (const auto& s : specs) names.push_back(s.Name);
        updates.push_back(names);
      },
      up.url() + "//");
  rec.reconcile();
  up.setDocument("{\"paths\": [", "application/json");
  rec.reconcile();
  up.setDocument(R"({"paths":{"/a":{"get":{"operationId":"getA"}},"/b":{"post":{}}}})");
  rec.reconcile();
  auto lines = logs.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "connected to " + up.url() + "//; loaded 2 tools");
  EXPECT_THAT(lines[1], ::testing::StartsWith("lost connection to " + up.url() + "// (parse spec: "));
  EXPECT_EQ(lines[2], "reconnected to " + up.url() + "//; loaded 2 tools");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_THAT(updates[0], ElementsAre("getA", "post_b"));
}

}  // namespace

namespace {

// The recording upstream sees method, target, headers and body, and a request is
// recorded by the time its answer reaches the client.
TEST(TestUpstream, RecordsBodiesBeforeAnswering) {
  testsupport::Upstream up;
  up.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  up.start();
  httplib::Client c("127.0.0.1", up.port());
  auto res = c.Post("/echo?x=1", R"({"a":1})", "application/json");
  ASSERT_TRUE(res);
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/echo?x=1");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
}

}  // namespace
