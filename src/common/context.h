// Cancellation for one tool call or for serving as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/mutex.h"

namespace common {

// Thread-safe: any thread may cancel, ask or register callbacks, at once.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Marks the context cancelled and runs every registered callback once.
  void cancel() {
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      MutexLock lock(&mu_);
      if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
      cbs.swap(callbacks_);
    }
    for (auto& [id, cb] : cbs) cb();
  }

  // Registers fn to run on cancellation (at once, on this thread, when already
  // cancelled). Returns an id for removeOnCancel.
  std::uint64_t onCancel(std::function<void()> fn) const {
    {
      MutexLock lock(&mu_);
      if (!cancelled_.load(std::memory_order_acquire)) {
        std::uint64_t id = ++nextId_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void removeOnCancel(std::uint64_t id) const {
    MutexLock lock(&mu_);
    callbacks_.erase(id);
  }

 private:
  std::atomic<bool> cancelled_{false};
  // Registering a callback does not change whether the context is cancelled, so
  // holders of a const context may do it.
  mutable Mutex mu_;
  mutable std::uint64_t nextId_ GUARDED_BY(mu_) = 0;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace common
