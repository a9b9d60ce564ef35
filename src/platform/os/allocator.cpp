#include "platform/os/allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

// jemalloc, linked into the till's release builds, reads its settings from
// this symbol as it starts; in builds on glibc's allocator it is unused.
//
// A venue's answers peak at tens of megabytes while the lists are long, and
// a heap that keeps its peak holds that for the rest of the evening. jemalloc
// keeps freed pages for reuse while they are in demand and hands them back
// once they have gone unused for a few seconds, from a thread of its own, so
// the memory returns also when the till falls quiet and no request would
// give the allocator a chance to purge. Pages are handed back at once
// (muzzy_decay_ms:0) rather than lazily, so that the resident size shows it.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
}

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

void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  constexpr std::size_t kFrom = 8 << 20;
  if (size < kFrom) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tavolin::platform
