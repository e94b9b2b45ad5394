// A local upstream whose operation "slow" (GET /slow) answers only once released, or
// after 30 s, and whose operation "fast" (GET /fast) answers at once: calls that the
// API holds for as long as a test needs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/upstream.h"

namespace testsupport {

class GatedUpstream {
 public:
  GatedUpstream();
  ~GatedUpstream() { release(); }
  GatedUpstream(const GatedUpstream&) = delete;
  GatedUpstream& operator=(const GatedUpstream&) = delete;

  // Lets every held and later "slow" call answer.
  void release();
  // Waits up to 10 s until n "slow" calls have reached the upstream.
  bool waitSlow(int n);
  // The "slow" calls that have reached the upstream so far.
  int slowStarted() const { return slowStarted_.load(); }

  Upstream up;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> slowStarted_{0};
};

}  // namespace testsupport
