// Huge-page advice for large arrays that are about to be written whole: a
// few page faults instead of one per 4 KiB page, which on a large network's
// lists costs more than writing them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kivo_core {

// Asks for huge pages behind the whole huge pages that lie inside the
// `bytes` from `data`. Pages never written stay untouched either way; a
// refusal by the kernel changes nothing, and nothing is asked on other
// systems.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < kHuge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// The least bytes worth entering on several threads ahead of their first
// write: below it the threads cost more than the faults they take over.
inline constexpr std::size_t kParallelEntryBytes = std::size_t{4} << 20;

// The threads enter_pages takes by default: the processors, at most 4
// (entering pages is bound by memory, and each thread keeps a stack and an
// allocator arena of its own resident).
inline unsigned entry_threads() { return std::min(4u, std::thread::hardware_concurrency()); }

// Enters the pages behind the `bytes` from `data` (memory the caller owns)
// on up to `threads` threads, each a run of whole huge pages, without
// changing a byte: writing them afterwards then takes no page fault, and
// the faults, which cost more than the writes on a fresh block, are taken
// side by side instead of one after the other. A kernel without the call
// leaves the pages to fault in as they are written.
inline void enter_pages(void* data, std::size_t bytes, unsigned threads) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (bytes < kParallelEntryBytes || threads <= 1) return;
  constexpr std::uintptr_t kPage = 4096, kHuge = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = at & ~(kPage - 1);
  const std::uintptr_t end = (at + bytes + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t per = ((end - begin) / threads + kHuge - 1) & ~(kHuge - 1);
  const auto enter = [](std::uintptr_t from, std::uintptr_t to) {
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  // Runs end on huge-page bounds, so no two threads fault in the same one.
  std::uintptr_t from = (begin + per) & ~(kHuge - 1);
  const std::uintptr_t first_end = std::min(end, from);
  for (; from < end; from += per) {
    const std::uintptr_t to = std::min(end, from + per);
    try {
      helpers.emplace_back(enter, from, to);
    } catch (const std::system_error&) {
      enter(from, to);
    }
  }
  enter(begin, first_end);
  for (std::thread& h : helpers) h.join();
#else
  (void)data;
  (void)bytes;
  (void)threads;
#endif
}

}  // namespace kivo_core
