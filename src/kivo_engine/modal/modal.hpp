// Small-signal analysis of a flat model around its steady equilibrium: the
// reduced residual linearised there, the algebraic unknowns eliminated, and
// the eigenvalues and modes of the resulting state matrix.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "kivo_core/result.hpp"
#include "kivo_engine/modal/types.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/symbolic/symjac.hpp"

namespace kivo_engine::modal::modal {

using kivo_flat::flat::types::Flat;
using Matrix = std::vector<std::vector<double>>;

struct ModalResult {
  std::vector<std::string> states;     // dotted paths, state-column order
  std::vector<std::string> algebraic;  // dotted paths, algebraic-column order
  std::vector<Eigenvalue> eigenvalues;  // larger real part first, then larger imaginary part
  Matrix a_matrix;                      // rows and columns in state-column order
  std::vector<Mode> modes;              // one per eigenvalue, same order
  std::string method;                   // "symjac" or "fd"
  std::optional<std::string> method_reason;  // why "fd" was used
  double max_real = 0.0;
  double equilibrium_residual = 0.0;  // ∞-norm of the residual rows at the equilibrium
  bool stable = false;                // every real part strictly below zero
};

// The single failure of `analyze`; `text()` is the user-facing message.
struct ModalError {
  enum class Kind { NoStates, IndexReduction, Partition, SingularAlgebraic, Steady, Eval, Eigen, Mode, RateCoefficient };
  Kind kind = Kind::NoStates;
  std::string detail;  // empty for NoStates

  std::string text() const;
  friend bool operator==(const ModalError&, const ModalError&) = default;
};

kivo_core::Result<ModalResult, ModalError> analyze(const Flat& flat);

// Values and derivative values by symbol at the equilibrium x (unknowns in
// vars order): parameters, then the unknowns over them, time 0, every
// derivative 0.
std::pair<std::vector<double>, std::vector<double>> eq_env(const Flat& flat, const std::vector<double>& x);

// Central differences of the reduced residual rows by the free unknowns,
// step (|x_i| + 1)·1e-6.
kivo_core::Result<Matrix, ModalError> fd_jacobian(const Flat& flat,
                                                  const kivo_solve::solve::symbolic::SymJacStructure& structure,
                                                  const std::vector<double>& x);

// Largest |row| of the unfolded residual rows at x; +∞ for a failing or
// non-finite row.
double residual_norm_inf(const Flat& flat, const std::vector<double>& x);

// X with a·X = b by Gauss–Jordan elimination with partial pivoting; nothing
// when a is singular (pivot at most max(largest |entry|, 1)·1e-14) or the
// shapes do not fit.
std::optional<Matrix> lu_solve(Matrix a, Matrix b);

}  // namespace kivo_engine::modal::modal

namespace kivo_engine::modal {
using modal::analyze;
using modal::ModalError;
using modal::ModalResult;
}  // namespace kivo_engine::modal

template <>
struct fmt::formatter<kivo_engine::modal::modal::ModalError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_engine::modal::modal::ModalError& e, Ctx& ctx) const {
    const std::string text = e.text();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
