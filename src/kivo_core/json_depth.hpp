// The guard in front of every JSON reader of outside text: a value nested
// deeper than kMaxJsonDepth is refused before it is parsed, so no reader,
// copy or destructor recurses further than that.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core::json_depth {

inline constexpr std::size_t kMaxJsonDepth = 256;

// The fault when `text` opens more than kMaxJsonDepth arrays and objects at
// once (brackets inside strings do not count); none otherwise. One pass,
// no recursion; it does not check the rest of the syntax.
std::optional<std::string> nesting_fault(std::string_view text);

}  // namespace kivo_core::json_depth
