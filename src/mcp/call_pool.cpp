#include "mcp/call_pool.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/tool_result.h"

namespace mcp {

CallPool::CallPool(Runner run, const common::Context* serving, LineWriter* out, int workers, std::size_t queueSize)
    : run_(std::move(run)), serving_(serving), out_(out), workerCount_(workers), queueSize_(queueSize) {}

CallPool::~CallPool() {
  closeQueue();
  join();
}

void CallPool::start() {
  abandoned_ = false;
  draining_ = false;
  {
    common::MutexLock l(&mu_);
    closed_ = false;
    gone_ = false;
    liveWorkers_ = workerCount_;
  }
  for (int i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
}

// Serving's own state is checked besides the call's: it is marked before the calls'
// contexts are.
bool CallPool::stopped(const Call& c) const {
  return c.ctx->cancelled() || serving_->cancelled() || abandoned_;
}

// Writes a call's response line, or hands it to the call's batch; an empty line
// gives no response but still settles the batch member.
void CallPool::deliver(Call& c, std::string line) {
  if (abandoned_) return;  // nothing is written once serving gave up on the calls
  common::Result<void> w;
  try {
    if (c.batch) {
      w = c.batch->settle(std::move(line));
    } else if (!line.empty()) {
      w = out_->writeLine(std::move(line));
    }
  } catch (const std::bad_alloc&) {
    w = common::Error("out of memory");
  }
  if (w.ok()) return;
  common::logLine("Error writing tool response: " + w.error().message());
  // After end of input a closed output means the client is gone; before, the reading
  // thread still serves it.
  if (draining_ && out_->readerGone()) clientGone();
}

// Runs one call and delivers its response unless the call was cancelled.
void CallPool::runCall(Call& c) {
  std::string line;
  if (!stopped(c)) line = run_(c.id, std::move(c.params), *c.ctx);
  {
    common::MutexLock l(&mu_);
    flights_.erase(c.flight);
  }
  if (stopped(c)) line.clear();
  deliver(c, std::move(line));
}

void CallPool::submit(std::string id, common::Json params, std::shared_ptr<BatchReply> batch) {
  Call c{std::move(id), std::move(params), std::make_shared<common::Context>(), {}, std::move(batch)};
  if (serving_->cancelled()) c.ctx->cancel();
  bool queued = false, closed = false, logFull = false;
  std::size_t inProgress = 0;
  {
    common::MutexLock l(&mu_);
    closed = closed_;
    if (!closed_ && queue_.size() < queueSize_) {
      c.flight = flights_.emplace(c.id, c.ctx);
      queue_.push_back(std::move(c));
      queued = true;
    } else if (!closed_) {
      inProgress = flights_.size();
      logFull = !fullLogged_;
      fullLogged_ = true;
    }
  }
  if (queued) {
    queueCv_.Signal();
    return;
  }
  if (closed || c.ctx->cancelled()) {
    deliver(c, "");
    return;
  }
  // The reading thread never waits for room: it must stay free to read cancellations.
  if (logFull) common::logLine("Tool call queue full, answering server busy");
  deliver(c, toolResultLine(c.id, common::ToolResult::error("server busy: " + std::to_string(inProgress) +
                                                            " calls in progress; try again")));
}

void CallPool::cancel(const common::Json& requestId) {
  if (!(requestId.is_string() || requestId.is_number() || common::isNumberText(requestId))) return;
  auto key = common::encodeJSON(requestId);
  if (!key.ok()) return;
  std::vector<common::ContextPtr> hit;
  {
    common::MutexLock l(&mu_);
    auto [b, e] = flights_.equal_range(key.value());
    for (auto it = b; it != e; ++it) hit.push_back(it->second);
  }
  for (auto& c : hit) c->cancel();
}

void CallPool::cancelFlights() {
  std::vector<common::ContextPtr> all;
  {
    common::MutexLock l(&mu_);
    for (auto& [id, c] : flights_) all.push_back(c);
  }
  for (auto& c : all) c->cancel();
}

void CallPool::cancelAll() {
  cancelFlights();
  // Taking the lock orders the wake-ups after a waiter's check of serving.
  { common::MutexLock l(&mu_); }
  queueCv_.SignalAll();
  idleCv_.SignalAll();
}

void CallPool::workerLoop() {
  for (;;) {
    std::optional<Call> c;
    {
      common::MutexLock l(&mu_);
      while (queue_.empty() && !closed_) queueCv_.Wait(&mu_);
      if (queue_.empty()) {
        if (--liveWorkers_ == 0) idleCv_.SignalAll();
        return;
      }
      c.emplace(std::move(queue_.front()));
      queue_.pop_front();
      if (queue_.empty()) fullLogged_ = false;
    }
    runCall(*c);
  }
}

void CallPool::closeQueue() {
  {
    common::MutexLock l(&mu_);
    closed_ = true;
  }
  queueCv_.SignalAll();
}

bool CallPool::drain(std::chrono::milliseconds limit) {
  draining_ = true;
  closeQueue();
  {
    common::MutexLock l(&mu_);
    while (liveWorkers_ != 0 && !serving_->cancelled() && !gone_) idleCv_.Wait(&mu_);
    if (liveWorkers_ != 0 && !serving_->cancelled()) {
      // The client is gone and the calls cancelled: a handler that ignores that is
      // not waited for long.
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (liveWorkers_ != 0 && !serving_->cancelled()) {
        if (!idleCv_.WaitUntil(&mu_, deadline)) break;
      }
    }
    if (liveWorkers_ != 0) return false;
  }
  join();
  return true;
}

void CallPool::clientGone() {
  abandoned_ = true;  // before the contexts: a worker that sees its call cancelled writes nothing
  out_->close();
  std::deque<Call> dropped;
  {
    common::MutexLock l(&mu_);
    gone_ = true;
    closed_ = true;
    dropped.swap(queue_);
    for (Call& c : dropped) flights_.erase(c.flight);
  }
  queueCv_.SignalAll();
  idleCv_.SignalAll();
  dropped.clear();
  cancelFlights();
}

void CallPool::abandon() {
  abandoned_ = true;
  cancelFlights();
  closeQueue();
}

void CallPool::join() {
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace mcp
