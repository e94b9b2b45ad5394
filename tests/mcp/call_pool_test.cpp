// The call pool on its own: cancellation by request id, abandoning, draining and a
// client that goes away while draining, with a runner whose calls block until the test
// lets them go.
#include "mcp/call_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "harness.h"

namespace {

using common::Json;
using mcptest::Gate;
using namespace std::chrono_literals;

// A pool of `workers` over a pipe. A call's params say what it does: "block" waits
// for the gate whatever happens to its context, "wait" waits for its context to be
// cancelled (at most 10 s), anything else answers at once. Each call answers "<id>".
class PoolFixture {
 public:
  PoolFixture(int workers, std::size_t queueSize)
      : pool_([this](const std::string& id, Json params,
                     const common::Context& ctx) { return run(id, params, ctx); },
              &serving_, &out_, workers, queueSize) {
    if (pipe2(pipe_, O_CLOEXEC) != 0) std::abort();
    out_.open(pipe_[1]);
    pool_.start();
  }
  ~PoolFixture() {
    gate.open();
    pool_.abandon();
    pool_.join();
    for (int fd : pipe_) {
      if (fd >= 0) close(fd);
    }
  }

  mcp::CallPool& pool() { return pool_; }
  // Closes the output's read end: every later write fails with EPIPE.
  void closeReader() {
    close(pipe_[0]);
    pipe_[0] = -1;
  }
  common::Context& serving() { return serving_; }

  // The ids whose runner was entered, and those whose context it saw cancelled.
  std::set<std::string> ran() {
    common::MutexLock l(&mu_);
    return ran_;
  }
  std::set<std::string> sawCancel() {
    common::MutexLock l(&mu_);
    return sawCancel_;
  }

  // Every line written so far; call once the workers have ended.
  std::vector<std::string> lines() {
    std::string all;
    char buf[4096];
    int flags = fcntl(pipe_[0], F_GETFL);
    fcntl(pipe_[0], F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(all.substr(start, nl - start));
    }
    return out;
  }

  Gate gate;

 private:
  std::string run(const std::string& id, const Json& params, const common::Context& ctx) {
    {
      common::MutexLock l(&mu_);
      ran_.insert(id);
    }
    if (params == "block") gate.wait();
    if (params == "wait") {
      for (int i = 0; i < 1000 && !ctx.cancelled(); ++i) std::this_thread::sleep_for(10ms);
    }
    if (ctx.cancelled()) {
      common::MutexLock l(&mu_);
      sawCancel_.insert(id);
    }
    return id;
  }

  int pipe_[2] = {-1, -1};
  common::Context serving_;
  mcp::LineWriter out_;
  common::Mutex mu_;
  std::set<std::string> ran_ GUARDED_BY(mu_);
  std::set<std::string> sawCancel_ GUARDED_BY(mu_);
  mcp::CallPool pool_;
};

// Request ids are told apart by their JSON text: the number 7 is not the string "7",
// and two calls that share an id are both cancelled.
TEST(CallPool, CancelReachesEveryCallWithThatIdAndOnlyThose) {
  PoolFixture f(4, 10);
  f.pool().submit("7", Json("wait"));
  f.pool().submit("7", Json("wait"));
  f.pool().submit(R"("7")", Json("block"));
  ASSERT_TRUE(f.gate.waitInside(1));
  for (int i = 0; i < 500 && f.ran().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.ran().size(), 2u);  // a call with id 7 is running too

  f.pool().cancel(Json(7));
  f.pool().cancel(Json::array({7}));  // not an id: ignored
  f.gate.open();
  ASSERT_TRUE(f.pool().drain(1s));

  EXPECT_EQ(f.sawCancel(), (std::set<std::string>{"7"}));
  EXPECT_EQ(f.lines(), (std::vector<std::string>{R"("7")"}));
}

// Abandoning does not rely on the writer being closed: the queued call never runs and
// the running one, which ignores its cancellation, writes nothing when it returns.
TEST(CallPool, AbandonDropsQueuedCallsAndSilencesRunningOnes) {
  PoolFixture f(1, 10);
  f.pool().submit("1", Json("block"));
  ASSERT_TRUE(f.gate.waitInside(1));
  f.pool().submit("2", nullptr);

  f.pool().abandon();
  f.gate.open();
  f.pool().join();

  EXPECT_EQ(f.ran(), (std::set<std::string>{"1"}));
  EXPECT_EQ(f.sawCancel(), (std::set<std::string>{"1"}));
  EXPECT_TRUE(f.lines().empty());
}

// Cancelling serving wakes a drain that waits for a call ignoring its context, and
// neither the queued call nor one submitted afterwards runs.
TEST(CallPool, ServingCancelledEndsDrainAndStopsNewCalls) {
  mcptest::LogCapture logs;  // a call submitted after drain closed the queue is logged as a full queue
  PoolFixture f(1, 10);
  f.serving().onCancel([&f] { f.pool().cancelAll(); });
  f.pool().submit("1", Json("block"));
  ASSERT_TRUE(f.gate.waitInside(1));
  f.pool().submit("2", nullptr);  // queued behind call 1

  std::atomic<int> drained{-1};
  std::thread drainer([&] { drained = f.pool().drain(1s) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);  // lets drain reach its wait; either order must give false
  f.serving().cancel();
  drainer.join();
  EXPECT_EQ(drained.load(), 0);

  f.pool().submit("3", nullptr);
  f.pool().abandon();
  f.gate.open();
  f.pool().join();
  EXPECT_EQ(f.ran(), (std::set<std::string>{"1"}));
  EXPECT_EQ(f.sawCancel(), (std::set<std::string>{"1"}));
  EXPECT_TRUE(f.lines().empty());
}

// Draining runs every queued call to its answer, in order on one worker.
TEST(CallPool, DrainAnswersEveryQueuedAndRunningCall) {
  PoolFixture f(1, 10);
  f.pool().submit("1", Json("block"));
  ASSERT_TRUE(f.gate.waitInside(1));
  for (const char* id : {"2", "3", "4"}) f.pool().submit(id, nullptr);
  std::thread opener([&f] {
    std::this_thread::sleep_for(50ms);
    f.gate.open();
  });
  EXPECT_TRUE(f.pool().drain(1s));
  opener.join();
  EXPECT_TRUE(f.sawCancel().empty());
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

// The client goes away while draining: the queued call never runs, the running ones are
// cancelled, nothing is written, and drain returns by its limit although one call
// ignores its cancellation.
TEST(CallPool, ClientGoneWhileDrainingStopsEverythingWithinTheLimit) {
  PoolFixture f(2, 10);
  f.pool().submit("1", Json("wait"));
  f.pool().submit("2", Json("block"));
  ASSERT_TRUE(f.gate.waitInside(1));
  for (int i = 0; i < 500 && f.ran().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.ran().size(), 2u);
  f.pool().submit("3", nullptr);

  std::thread leaver([&f] {
    std::this_thread::sleep_for(50ms);  // lets drain reach its wait; either order must do the same
    f.pool().clientGone();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.pool().drain(200ms));  // call 2 is still inside
  const auto took = std::chrono::steady_clock::now() - start;
  leaver.join();
  EXPECT_LT(took, 5s);
  f.gate.open();
  f.pool().join();
  EXPECT_EQ(f.ran(), (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(f.sawCancel(), (std::set<std::string>{"1", "2"}));
  EXPECT_TRUE(f.lines().empty());
}

// A write that fails with EPIPE is only logged while input lasts; while draining it
// means the client is gone: the queued calls never run.
TEST(CallPool, BrokenPipeEndsCallsOnlyAfterEndOfInput) {
  mcptest::LogCapture logs;
  ::signal(SIGPIPE, SIG_IGN);  // as Serve does: a closed output is a failed write
  PoolFixture f(1, 10);
  f.closeReader();
  f.pool().submit("1", nullptr);
  f.pool().submit("2", Json("block"));
  ASSERT_TRUE(f.gate.waitInside(1));  // call 1 answered, and its write failed
  EXPECT_EQ(logs.count("Error writing tool response: write: Broken pipe"), 1);
  f.pool().submit("3", nullptr);
  f.pool().submit("4", nullptr);

  std::thread opener([&f] {
    std::this_thread::sleep_for(100ms);  // drain has begun before call 2 answers
    f.gate.open();
  });
  EXPECT_TRUE(f.pool().drain(1s));
  opener.join();
  EXPECT_EQ(f.ran(), (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(logs.count("Error writing tool response: write: Broken pipe"), 2);
}

}  // namespace
