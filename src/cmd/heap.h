// Start-up memory. On virtual machines the first write to a fresh 4 KiB page can cost
// several microseconds, and the first document load writes thousands of them; a
// transparent huge page takes the same bytes in one fault.
#pragma once

#include <cstddef>

namespace cmd {

// Grows the main heap by pad untouched bytes and asks the kernel to back them with
// transparent huge pages, so that the first load's allocations take few faults. Only
// address space is taken: pages count towards memory once written. Does nothing where
// the heap is not glibc's brk heap (sanitizer runtimes, a failed brk, a thread other
// than the main one, which allocates from an arena of its own). Returns whether the
// region was marked.
bool reserveLoadHeap(std::size_t pad);

// Back to glibc's default heap growth, giving the free memory at the heap's top back to
// the system.
void releaseLoadHeap();

}  // namespace cmd
