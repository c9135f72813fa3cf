// Huge-page advice for the large arrays the reader fills once: a large
// document's records then take a few page faults instead of one per 4 KiB
// page, which on tens of MB costs more than writing them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kivo_syntax {

// Asks for huge pages behind the whole huge pages that lie inside the
// `bytes` from `data`, when they are at least `least`. Only pages
// about to be written are to be named: a huge page is filled whole at its
// first write. Pages never written stay untouched either way; a refusal by
// the kernel changes nothing, and nothing is asked on other systems.
inline void advise_huge_pages(const void* data, std::size_t bytes, std::size_t least) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < least || bytes < kHuge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
  (void)least;
#endif
}

// The least bytes of a record list worth the advice: two huge pages.
inline constexpr std::size_t kListAdviceBytes = std::size_t{4} << 20;

// Grows `list`, when it lacks the room, to hold `count` records, as
// resize() would, asking for huge pages behind the fresh block: the
// records are written next.
template <class List>
void reserve_huge(List& list, std::size_t count) {
  if (count <= list.capacity()) return;
  list.reserve(std::max(count, 2 * list.size()));
  advise_huge_pages(list.data(), count * sizeof(*list.data()), kListAdviceBytes);
}

}  // namespace kivo_syntax
