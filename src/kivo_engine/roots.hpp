// Steady root selection: a freshly found steady root stands, is replaced by
// the root reached from the consistent start that the declared initial
// values lead to, or is refused with an explanation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_engine::roots {

using kivo_flat::flat::types::Flat;

// The replacement root and the statistics of the solve that found it.
struct RootChoice {
  std::vector<double> values;  // one per solved unknown, in the order of the direct root
  double residual = 0.0;
  uint32_t iterations = 0;
  double tolerance = 0.0;
};

// `direct`: the root, one value per solved unknown (the lowered model's
// unknowns that are not Discrete); `residual`: its residual norm (NaN when
// unknown); `declared`: the declared start values in vars order.
// Nothing when the direct root stands, a RootChoice when it is replaced, an
// error text ("root selection: …") when it is refused.
kivo_core::Result<std::optional<RootChoice>, std::string> steady_root_select(const Flat& flat,
                                                                            std::span<const double> direct,
                                                                            double residual,
                                                                            std::span<const double> declared);

}  // namespace kivo_engine::roots
