/*
 * Turns each kind of index-reduction error into one coded line of text, which also becomes the
 * message of the general solver error.
 */
#include "kivo_solve/solve/pantelides_error.hpp"

#include <fmt/format.h>

namespace kivo_solve::solve::pantelides {

std::string PantelidesError::text() const {
  struct Render {
    std::string operator()(const NonSquareDae& e) const {
      return fmt::format("[KIVO-DAE-PANTELIDES-001] non-square continuous DAE: {} equations vs {} continuous unknowns",
                         e.equations, e.unknowns);
    }
    // Rounds print before the equation, the reverse of the member order; both are uint64_t, so
    // swapped arguments would still compile.
    std::string operator()(const DiffLimitExceeded& e) const {
      return fmt::format(
          "[KIVO-DAE-PANTELIDES-002] Pantelides exceeded {} differentiation rounds on equation {} (structurally "
          "singular or index too high)",
          e.rounds, e.equation);
    }
    std::string operator()(const NotDifferentiable& e) const {
      return fmt::format("[KIVO-DAE-PANTELIDES-003] equation {} is not symbolically time-differentiable: {}",
                         e.equation, e.reason);
    }
    std::string operator()(const DummyRankDeficient& e) const {
      return fmt::format(
          "[KIVO-DAE-PANTELIDES-004] dummy-derivative selection rank-deficient at level {}: needed {}, rank {}",
          e.level, e.needed, e.rank);
    }
  };
  // std::visit needs an overload for every alternative, so a new one without its own fails to
  // compile here.
  return std::visit(Render{}, v);
}

// Only the text survives; callers that branch on the kind must use get_if before converting.
SolveError PantelidesError::to_solve_error() const { return SolveError::Structure{text()}; }

}  // namespace kivo_solve::solve::pantelides
