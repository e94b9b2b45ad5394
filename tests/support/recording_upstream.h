// A scripted upstream that serves one OpenAPI document at /openapi.json, answers
// every other request with 200 and {} (a path under /moved/ with a 307 to the same
// path without it), and keeps each API request's raw bytes (head and body) for the
// test to read: what the server under test put on the wire.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "support/raw_server.h"

namespace testsupport {

class RecordingUpstream {
 public:
  explicit RecordingUpstream(std::string document);

  std::string url() const { return server_->url(); }
  // The API requests received since the last take, oldest first.
  std::vector<std::string> take();

 private:
  common::Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  std::unique_ptr<RawServer> server_;  // last: stopped before the fields it records into
};

}  // namespace testsupport
