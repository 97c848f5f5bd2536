#include "base/allocator.h"

#include <malloc.h>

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

}  // namespace ad
