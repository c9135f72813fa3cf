// The state derivatives of a general-form ExplicitRhs for an integrator that
// calls it many times at nearby points: the residual rows are solved for the
// algebraic values and the state derivatives by a chord iteration with the
// factorised residual Jacobian of an earlier call, started from the last
// converged unknowns. The Jacobian is evaluated and factored again only when
// the iteration contracts slowly; an iteration that still fails hands the
// call to ExplicitRhs::deriv and its damped Newton.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/equilibrate.hpp"
#include "kivo_solve/solve/rhs.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_numeric::sparse_lu {
class SparseLu;
}

namespace kivo_solve::solve::integrator::chord_rhs {

using kivo_flat::flat::types::Flat;
using kivo_numeric::Triplet;
using rhs::ExplicitRhs;

// Chord corrections on one Jacobian before it is renewed.
inline constexpr int CHORD_MAX_ITERS = 8;
// A correction larger than this share of the one before counts as slow.
inline constexpr double CHORD_SLOW_RATE = 0.5;
// Jacobians renewed within one call before it goes to the damped Newton.
inline constexpr int CHORD_RENEWALS = 4;

class ChordRhs {
 public:
  // `rhs` outlives the object. Without a general form with residual
  // Jacobian tapes every call goes to rhs.deriv.
  ChordRhs(ExplicitRhs& rhs, const Flat& flat);
  ChordRhs(ChordRhs&&) noexcept;
  ~ChordRhs();

  // The derivative of every state at time t and states x, as
  // ExplicitRhs::deriv gives it; `full` supplies the discrete values and the
  // first guesses of the algebraic unknowns.
  kivo_core::Result<std::vector<double>, SolveError> deriv(const Flat& flat, double t, std::span<const double> x,
                                                           std::span<const double> full);

  // deriv, then a copy of the value table, which then holds every quantity
  // of the model at (t, x), as ExplicitRhs::full gives it.
  kivo_core::Result<std::vector<double>, SolveError> full(const Flat& flat, double t, std::span<const double> x,
                                                          std::span<const double> full);

  // full written into `table`, which may be the `full` the call reads: its
  // storage is reused.
  kivo_core::Result<void, SolveError> full_into(const Flat& flat, double t, std::span<const double> x,
                                               std::vector<double>& table);

  // Forgets what earlier calls left (the warm start, the Jacobian and its
  // factors), so that the next call computes what the first call of a new
  // object over the same right-hand side would, bit for bit, without
  // building its programs and analysis again.
  void restart();

  // Numeric factorisations of the residual Jacobian and calls handed to
  // ExplicitRhs::deriv, since construction.
  uint64_t factorizations() const { return factorizations_; }
  // Whether d(x')/dx is the same at every time and state (within one run
  // of the discrete values): the residual rows are affine in the states,
  // algebraic values and derivatives with coefficients of constants and
  // parameters only.
  bool constant_state_jacobian() const { return usable_ && constant_state_jacobian_; }
  uint64_t fallbacks() const { return fallbacks_; }

 private:
  enum class Outcome { Converged, Slow, Failed };
  Outcome iterate(const Flat& flat, int renewals);
  bool evaluate_residual(const Flat& flat);
  bool small_residual();
  bool factor(const Flat& flat);
  // The sparse LU's analysis of the Jacobian's pattern.
  bool analyse();
  // The programs renumbered onto tables of their own (values_, derivs_);
  // false when a read lies outside the symbol table.
  bool gather_reads();
  // The unknowns w into the programs' tables.
  void put(std::span<const double> w);
  // The value table of every symbol that the last converged call leaves,
  // with the discrete values of `full`, into `table`.
  void symbol_table(std::span<const double> full, std::vector<double>& table);
  void plan_triangular(std::size_t n);
  bool solve_step();
  // The triangular correction applied to w_ in the same pass; false when
  // a correction or an unknown is not finite.
  bool correct_triangular();

  bool load_triangular();

  // The Jacobian in triangular order: per position p the row solved, the
  // unknown it gives and its pivot; the other entries of the row at
  // [start[p], start[p + 1]) with their columns. `source` and
  // `pivot_source` index jacobian_.
  struct Triangular {
    std::vector<uint32_t> row, unknown, start, col;
    std::vector<std::size_t> source, pivot_source;
    std::vector<double> value, pivot;
  };

  ExplicitRhs& rhs_;
  bool usable_ = false;
  std::size_t n_a_ = 0, n_x_ = 0;
  kivo_eval::tape::RowProgram residual_program_, jacobian_program_;
  kivo_eval::tape::TapeScratch scratch_;
  std::vector<Triplet> jacobian_;
  std::unique_ptr<kivo_numeric::sparse_lu::SparseLu> lu_;
  std::vector<std::pair<std::size_t, std::size_t>> lu_pattern_;
  std::optional<Triangular> triangular_;  // none when the causal order has a loop
  bool triangular_ready_ = false;  // the factors are the triangular ones
  bool factored_ = false;
  bool constant_jacobian_ = false;
  bool constant_state_jacobian_ = false;
  bool warm_ = false;  // w_ holds the unknowns of the last converged call
  bool answered_by_rhs_ = true;  // the last call went to rhs.deriv
  // The programs' tables: the algebraic values, then the states, then every
  // other symbol read (values_), and the state derivatives at the states'
  // entries (derivs_).
  std::vector<double> values_, derivs_;
  std::optional<uint32_t> time_entry_;
  // (symbol slot, entry) of each discrete value the programs read.
  std::vector<std::pair<std::size_t, uint32_t>> discrete_entries_;
  std::vector<double> discrete_values_;
  double time_ = 0.0;  // of the last call
  std::vector<double> w_, start_, residual_, step_, scale_, row_sums_, jac_values_;
  uint64_t factorizations_ = 0, fallbacks_ = 0;
};

}  // namespace kivo_solve::solve::integrator::chord_rhs
