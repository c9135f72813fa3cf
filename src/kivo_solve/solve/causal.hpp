// Causal: the evaluable form of a flat model in causal order. Torn unknowns
// are iterated by Newton; assigned unknowns are computed in plan order from
// their explicit solutions; the residual rows of the torn unknowns must vanish.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/causal_compile.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_solve/solve/types.hpp"
#include "kivo_structure/causal.hpp"

namespace kivo_solve::solve::causal {

using kivo_core::RExpr;
using kivo_eval::tape::EvalTape;
using kivo_flat::flat::types::Flat;
using kivo_structure::causal::CausalPlan;

// KIVO_CAUSAL_COMPILE is exactly "1", "true" or "on"; read at every call.
bool compiled_path_enabled();

// Residual rows written in the torn unknowns only. `ok` is false when the
// rows would exceed kSymbolicRowLimit tree nodes (substituted solutions can
// grow exponentially); then `rows` and `fingerprints` are empty and callers
// fall back to finite differences.
struct SymbolicRows {
  bool ok = true;
  std::vector<RExpr> rows;
  std::vector<uint64_t> fingerprints;
};
inline constexpr uint64_t kSymbolicRowLimit = 50'000'000;

// Tree size of all roots together (a subtree counts once per occurrence),
// computed visiting each shared node once; saturates just above `limit`.
uint64_t tree_size_bounded(std::span<const RExpr> roots, uint64_t limit);

struct EnvOut {
  std::vector<double> full;
  std::vector<double> values;
  std::vector<double> derivs;
};

// An incidence either borrowed from the form or freshly computed.
using IncidenceCow = std::variant<const std::vector<std::vector<uint32_t>>*, std::vector<std::vector<uint32_t>>>;
const std::vector<std::vector<uint32_t>>& incidence_of(const IncidenceCow& c);

struct Causal {
  std::vector<uint32_t> torn;
  std::vector<uint32_t> residual_rows;
  std::vector<std::pair<uint32_t, RExpr>> assignments;
  std::vector<EvalTape> assign_tapes;
  std::vector<EvalTape> resid_tapes;
  // The residual rows as one program, built from resid_tapes; whoever
  // replaces resid_tapes rebuilds it (a program of another row count is not
  // used).
  kivo_eval::tape::RowProgram resid_program;
  std::vector<std::vector<uint32_t>> incidence;
  std::vector<uint32_t> torn_at_build;
  std::vector<causal_compile::Program> programs;
  size_t eqs_at_build = 0;
  uint32_t max_stack = 0;
  bool dump = false;
  bool compiled = false;
  // Loops of the plan that are iterated on untorn (their tearing made the
  // Newton rows dense): every unknown of such a loop is torn and every
  // equation a residual row.
  std::size_t untorn_loops = 0;

  static Causal of(const Flat& flat, const CausalPlan& plan);
  // The number of torn unknowns of(flat, plan) would have, without building
  // the form (no tapes, no incidence).
  static std::size_t free_count(const Flat& flat, const CausalPlan& plan);

  // The plan's loop count (its blocks) and free_count, for the plan of
  // `flat` over its incidence, found without the plan when every row holds
  // a call or a conditional and the rows have a perfect matching: no row is
  // then solved for an unknown, every loop's tearing assigns nothing and
  // every unknown is free. None otherwise (the plan is needed).
  struct Counts {
    std::size_t blocks = 0;
    std::size_t free = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };
  static std::optional<Counts> counts_without_plan(const Flat& flat, kivo_numeric::RowListsView incidence);

  kivo_core::Result<EnvOut, SolveError> env(const Flat& flat, std::span<const double> x, std::span<const double> base,
                                            const DerivApprox& approx, double t) const;
  kivo_core::Result<std::pair<std::vector<double>, std::vector<double>>, SolveError> eval(
      const Flat& flat, std::span<const double> x, std::span<const double> base, const DerivApprox& approx,
      double t) const;
  kivo_core::Result<std::vector<double>, SolveError> reeval(const Flat& flat, std::span<const double> full,
                                                            const DerivApprox& approx, double t) const;
  std::vector<std::vector<uint32_t>> compute_incidence(const Flat& flat) const;
  IncidenceCow incidence_cow(const Flat& flat) const;
  // Computed on the first call (once, also under concurrent first calls).
  const SymbolicRows& cached_symbolic_rows(const Flat& flat) const;

 private:
  struct SymCell {
    std::once_flag once;
    SymbolicRows rows;
  };
  std::shared_ptr<SymCell> symbolic_rows_ = std::make_shared<SymCell>();
};

// Per-thread scratch of evaluation.
extern thread_local kivo_eval::tape::TapeScratch TAPE_SCRATCH;
extern thread_local std::vector<double> COMPILE_STACK;
extern thread_local uint64_t ENV_CALL_N;

}  // namespace kivo_solve::solve::causal

namespace kivo_solve::solve {
using causal::Causal;
}
