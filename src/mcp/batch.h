// The answer to a JSON-RPC batch: the responses of its members, written together as
// one array line once the last member has answered.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "mcp/jsonrpc.h"

namespace mcp {

// Collects the response lines of one batch's members in the order they answer. The
// member that settles last writes "[r1,r2,…]" as one line; a batch whose members
// all settle without a response (notifications, cancelled calls) writes nothing. The
// lock is never held while the line is written.
// Thread-safe: settle may be called from any thread.
class BatchReply {
 public:
  // members counts every settle to come, the reading thread's own final one included.
  BatchReply(LineWriter* out, std::size_t members) : out_(out), pending_(members) {}
  BatchReply(const BatchReply&) = delete;
  BatchReply& operator=(const BatchReply&) = delete;

  // One member's response line (empty: the member gives none). When this was the last
  // member, writes the batch and gives the write's result; otherwise success.
  common::Result<void> settle(std::string line) EXCLUDES(mu_);

 private:
  LineWriter* const out_;
  common::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::size_t pending_ GUARDED_BY(mu_);
};

}  // namespace mcp
