// Room for texts of megabytes: Microsoft Graph's descriptions make response bodies,
// schema texts and answers of that size.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

namespace common {

// Reserves room for n more bytes in s. Room of a few megabytes or more is a fresh
// mapping, and on virtual machines the first write to each of its 4 KiB pages costs
// more than writing the bytes; such room is marked for transparent huge pages, which
// take it in a few faults (ignored where the kernel lacks them).
void reserveLarge(std::string& s, std::size_t n);

// Faults in the pages of [at, at + n) on a thread of its own, so that writing there
// later does not wait for them. Only page tables change: bytes already written stay,
// and writes may go on meanwhile. Nothing happens where the kernel cannot populate
// pages (before Linux 5.14) or no thread can be had. Joins on destruction; destroy it
// before the memory is freed.
class Prefault {
 public:
  Prefault(const char* at, std::size_t n);
  ~Prefault();
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

 private:
  std::thread thread_;
};

}  // namespace common
