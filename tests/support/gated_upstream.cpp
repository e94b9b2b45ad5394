/*
 * Serves one route that blocks on a condition variable and one that answers immediately, and
 * publishes a document describing both. A test waits for the blocked calls to arrive, checks what
 * it needs, then opens the gate, which stays open.
 */
#include "support/gated_upstream.h"

#include <chrono>
#include <thread>

#include "common/json.h"

namespace testsupport {

using namespace std::chrono_literals;

GatedUpstream::GatedUpstream() {
  up.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    // Counted before blocking, so waitSlow sees calls that are still held.
    ++slowStarted_;
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 30s, [this] { return open_; });
    res.set_content(R"({"slow":true})", "application/json");
  });
  up.server().Get("/fast", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"fast":true})", "application/json");
  });
  // Room for the five held calls of a full worker pool and more.
  up.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto getOp = [](const char* id) { return common::Json{{"get", {{"operationId", id}}}}; };
  up.setDocument(common::Json{{"paths", {{"/slow", getOp("slow")}, {"/fast", getOp("fast")}}}}.dump());
  up.start();
}

void GatedUpstream::release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the mutex so that a handler between testing open_ and going to sleep cannot miss
    // the wake-up.
    open_ = true;
  }
  cv_.notify_all();
}

bool GatedUpstream::waitSlow(int n) {
  for (int i = 0; i < 1000 && slowStarted_ < n; ++i) std::this_thread::sleep_for(10ms);
  return slowStarted_ >= n;
}

}  // namespace testsupport
