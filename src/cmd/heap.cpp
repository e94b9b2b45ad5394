#include "cmd/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace cmd {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr int kDefaultTopPad = 128 * 1024;  // glibc's M_TOP_PAD default
// Below the mmap threshold that start-up sets, so these blocks come from the heap.
constexpr std::size_t kProbe = 192 * 1024;
// M_TOP_PAD is an int: a larger pad is cut to this.
constexpr std::size_t kMaxPad = std::size_t{1} << 30;

// The reservation's shares, while any is held.
std::weak_ptr<void> reservation;

}  // namespace

bool reserveLoadHeap(std::size_t pad) {
  pad = std::min(pad, kMaxPad);
  if (mallopt(M_TOP_PAD, static_cast<int>(pad)) == 0) return false;
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  // Blocks larger than the heap's free top make malloc extend the heap, now by the pad
  // as well. Volatile, so that the compiler cannot drop the allocations.
  void* volatile blocks[4] = {};
  std::uintptr_t grown = before;
  for (auto& b : blocks) {
    b = std::malloc(kProbe);
    grown = reinterpret_cast<std::uintptr_t>(sbrk(0));
    if (grown - before >= pad) break;
  }
  const auto first = reinterpret_cast<std::uintptr_t>(blocks[0]);
  for (auto& b : blocks) std::free(b);

  // The blocks must lie in the brk heap just grown; otherwise leave everything as it is.
  const std::uintptr_t limit = pad + sizeof blocks / sizeof blocks[0] * kProbe + kHugePage;
  if (grown - before < pad || first == 0 || first >= grown || grown - first > limit) {
    releaseLoadHeap();
    return false;
  }
  // Freeing the blocks trims the top down to the pad, so the heap ends below grown.
  const std::uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(kHugePage - 1);
  if (end > begin && madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0) return true;
  // Unmarked, the pad would only hold freed memory at the heap's top for good.
  releaseLoadHeap();
  return false;
}

void releaseLoadHeap() {
  mallopt(M_TOP_PAD, kDefaultTopPad);
  // glibc trims the heap's top when a large block is freed; one is freed here so that
  // what the load freed at the top goes back now rather than at some later free.
  void* volatile block = std::malloc(kProbe);
  std::free(block);
}

LoadHeapHold holdLoadHeap(std::size_t pad) {
  if (!reserveLoadHeap(pad)) return nullptr;
  // The shares count in the shared pointer's own block; they point at a token, so that
  // a held share is never null.
  static char token;
  LoadHeapHold hold(&token, [](void*) { releaseLoadHeap(); });
  reservation = hold;
  return hold;
}

LoadHeapHold shareLoadHeap() { return reservation.lock(); }

}  // namespace cmd
