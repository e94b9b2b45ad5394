// The tools/call requests in flight: a bounded queue served by a pool of worker
// threads, cancellation by request id, and the end of serving (drain, clientGone or
// abandon).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "common/context.h"
#include "mcp/batch.h"
#include "mcp/jsonrpc.h"

namespace mcp {

// Runs tools/call requests on a pool of worker threads, each with a context of its
// own. The lock (queue, workers, calls in flight) is never held while a call runs, a
// context is cancelled or a line is written.
// Thread-safe: submit, cancel, cancelAll and clientGone from any thread; the others on the
// serving thread.
class CallPool {
 public:
  // Works one call out to its response line (without the line feed). id is the
  // request id as JSON text; ctx is the call's own context. Must not throw.
  using Runner = std::function<std::string(const std::string& id, common::Json params, const common::Context& ctx)>;

  // Calls run within serving: once it is cancelled no call starts and no response is
  // written. serving and out must outlive the pool.
  CallPool(Runner run, const common::Context* serving, LineWriter* out, int workers, std::size_t queueSize);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Opens the queue and starts the workers.
  void start();

  // Queues a call with a fresh context, cancelled at once when serving is. Never
  // blocks on a call: when the queue is full the call is answered at once with the
  // tool result "server busy: N calls in progress; try again" (isError; N counts the
  // queued and running calls), and "Tool call queue full, answering server busy" is
  // logged once until the queue has emptied again. A call submitted once the queue
  // is closed is dropped unanswered. The response is written through out, or handed
  // to batch when the call is a batch member, unless the call was cancelled; a failed
  // write is logged as "Error writing tool response: %v".
  void submit(std::string id, common::Json params, std::shared_ptr<BatchReply> batch = nullptr);

  // Cancels every queued and running call with this request id (a JSON string or
  // number; anything else is ignored). A cancelled call writes no response.
  void cancel(const common::Json& requestId);
  // Cancels every queued and running call and wakes the workers and drain, for serving
  // that was cancelled.
  void cancelAll();

  // End of input: closes the queue and waits until the workers have run every queued
  // call, each writing its response, and ended. Cut short when serving is cancelled
  // (false at once) or the client is gone (clientGone): the workers then have up to
  // limit to return from their cancelled calls. False when serving was cancelled or a
  // worker was still in its call at the limit; such a worker writes nothing more.
  bool drain(std::chrono::milliseconds limit);
  // The client is gone (nobody reads the responses): the queued calls are dropped, the
  // running ones cancelled, no call starts, nothing more is written through out, and
  // drain is woken. A response write that fails with EPIPE while draining does the same.
  void clientGone();
  // Gives up on the calls: queued ones are dropped, running ones cancelled, and no
  // response is written any more. Does not wait for the workers.
  void abandon();
  // Waits for the workers of the last start to end.
  void join();

 private:
  using Flights = std::multimap<std::string, common::ContextPtr>;
  struct Call {
    std::string id;  // the request id as JSON text
    common::Json params;
    common::ContextPtr ctx;
    Flights::iterator flight;
    std::shared_ptr<BatchReply> batch;  // null: answered on a line of its own
  };

  bool stopped(const Call& c) const;
  void deliver(Call& c, std::string line);
  void runCall(Call& c) EXCLUDES(mu_);
  void cancelFlights() EXCLUDES(mu_);
  void workerLoop() EXCLUDES(mu_);
  void closeQueue() EXCLUDES(mu_);

  const Runner run_;
  const common::Context* const serving_;
  LineWriter* const out_;
  const int workerCount_;
  const std::size_t queueSize_;
  std::atomic<bool> abandoned_{false};  // serving ended in failure or the client is gone
  std::atomic<bool> draining_{false};   // input has ended

  common::Mutex mu_;
  common::CondVar queueCv_;  // a call was queued, or the queue closed
  common::CondVar idleCv_;   // the last worker ended, or serving was cancelled
  std::deque<Call> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool gone_ GUARDED_BY(mu_) = false;  // clientGone was called
  bool fullLogged_ GUARDED_BY(mu_) = false;  // logged since the queue was last empty
  int liveWorkers_ GUARDED_BY(mu_) = 0;
  Flights flights_ GUARDED_BY(mu_);  // queued and running calls by request id
  std::vector<std::thread> workers_;  // started and joined by the serving thread
};

}  // namespace mcp
