// The steady-state entry: lowering, the structure gate, the test that rejects
// models whose residual ignores the unknowns, the language homotopy, and the
// two ladders of Newton-based strategies (on the causal form, and on the
// whole-system problem for large models), with the failure report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/ptc.hpp"
#include "kivo_solve/solve/sparse_steady.hpp"
#include "kivo_solve/solve/stats.hpp"
#include "kivo_solve/solve/steady_fns.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::steady {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using stats::SolveStats;
using steady_fns::LADDER_PERTURB;

// Models with this many unknowns go to the whole-system solve first.
inline constexpr std::size_t FULL_SYSTEM_MIN = kivo_core::tuning::FULL_SYSTEM_MIN;
// Newton iteration limit of every rung.
inline constexpr uint64_t LADDER_MAX_ITERS = 100;

// A steady solution over the unknowns of the solved model (the lowered one
// when the input has derivatives), or the error; every failure but a
// lowering failure is also reported through print_failure.
kivo_core::Result<std::vector<double>, SolveError> solve_steady(const Flat& flat);
// solve_steady with this thread's statistics reset first and copied after.
kivo_core::Result<std::pair<std::vector<double>, SolveStats>, SolveError> solve_steady_with_stats(const Flat& flat);
// The part of solve_steady after lowering; `model` is the lowered model or
// the input itself.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_with_lowered(const Flat& input, const Flat& model);

// The causal ladder on a model that is lowered and past the structure check.
// `incidence`, when given, is the model's structural incidence, computed
// earlier.
kivo_core::Result<std::vector<double>, SolveError> solve_steady_causal_only(
    const Flat& model, std::optional<kivo_numeric::RowListsView> incidence = std::nullopt);

// The whole-system ladder: Newton from the problem's start and the given one
// (problem column order), plain then equilibrated, then the homotopies when
// the problem has symbolic Jacobian tapes. The solution is over `vars`.
kivo_core::Result<std::vector<double>, SolveError> steady_ladder(const Flat& model, const FullProblem& problem,
                                                                 std::vector<double> start);
// The same ladder with the problem's start perturbed (steady_fns::perturbed)
// as the given one, formed only once the first attempt, from the problem's
// own start, has failed: a solve that ends there does not hold it.
kivo_core::Result<std::vector<double>, SolveError> steady_ladder_perturbed(const Flat& model,
                                                                           const FullProblem& problem);

// StructureError "numeric solution is not finite: ..." for the first NaN or
// infinite entry.
kivo_core::Result<void, SolveError> verify_finite(std::span<const double> values);

// The expression mentions (as a symbol or inside a derivative) one of `syms`.
bool expr_uses_any_sym(const RExpr& e, const std::unordered_set<SymId>& syms);

// The decisions of the entry, apart for their tests:
// the whole-system road first (KIVO_FULL_SYSTEM set, or n >= FULL_SYSTEM_MIN);
bool full_system_first(std::size_t n, bool env_set);
// a causal plan handed straight to the whole-system solve;
bool hands_over(std::size_t n, std::size_t free, std::size_t blocks);
// the (start, scaled) attempts of steady_ladder: two when `given` equals the
// problem start (NaN never equal), else four.
std::vector<std::pair<const std::vector<double>*, bool>> ladder_attempts(const std::vector<double>& problem_start,
                                                                       const std::vector<double>& given);

// The `solve --ptc` entry: pseudo-transient continuation in place of the
// ladder.
using ptc::solve_steady_ptc_with_stats;

}  // namespace kivo_solve::solve::steady
