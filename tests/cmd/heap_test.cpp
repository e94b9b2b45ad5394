#include "cmd/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

constexpr std::size_t kPad = std::size_t{32} << 20;
constexpr std::size_t kPage = 4096;

// Free bytes at the heap's top, the part a trim could give back.
std::size_t freeTop() { return mallinfo2().keepcost; }

// Whether the heap 3 MiB below its end, inside the marked stretches, may take huge pages.
bool heapEligible() {
  const char* end = static_cast<const char*>(sbrk(0));
  return testsupport::hugePageEligibility(end - (std::size_t{3} << 20)).find('1') != std::string::npos;
}

// Each case runs in a fresh process (a death test), whose heap is still small as at
// start-up.
class LoadHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::kSanitized) GTEST_SKIP() << "sanitizer runtimes bring their own allocator";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LoadHeap, GrowsTheHeapByThePadOnHugePages) {
  if (testsupport::hugePagesOff()) GTEST_SKIP() << "transparent huge pages are off";
  EXPECT_EXIT(
      {
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        const bool marked = cmd::reserveLoadHeap(kPad);
        std::_Exit(marked && freeTop() >= kPad - kPage && heapEligible() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoadHeap, ReleaseLetsTheUnusedTopGoBack) {
  EXPECT_EXIT(
      {
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        cmd::reserveLoadHeap(kPad);
        // While reserved, freeing at the top keeps the pad.
        void* volatile p = std::malloc(128 * 1024);
        std::free(p);
        const bool kept = freeTop() >= kPad - kPage;
        cmd::releaseLoadHeap();
        const bool returned = freeTop() < kPad / 4;
        std::_Exit(kept && returned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The heap stays reserved while any share of it is held, whichever goes last.
TEST_F(LoadHeap, TheLastShareReleasesIt) {
  EXPECT_EXIT(
      {
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        const bool noneBefore = cmd::shareLoadHeap() == nullptr;
        cmd::LoadHeapHold first = cmd::holdLoadHeap(kPad);
        cmd::LoadHeapHold second = cmd::shareLoadHeap();
        first.reset();
        void* volatile p = std::malloc(128 * 1024);
        std::free(p);
        const bool kept = second != nullptr && freeTop() >= kPad - kPage;
        second.reset();
        const bool returned = freeTop() < kPad / 4 && cmd::shareLoadHeap() == nullptr;
        std::_Exit(noneBefore && kept && returned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
