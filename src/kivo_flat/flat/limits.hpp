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

// The Structure error for an instance whose expansion would create more
// instances than the limit; `path` is the instance's path ("" for the system).
inline types::FlatError instance_count_error(std::string_view path, uint64_t count) {
  return types::FlatError::Structure{
      fmt::format("instance `{}`: expands to {} instances, more than the limit of {} instances that "
                  "flattening can generate",
                  path, count, kMaxGeneratedCount)};
}

// The Structure error for an instance count that is no whole number of
// copies (negative, not finite, or not a value known at expansion).
inline types::FlatError bad_instance_count_error(std::string_view path, std::string_view text) {
  return types::FlatError::Structure{fmt::format(
      "instance `{}`: count `{}` is not a number of instances (a whole number, 0 or more)", path, text)};
}

// None when the count is within the limit.
inline std::optional<types::FlatError> check_count(std::string_view what, uint64_t count) {
  if (count <= kMaxGeneratedCount) return std::nullopt;
  return count_error(what, count);
}

}  // namespace kivo_flat::flat::limits
