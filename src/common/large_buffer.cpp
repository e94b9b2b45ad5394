#include "common/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <system_error>

namespace common {

void reserveLarge(std::string& s, std::size_t n) {
  constexpr std::size_t kStretch = std::size_t{2} << 20;  // a huge page
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kHeader = 64;  // the allocator's header and the terminator, with room to spare
  const std::size_t want = s.size() + n;
  if (want <= s.capacity()) return;
  if (want < kStretch) {
    s.reserve(want);
    return;
  }
  // A huge page needs a whole aligned stretch, and the kernel aligns an anonymous
  // mapping whose length is a multiple of one: the room asked for keeps the
  // allocator's header (16 bytes in glibc) within such a length.
  const std::size_t mapping = (want + kHeader + kStretch - 1) / kStretch * kStretch;
  // std::string::reserve grows a string to at least twice its capacity, which would
  // break the whole stretches and take up to twice the room asked for: the room is a
  // fresh string, marked before the bytes are copied in so that they land on huge pages.
  std::string room;
  room.reserve(mapping - kHeader);
  const auto at = reinterpret_cast<std::uintptr_t>(room.data());
  const std::uintptr_t page = at & ~(kPage - 1);
  std::uintptr_t from = (at + kStretch - 1) & ~(kStretch - 1);  // the whole stretches inside
  std::uintptr_t to = (at + room.capacity()) & ~(kStretch - 1);
  if ((page & (kStretch - 1)) == 0) {  // the mapping starts on a stretch: all of it
    from = page;
    to = page + mapping;
  }
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  room.append(s);
  s.swap(room);
}

Prefault::Prefault(const char* at, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(at) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(at) + n) & ~(kPage - 1);
  if (to <= from) return;
  try {
    thread_ = std::thread([from, to] { (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE); });
  } catch (const std::system_error&) {
    // The writes fault the pages in themselves.
  }
#else
  (void)at;
  (void)n;
#endif
}

Prefault::~Prefault() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace common
