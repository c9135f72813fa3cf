// Large arrays that are about to be written whole ask the kernel for huge
// pages behind them: a few page faults instead of one per 4 KiB page, which
// on a large network's lists costs more than writing them.
#pragma once

#include <cstddef>
#include <vector>

#include "kivo_core/huge_pages.hpp"

namespace kivo_numeric {

using kivo_core::advise_huge_pages;

// Reserves room for `count` items and asks for huge pages behind the first
// `count` of them (the ones the caller then writes).
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, std::size_t count) {
  v.reserve(count);
  advise_huge_pages(v.data(), count * sizeof(T));
}

}  // namespace kivo_numeric
