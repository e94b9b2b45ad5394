/*
 * Answers JSON over a RawServer and keeps the raw text of requests until take collects them.
 * Handlers run on connection threads, so the list is guarded by mu_.
 */
#include "support/recording_upstream.h"

#include <utility>

namespace testsupport {

RecordingUpstream::RecordingUpstream(std::string document) {
  server_ = std::make_unique<RawServer>([this, doc = std::move(document)](const std::string& request) {
    RawServer::Reply reply;
    std::string body = "{}";
    // The document itself is served without being recorded.
    if (request.rfind("GET /openapi.json ", 0) == 0) {
      body = doc;
    } else {
      common::MutexLock lock(&mu_);
      seen_.push_back(request);
    }
    // Paths under /moved/ answer 307 to the same path without it.
    const std::size_t moved = request.find(" /moved/");
    // Must lie within the request line, so a match in a header or body does not redirect.
    if (moved != std::string::npos && moved < request.find("\r\n")) {
      const std::size_t end = request.find(' ', moved + 1);
      // For "GET /moved/a HTTP/1.1", moved is 3 and end 12, which leaves "/a".
      reply.bytes = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + request.substr(moved + 7, end - moved - 7) +
                    "\r\nContent-Length: 0\r\n\r\n";
      return reply;
    }
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
    return reply;
  });
}

std::vector<std::string> RecordingUpstream::take() {
  common::MutexLock lock(&mu_);
  std::vector<std::string> out;
  // Swapping empties the list, so each request is handed out once.
  out.swap(seen_);
  return out;
}

}  // namespace testsupport
