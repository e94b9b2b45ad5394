// Requests per second through mcp::Server::Serve over pipes: a batch of request lines
// goes in while a reader thread counts the response lines coming out.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/log.h"
#include "mcp/server.h"

namespace {

// Requests travel from roundTrip through in_ to the serving_ thread, and responses come back
// through out_ to reader_, which adds their newlines to seen_ and wakes the waiting caller.
class Rig {
 public:
  Rig() {
    // The callback captures this, so the destructor must replace it before the Rig goes away.
    common::setLogWriter([this](std::string_view line) {
      if (line.find("queue full") != std::string_view::npos) ++syncFallbacks;
    });
    mcp::ToolEntry noop{{"noop", "does nothing", R"({"type":"object"})", {}},
                        [](const common::Context&, const mcp::CallToolRequest&) -> common::Result<mcp::ToolResult> {
                          return mcp::ToolResult::ok("ok");
                        }};
    server.SetTools({noop});
    if (pipe2(in_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0) std::abort();
    serving_ = std::thread([this] { (void)server.Serve(in_[0], out_[1], false); });
    reader_ = std::thread([this] {
      static char buf[1 << 16];
      ssize_t n;
      while ((n = read(out_[0], buf, sizeof buf)) > 0) {
        long lines = 0;
        // For "a\nb\n" with n = 4, p stops at 1, resumes at 2, stops at 3, then searches zero
        // bytes and gets null: two lines.
        for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + n - p))) != nullptr; ++p) ++lines;
        std::lock_guard<std::mutex> l(mu_);
        seen_ += lines;
        cv_.notify_all();
      }
    });
  }

  // The order matters: closing in_[1] ends the server's input so that serving_ can finish, and
  // only then may out_[1] close, which gives reader_ its end of file. The read ends stay open
  // until both threads are joined.
  ~Rig() {
    close(in_[1]);
    serving_.join();
    close(out_[1]);
    reader_.join();
    close(in_[0]);
    close(out_[0]);
    common::setLogWriter({});
  }

  // Sends the batch and waits for its responses.
  void roundTrip(const std::string& batch, long lines) {
    // A pipe may take only part of a large batch, so the rest is written again.
    std::string_view rest(batch);
    while (!rest.empty()) {
      ssize_t n = write(in_[1], rest.data(), rest.size());
      if (n <= 0) std::abort();
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Both totals run over the Rig's whole life: with batches of 100, the second call waits for
    // seen_ to reach 200.
    target_ += lines;
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return seen_ >= target_; });
  }

  mcp::Server server{"bench", "0"};
  std::atomic<long> syncFallbacks{0};

 private:
  int in_[2], out_[2];
  std::thread serving_, reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  long seen_ = 0;
  long target_ = 0;
};

void run(benchmark::State& state, const std::string& line) {
  const long batchSize = state.range(0);
  std::string batch;
  for (long i = 0; i < batchSize; ++i) {
    std::string l = line;
    // Only the first upper-case "ID" is replaced, so i = 7 gives "id":7. A line without it would
    // make replace throw.
    l.replace(l.find("ID"), 2, std::to_string(i));
    batch += l;
    batch += '\n';
  }
  Rig rig;
  for (auto _ : state) rig.roundTrip(batch, batchSize);
  state.SetItemsProcessed(state.iterations() * batchSize);
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batchSize), benchmark::Counter::kIsRate);
  state.counters["syncFallbacks"] = static_cast<double>(rig.syncFallbacks.load());
}

void BM_Ping(benchmark::State& state) { run(state, R"({"jsonrpc":"2.0","id":ID,"method":"ping"})"); }

void BM_NoopToolCall(benchmark::State& state) {
  run(state, R"({"jsonrpc":"2.0","id":ID,"method":"tools/call","params":{"name":"noop","arguments":{"a":1,"b":"two"}}})");
}

}  // namespace

// Arg is the batch size. Real time is used because the work runs on other threads while this one
// waits.
BENCHMARK(BM_Ping)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_NoopToolCall)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

BENCHMARK_MAIN();
