#include "platform/allocator.h"

#include <malloc.h>

namespace tavolin::platform {

namespace {
// A heap keeps up to this much free memory at its top before it is trimmed.
constexpr int kTrimThreshold = 64 << 20;
// Blocks from this size up are mapped on their own (and unmapped when freed);
// smaller ones come from the heaps. Setting either threshold stops glibc from
// tuning them itself, so both are set.
constexpr int kMmapThreshold = 16 << 20;
}  // namespace

void keep_freed_memory() {
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace tavolin::platform
