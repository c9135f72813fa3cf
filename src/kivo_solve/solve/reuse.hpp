// ReusableSteady: one model kept ready for repeated steady solves while
// parameters change. The lowered model and its whole-system problem are built
// once; a parameter change rewrites the parameter value and only the
// symbolic Jacobian rows that mention it; each solve is one Newton run,
// warm-started from the last converged solution.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::reuse {

using kivo_core::SymId;
using kivo_flat::flat::types::Flat;

class ReusableSteady {
 public:
  // Lowers the model, checks its structure and builds its problem.
  static kivo_core::Result<ReusableSteady, SolveError> create(const Flat& flat);

  // Applies the value when `flat_name` (path components joined by "__")
  // names a symbol of the model; false otherwise, and nothing changes.
  bool set_param(std::string_view flat_name, double value);

  // A solution over the problem's unknowns, none when Newton did not
  // converge (the state is kept), or the error of the run.
  kivo_core::Result<std::optional<std::vector<double>>, SolveError> solve();
  kivo_core::Result<std::optional<std::vector<double>>, SolveError> solve_from(std::span<const double> start);

  FullProblem problem;
  Flat lowered;
  std::optional<std::vector<double>> last_solution;
  uint32_t last_iters = 0;
  std::unordered_map<std::string, SymId> name_index;
  std::unordered_map<SymId, std::vector<uint32_t>> param_rows;
  // The unknowns' symbols, kept out of the re-folding of single rows.
  kivo_flat::flat::types::OrderedSet<SymId> unknown_syms;

 private:
  ReusableSteady() = default;
};

// A parameter mentioned by `rows` of the `eqs` rows of a model with
// `params` parameters re-folds and rebuilds every row when rows × params >
// 4 × eqs (or the product overflows), else only its own rows.
bool full_rebuild(uint64_t rows, uint64_t params, uint64_t eqs);

}  // namespace kivo_solve::solve::reuse

namespace kivo_solve::solve {
using reuse::ReusableSteady;
}
