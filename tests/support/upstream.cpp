/*
 * Runs an httplib server on its own thread and copies requests into a list that tests read back.
 * Handlers and the test thread share the document fields and that list, so both sides hold mu_
 * while touching them, and readers get copies.
 */
#include "support/upstream.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <strings.h>

namespace testsupport {

bool RecordedRequest::hasHeader(const std::string& name) const {
  // The multimap orders its keys case-sensitively, so find("content-type") would miss
  // "Content-Type"; the scan ignores case as HTTP does.
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  // An absent header and an empty one look the same here; hasHeader tells them apart.
  return "";
}

Upstream::Upstream() {
  svr_.Get("/openapi.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    res.status = docStatus_;
    res.set_content(doc_, docType_.c_str());
  });
  // Idle keep-alive connections would hold stop() for httplib's default 5 s.
  svr_.set_keep_alive_timeout(1);
  svr_.set_tcp_nodelay(true);
  // Recorded after the handler ran (the body has been read) and before the answer is
  // written, so a request is visible as soon as its answer arrives.
  svr_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
  });
}

Upstream::~Upstream() { stop(); }

void Upstream::start() {
  // Binding happens before the thread starts, so port_ and url() are settled when start() returns.
  port_ = svr_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Upstream::stop() {
  svr_.stop();
  // The joinable check lets the destructor call stop() again after a test already has.
  if (thread_.joinable()) thread_.join();
}

void Upstream::setDocument(std::string body, std::string contentType, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  doc_ = std::move(body);
  docType_ = std::move(contentType);
  docStatus_ = status;
}

std::vector<RecordedRequest> Upstream::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> Upstream::apiRequests(std::size_t want) {
  std::vector<RecordedRequest> out;
  // 200 rounds of 10 ms; on timeout the shorter list is returned without an error, so callers must
  // check its size.
  for (int i = 0; i < 200; ++i) {
    out.clear();
    for (auto& r : requests()) {
      // The whole target is compared, so "/openapi.json?v=1" counts as an API request.
      if (r.target != "/openapi.json") out.push_back(r);
    }
    if (out.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

void Upstream::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

std::string readTestFile(const std::string& relative) {
  std::ifstream f(std::string(KORVAXIS_SOURCE_DIR) + "/tests/" + relative, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + relative);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace testsupport
