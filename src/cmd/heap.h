// Start-up memory. On virtual machines the first write to a fresh 4 KiB page can cost
// several microseconds, and the first document load writes thousands of them; a
// transparent huge page takes the same bytes in one fault.
#pragma once

#include <cstddef>
#include <memory>

namespace cmd {

// Grows the main heap by pad untouched bytes and asks the kernel to back them with
// transparent huge pages, so that the first load's allocations take few faults. Only
// address space is taken: pages count towards memory once written. Does nothing where
// the heap is not glibc's brk heap (sanitizer runtimes, a failed brk, a thread that
// allocates from an arena of its own). Returns whether the region was marked; when it
// was not, heap growth is left as it was.
bool reserveLoadHeap(std::size_t pad);

// Back to glibc's default heap growth, giving the free memory at the heap's top back to
// the system.
void releaseLoadHeap();

// A share in the reserved load heap: the heap is released when the last share goes,
// on whichever thread lets it go, so that work the load leaves to another thread
// (the registry's build) still finds it.
using LoadHeapHold = std::shared_ptr<void>;

// Reserves the load heap as reserveLoadHeap does and returns the first share; null
// when nothing was reserved.
LoadHeapHold holdLoadHeap(std::size_t pad);

// Another share in the reservation while one is held; null otherwise. Called on the
// thread that runs the passes.
LoadHeapHold shareLoadHeap();

}  // namespace cmd
