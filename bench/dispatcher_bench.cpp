// Per-call cost of Dispatch against a local upstream, next to a bare libcurl request
// on a reused handle to the same upstream in the same run. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/context.h"
#include "common/json.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/request.h"
#include "support/request_shapes.h"

namespace {

// Runs an HTTP server on a background thread for as long as the object lives. The constructor
// returns only once the server is running, so the first request cannot arrive too early.
class LocalUpstream {
 public:
  LocalUpstream() {
    // Sends small answers at once; Nagle's algorithm could hold them back and add waiting time far
    // larger than the cost being measured.
    svr_.set_tcp_nodelay(true);
    auto answer = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"id":")" + req.path + R"(","ok":true,"tags":["a","b"]})", "application/json");
    };
    svr_.Get(".*", answer);
    svr_.Post(".*", answer);
    // Binding comes before the thread starts, so the port the system picked is known here and
    // url() needs no synchronisation with the server thread.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalUpstream() {
    // The order matters: listen_after_bind blocks its thread until stop is called, so joining
    // first would hang.
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
};

// Started on first use and shared by the Dispatch and the bare curl benchmarks, so both sides of
// the ratio talk to the same server.
LocalUpstream& upstream() {
  static LocalUpstream up;
  return up;
}

void BM_Dispatch_GET(benchmark::State& state) {
  dispatcher::Dispatcher d(upstream().url());
  const common::RequestShape shape = testsupport::shapeValue(
      "GET", "/items/{id}", {{"id", testsupport::kPath}, {"limit", testsupport::kQuery}, {"q", testsupport::kQuery}});
  // The values need work on the way into the URL: the space in id becomes %20 in the path, the one
  // in q becomes a plus sign, and 10.0 is written as 10. BM_BareCurl_GET spells out the result.
  common::Json args = {{"id", "item 42"}, {"limit", 10.0}, {"q", "a b"}};
  for (auto _ : state) {
    common::Context ctx;
    auto r = d.Dispatch(ctx, shape, args);
    // A failed call marks the run as an error, which also ends the loop, so error answers are not
    // averaged in as fast calls.
    if (r.isError) state.SkipWithError(r.text.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_Dispatch_POST(benchmark::State& state) {
  dispatcher::Dispatcher d(upstream().url());
  const common::RequestShape shape = testsupport::shapeValue("POST", "/items/{id}", {{"id", testsupport::kPath}});
  // Only id is declared in the shape; the other three members match no parameter.
  common::Json args = {{"id", "item 42"}, {"name", "n"}, {"tags", {"x", "y"}}, {"count", 3.0}};
  for (auto _ : state) {
    common::Context ctx;
    auto r = d.Dispatch(ctx, shape, args);
    if (r.isError) state.SkipWithError(r.text.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Building one request from a declared shape, without sending it: a path object, a
// deepObject and a comma-joined query parameter, a header and a form body with nested
// members.
void BM_BuildRequest_Styled(benchmark::State& state) {
  using common::ParamIn;
  using common::ParamStyle;
  common::RequestShape shape;
  shape.method = "POST";
  shape.path = "/items/{id}";
  shape.query = "type=user";
  // In OpenAPI's deepObject style, created turns into created[gte]=5 and created[lt]=9 before any
  // percent-encoding, while fields is joined as a,b,c.
  shape.params = {{"id", ParamIn::kPath, ParamStyle::kSimple, false},
                  {"created", ParamIn::kQuery, ParamStyle::kDeepObject, true},
                  {"fields", ParamIn::kQuery, ParamStyle::kForm, false},
                  {"X-Trace", ParamIn::kHeader, ParamStyle::kSimple, false}};
  shape.body.form = common::BodyForm::kForm;
  shape.body.contentType = "application/x-www-form-urlencoded";
  const common::Json args = common::parseJSON(
      R"({"id":{"R":100,"G":200},"created":{"gte":5,"lt":9},"fields":["a","b","c"],"X-Trace":"t-1",)"
      R"("name":"n","metadata":{"order_id":6735,"tags":["x","y"]},"items":[{"price":"p_1","qty":2}]})").value();
  std::string body;
  for (auto _ : state) {
    // Nothing is sent, so the base URL needs no listener behind it.
    auto r = dispatcher::buildRequest(shape, args, "http://127.0.0.1:1", body);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// libcurl may deliver a body in several pieces, hence the append. It must return the full size of
// the piece, as libcurl treats any other count as a write error and aborts the transfer.
size_t collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// The floor: one reused easy handle, the same URL Dispatch builds, the same
// compression negotiation, no result shaping.
void BM_BareCurl_GET(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The library may call this function several times while it settles on an iteration count; each
  // call makes its own handle, and the connection is opened in the first iteration.
  CURL* h = curl_easy_init();
  const std::string url = upstream().url() + "/items/item%2042?limit=10&q=a+b";
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // Without this the body would grow with every request; clear() normally keeps the capacity, so
    // later iterations need not allocate it again.
    body.clear();
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(h);
}

// Wall time is the right measure here, since a call mostly waits for the server thread.
// UseRealTime also appends /real_time to the benchmark name, which RatioReporter looks up.
BENCHMARK(BM_Dispatch_GET)->UseRealTime();
BENCHMARK(BM_Dispatch_POST)->UseRealTime();
BENCHMARK(BM_BareCurl_GET)->UseRealTime();
BENCHMARK(BM_BuildRequest_Styled);

// Console output plus the ratio of Dispatch to the bare request.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Leaves out aggregates such as means, and runs that did no iterations. With repetitions,
      // the last one replaces the earlier ones under the same name.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These keys have to match the registered names exactly; after a rename the ratio is silently
    // not printed.
    auto bare = times_.find("BM_BareCurl_GET/real_time");
    auto get = times_.find("BM_Dispatch_GET/real_time");
    // Either entry can be absent when a filter selects only some benchmarks, and the checks for
    // zero protect the divisions.
    if (bare != times_.end() && get != times_.end() && bare->second.first > 0 && bare->second.second > 0) {
      std::printf("Dispatch GET / bare libcurl GET: %.2fx real time, %.2fx CPU time of this process\n",
                  get->second.first / bare->second.first, get->second.second / bare->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;  // real, CPU
};

}  // namespace

// Written out in place of BENCHMARK_MAIN so that RatioReporter can be passed in. Initialize
// removes the flags it knows from argv, and whatever is left over ends the program with status 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
