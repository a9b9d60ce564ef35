#pragma once

#include <cstddef>

namespace tavolin::platform {

// Has the allocator keep the memory the process frees for reuse rather than
// hand it back to the system after each large free. Views and answers of
// tens of kilobytes are built and freed on every request; giving their pages
// back (glibc trims a thread's heap and unmaps large blocks at once) costs a
// system call, a fault per page when the memory is taken again, and a
// TLB flush on every core the process runs on. Call once, early in main.
// Only glibc's allocator reads these settings; the till's release builds run
// on jemalloc, configured in allocator.cpp, which reuses freed pages by
// itself and hands back those left unused for a few seconds.
void keep_freed_memory();

// Asks the kernel to back the untouched room of a buffer of many megabytes
// with huge pages where it can: the buffer is then a few dozen page faults
// instead of thousands. Smaller buffers are left alone.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace tavolin::platform
