#include "base/allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace ad {

void keep_freed_memory() {
  // 32 MiB is the largest threshold glibc accepts; setting it also turns off
  // the threshold's own adjustment, which would let it drift back down.
  constexpr int kMmapThreshold = 32 << 20;
  // Free memory at the top of a heap is returned above this much only: a
  // burst of large documents is followed by another.
  constexpr int kTrimThreshold = 256 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void advise_huge_pages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (first < last) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace ad
