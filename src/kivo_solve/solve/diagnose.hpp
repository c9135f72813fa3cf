// The structured failure diagnosis: why a model cannot be solved or is likely
// to fail (structural over- or under-determination, start values outside
// their bounds, large or non-finite start residuals), as one category word,
// counts, attributions and plain-English suggestions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/failure_report.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::diagnose {

using kivo_flat::flat::types::Flat;

struct EqAttribution {
  uint64_t index = 0;
  std::string expr;
  friend bool operator==(const EqAttribution&, const EqAttribution&) = default;
};

struct SingularBlockAttribution {
  std::vector<uint64_t> equations;
  std::vector<std::string> variables;
  friend bool operator==(const SingularBlockAttribution&, const SingularBlockAttribution&) = default;
};

struct BoundViolation {
  std::string variable;
  double value = 0.0;
  std::optional<double> min;
  std::optional<double> max;
};

struct InitResidualAttribution {
  uint64_t eq_index = 0;
  double residual = 0.0;
  std::string expr;
  std::vector<std::pair<std::string, double>> terms;  // at most 5
};

struct AiDiagnosis {
  // "over_constrained", "structurally_singular", "under_constrained",
  // "out_of_bounds", "non_finite_initial", "no_convergence",
  // "singular_jacobian", "other" or "well_posed".
  std::string category;
  uint64_t equations = 0;
  uint64_t unknowns = 0;  // non-discrete
  int64_t dof = 0;        // unknowns - equations
  uint64_t structural_rank = 0;
  std::vector<EqAttribution> over_constrained_equations;
  std::vector<std::string> under_constrained_variables;
  std::vector<SingularBlockAttribution> singular_blocks;  // over-constrained first
  std::vector<BoundViolation> out_of_bounds_variables;
  std::vector<InitResidualAttribution> bad_initial_values;
  std::vector<std::string> suggestions;
};

// Never fails; `error` is the failure of a solve, when there was one.
AiDiagnosis build_ai_diagnosis(const Flat& flat, const std::optional<SolveError>& error);

}  // namespace kivo_solve::solve::diagnose
