// The BDF path's own problem form without its trivial rows: algebraic
// unknowns that one row defines cheaply (connection equalities x = ±y,
// bindings x = c, branch laws R·i = v1 − v2, sums of flows) are taken out of
// the integrated system and their values rebuilt from the kept unknowns at
// every stored point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/trajectory.hpp"

namespace kivo_solve::solve::integrator::bdf_reduce {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_numeric::trajectory::Trajectory;

// Largest definition, in expression nodes, that is substituted into other
// rows: it bounds the growth of rows and of the iteration matrix's pattern.
inline constexpr std::size_t kMaxDefinitionNodes = 48;

// What the reduction took out of a model.
struct BdfReduction {
  // The unknowns of the model before the reduction, in `vars` order.
  std::vector<VarInfo> full_vars;
  // Per unknown of the reduced model: its position in `full_vars`.
  std::vector<std::size_t> kept;
  // Per eliminated unknown (ascending position in `full_vars`): its
  // position and its value as an expression of kept unknowns, parameters
  // and time (never of another eliminated unknown, never of a derivative).
  std::vector<std::size_t> eliminated;
  std::vector<RExpr> definitions;

  bool empty() const { return eliminated.empty(); }
};

// The value of a subtree built from numbers and parameters with the four
// operations, negation and powers; none when anything else occurs or the
// value is not finite. `is_param` and `param_values` are indexed by symbol.
std::optional<double> fixed_value(const RExpr& e, std::span<const bool> is_param,
                                  std::span<const double> param_values);

// Walks the linear structure of a tree: through negations, sums and
// differences, and through products and quotients by a fixed factor
// (fixed(node), a number or none as fixed_value gives), carrying the
// product of the factors met on the way. Every
// other node (a leaf, a product of two unfixed factors, a quotient by an
// unfixed or zero divisor, any other operation) goes to leaf(node, scale),
// which returns false to end the walk; the walk then returns false.
// `stack` is the caller's scratch: a std::vector of (node, scale) pairs or
// anything with the same clear, push_back, back, pop_back and empty.
template <class Fixed, class Scratch, class Leaf>
bool linear_walk_by(const RExpr& e, Fixed&& fixed, Scratch& stack, Leaf&& leaf) {
  namespace rx = kivo_core::rexpr;
  stack.clear();
  stack.push_back({&e, 1.0});
  while (!stack.empty()) {
    const std::pair<const RExpr*, double> top = stack.back();
    const RExpr* const x = top.first;
    const double scale = top.second;
    stack.pop_back();
    switch (x->kind()) {
      case rx::Kind::Neg:
        stack.push_back({&x->get<rx::Neg>().operand, -scale});
        continue;
      case rx::Kind::Add:
        stack.push_back({&x->get<rx::Add>().left, scale});
        stack.push_back({&x->get<rx::Add>().right, scale});
        continue;
      case rx::Kind::Sub:
        stack.push_back({&x->get<rx::Sub>().left, scale});
        stack.push_back({&x->get<rx::Sub>().right, -scale});
        continue;
      case rx::Kind::Mul: {
        const auto& m = x->get<rx::Mul>();
        if (auto a = fixed(m.left)) {
          stack.push_back({&m.right, scale * *a});
          continue;
        }
        if (auto b = fixed(m.right)) {
          stack.push_back({&m.left, scale * *b});
          continue;
        }
        break;
      }
      case rx::Kind::Div: {
        const auto& q = x->get<rx::Div>();
        const auto b = fixed(q.right);
        if (b && *b != 0.0) {
          stack.push_back({&q.left, scale / *b});
          continue;
        }
        break;
      }
      default:
        break;
    }
    if (!leaf(*x, scale)) return false;
  }
  return true;
}
// linear_walk_by with fixed_value over tables by symbol.
template <class Scratch, class Leaf>
bool linear_walk(const RExpr& e, std::span<const bool> is_param, std::span<const double> param_values,
                 Scratch& stack, Leaf&& leaf) {
  return linear_walk_by(
      e, [&](const RExpr& x) { return fixed_value(x, is_param, param_values); }, stack, std::forward<Leaf>(leaf));
}

// Takes the trivial rows out of `flat` (a lowered model): an algebraic
// unknown x leaves with a row r when r, with the definitions found so far
// substituted, is affine in x with a fixed non-zero coefficient and either
// names at most one other unknown and otherwise only numbers, parameters,
// time and discrete values (x = a·y + c, x = c), or is written as a plain linear
// law (no constant of its own) whose other unknowns cannot leave. The
// definition must be small, free of derivatives and of calls other than
// pure built-ins. Unknowns that are states or discrete, occur under a
// derivative or inside the arguments of pre(), a delay, an external call or
// an opaque derivative, are read or written by an event, have a declared
// initial value for the consistent start, or carry bounds or
// complementarity conditions always stay. The remaining rows get the
// definitions substituted; `vars`, `eqs`, `folded_eqs` and `declared_init`
// lose what left. When nothing would leave, or no continuous unknown would
// stay, `flat` is left as it is and the reduction is empty.
BdfReduction reduce_trivial_rows(Flat& flat);

// A list of numbers held as floats while every one is a float exactly (the
// coefficients and constants of a network's definitions are mostly 1, -1
// and 0), in half the memory, and as doubles from the first that is not;
// each reads back as the very double that was added.
class ExactNumbers {
 public:
  void reserve(std::size_t n);
  void push_back(double v);
  void shrink_to_fit();
  double operator[](std::size_t i) const { return wide_ ? doubles_[i] : static_cast<double>(floats_[i]); }
  std::size_t size() const { return wide_ ? doubles_.size() : floats_.size(); }

 private:
  bool wide_ = false;  // the numbers are in doubles_
  std::vector<float> floats_;
  std::vector<double> doubles_;
};

// Rebuilds rows of the model before the reduction from rows of the reduced
// model: the kept values are copied and every eliminated unknown's
// definition is evaluated at the row's time. Scratch is owned and reused.
class BdfExpansion {
 public:
  // Only the constructor reads the reduction's `full_vars`, `definitions`
  // and `eliminated`: the caller may free them once it returns.
  BdfExpansion(const Flat& reduced, const BdfReduction& reduction);

  // The length of a full row: the unknowns before the reduction.
  std::size_t width() const { return width_; }
  // One full row (length `width()`) from a reduced row at time t.
  void expand(double t, std::span<const double> row, std::span<double> full);
  // The definitions a reader of the full rows' entries `entries` needs.
  struct Selection {
    std::vector<std::size_t> linear, tapes;
  };
  Selection select(std::span<const std::size_t> entries) const;
  // expand for such a reader: the kept values and the selected definitions;
  // the other eliminated entries of `full` are left as they are.
  void expand(double t, std::span<const double> row, std::span<double> full, const Selection& only);
  // Every row of a trajectory of the reduced model, in place; each reduced
  // row's memory is given back as soon as its full row is built.
  void expand(Trajectory& trajectory);
  // Whether some definitions are tapes rather than affine forms.
  bool has_tapes() const { return !tapes_.empty(); }
  // The reduced row of a full row: the values of the kept unknowns.
  std::vector<double> project(std::span<const double> full) const;

 private:
  // expand over the selected definitions, or over all of them without one.
  void expand_some(double t, std::span<const double> row, std::span<double> full, const Selection* only);
  const Flat& reduced_;
  const BdfReduction& red_;
  std::size_t width_ = 0;
  // Definitions affine in the kept unknowns with fixed coefficients (most
  // of them: equalities, bindings, branch laws) as sparse rows over the
  // reduced row: target, constant, and entries [start, next start).
  std::vector<uint32_t> linear_target_;
  ExactNumbers linear_constant_;
  std::vector<uint32_t> linear_start_;
  std::vector<uint32_t> linear_col_;
  ExactNumbers linear_coef_;
  // The others as tapes over a value table.
  std::vector<std::size_t> tape_target_;
  std::vector<kivo_eval::tape::EvalTape> tapes_;
  std::vector<double> values_, derivs_;
  kivo_eval::tape::TapeScratch scratch_;
};

// Widens rows of the model without its trivial rows back to rows of the
// model before the reduction, for the caller's sink.
class ExpandedRows final : public kivo_numeric::trajectory::PointSink {
 public:
  ExpandedRows(BdfExpansion& expansion, std::size_t width, kivo_numeric::trajectory::PointSink& out)
      : expansion_(expansion), full_(width), out_(out) {
    // A sink that reads a few entries gets only those rebuilt.
    if (const auto entries = out.entries_read()) only_ = expansion.select(*entries);
  }
  void take(double time, std::span<const double> row) override {
    if (only_) {
      expansion_.expand(time, row, full_, *only_);
    } else {
      expansion_.expand(time, row, full_);
    }
    out_.take(time, full_);
  }
  void discard() override { out_.discard(); }
  // Whether building a row runs tapes of definitions (which may call
  // foreign code) rather than only affine forms.
  bool runs_tapes() const { return only_ ? !only_->tapes.empty() : expansion_.has_tapes(); }

 private:
  BdfExpansion& expansion_;
  std::vector<double> full_;
  kivo_numeric::trajectory::PointSink& out_;
  std::optional<BdfExpansion::Selection> only_;
};

}  // namespace kivo_solve::solve::integrator::bdf_reduce
