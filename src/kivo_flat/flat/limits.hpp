// The largest count that a document may ask flattening to generate in one
// place (elements of a vector, auxiliaries of one operator, rows of one
// loop, factors of one power); larger counts fail with a Structure error
// instead of exhausting memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "kivo_flat/flat/flat_error.hpp"

namespace kivo_flat::flat::limits {

inline constexpr uint64_t kMaxGeneratedCount = uint64_t{1} << 24;

// The Structure error for a count above the limit, naming what asked for it.
inline types::FlatError count_error(std::string_view what, uint64_t count) {
  return types::FlatError::Structure{
      fmt::format("{}: count {} exceeds the limit of {} elements that flattening can generate",
                  what, count, kMaxGeneratedCount)};
}

// None when the count is within the limit.
inline std::optional<types::FlatError> check_count(std::string_view what, uint64_t count) {
  if (count <= kMaxGeneratedCount) return std::nullopt;
  return count_error(what, count);
}

}  // namespace kivo_flat::flat::limits
