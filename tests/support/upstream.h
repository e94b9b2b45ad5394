// A scripted local HTTP upstream on 127.0.0.1 (random port) that records every
// request it answers. Register routes on server() before start().
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> headers;
  std::string body;
  bool hasHeader(const std::string& name) const;
  std::string header(const std::string& name) const;
};

class Upstream {
 public:
  Upstream();
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  httplib::Server& server() { return svr_; }
  // Binds and starts serving on a thread.
  void start();
  void stop();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // /openapi.json answers with this body, content type and status (thread-safe).
  void setDocument(std::string body, std::string contentType = "application/json", int status = 200);

  std::vector<RecordedRequest> requests();
  // The requests other than document fetches, waiting up to about 2 s until there
  // are at least want of them.
  std::vector<RecordedRequest> apiRequests(std::size_t want);
  void clearRequests();

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string doc_;
  std::string docType_ = "application/json";
  int docStatus_ = 404;
  std::vector<RecordedRequest> requests_;
};

// Reads a file below the source tree's tests/ folder.
std::string readTestFile(const std::string& relative);

}  // namespace testsupport
