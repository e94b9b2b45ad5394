#include "cmd/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

constexpr std::size_t kPad = std::size_t{32} << 20;
constexpr std::size_t kPage = 4096;

// Free bytes at the heap's top, the part a trim could give back.
std::size_t freeTop() { return mallinfo2().keepcost; }

bool hugePagesOff() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  return modes.empty() || modes.find("[never]") != std::string::npos;
}

// Whether a heap mapping of /proc/self/smaps may take transparent huge pages.
bool heapEligible() {
  std::ifstream f("/proc/self/smaps");
  bool inHeap = false;
  for (std::string line; std::getline(f, line);) {
    const std::string first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.back() != ':') {
      inHeap = line.find("[heap]") != std::string::npos;  // a mapping's first line
    } else if (inHeap && first == "THPeligible:" && line.find('1') != std::string::npos) {
      return true;
    }
  }
  return false;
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
  if (hugePagesOff()) GTEST_SKIP() << "transparent huge pages are off";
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

}  // namespace
