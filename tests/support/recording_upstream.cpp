#include "support/recording_upstream.h"

#include <utility>

namespace testsupport {

RecordingUpstream::RecordingUpstream(std::string document) {
  server_ = std::make_unique<RawServer>([this, doc = std::move(document)](const std::string& request) {
    RawServer::Reply reply;
    std::string body = "{}";
    if (request.rfind("GET /openapi.json ", 0) == 0) {
      body = doc;
    } else {
      common::MutexLock lock(&mu_);
      seen_.push_back(request);
    }
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
    return reply;
  });
}

std::vector<std::string> RecordingUpstream::take() {
  common::MutexLock lock(&mu_);
  std::vector<std::string> out;
  out.swap(seen_);
  return out;
}

}  // namespace testsupport
