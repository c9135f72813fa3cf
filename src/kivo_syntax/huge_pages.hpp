// Huge-page advice for the large arrays the reader fills once: a large
// document's records then take a few page faults instead of one per 4 KiB
// page.
#pragma once

#include <algorithm>
#include <cstddef>

#include "kivo_core/huge_pages.hpp"

namespace kivo_syntax {

// The least bytes of a record list worth the advice: two huge pages.
inline constexpr std::size_t kListAdviceBytes = std::size_t{4} << 20;

// Grows `list`, when it lacks the room, to hold `count` records, as
// resize() would, asking for huge pages behind the fresh block when it is
// worth it: the records are written next.
template <class List>
void make_room_huge(List& list, std::size_t count) {
  if (count <= list.capacity()) return;
  list.reserve(std::max(count, 2 * list.size()));
  if (count * sizeof(*list.data()) >= kListAdviceBytes)
    kivo_core::advise_huge_pages(list.data(), count * sizeof(*list.data()));
}

}  // namespace kivo_syntax
