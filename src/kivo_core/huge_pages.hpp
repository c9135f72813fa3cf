// Huge-page advice for large arrays that are about to be written whole: a
// few page faults instead of one per 4 KiB page, which on a large network's
// lists costs more than writing them.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace kivo_core
