// The optimisation level that KIVO_OPT selects: 0 (none) to 4 (all passes).
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo_structure::opt {

struct OptLevel {
  uint8_t value = 0;

  // "o1" 1, "o12" 2, "o123" and "o1234" 3, "all" 4, after trimming white
  // space and lower-casing ASCII letters; any other text 0.
  static OptLevel parse(std::string_view text);
  // The level of KIVO_OPT, read at every call; unset or not valid UTF-8: 0.
  static OptLevel from_env();
  // "none", "o1", "o12", "o123", "all".
  std::string_view name() const;

  friend bool operator==(OptLevel, OptLevel) = default;
};

}  // namespace kivo_structure::opt
