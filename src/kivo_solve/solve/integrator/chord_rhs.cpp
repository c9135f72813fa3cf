#include "kivo_solve/solve/integrator/chord_rhs.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "kivo_eval/registry.hpp"
#include "kivo_numeric/sparse_lu.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_structure/causal.hpp"

namespace kivo_solve::solve::integrator::chord_rhs {

namespace {

using kivo_core::err;
using kivo_core::Result;
using kivo_numeric::sparse_lu::Position;
using kivo_numeric::sparse_lu::SparseLu;
using kivo_solve::solve::newton::NEWTON_TOL_REL;

// An entry of no symbol read by the programs.
constexpr uint32_t kNotRead = UINT32_MAX;

// How a tape value depends on the unknowns (states, algebraic values and
// derivatives): not at all and fixed, not at all but moving with time or a
// discrete value, affinely with fixed coefficients, or otherwise.
enum class Dependence : uint8_t { Fixed, Moving, Affine, Other };

// Whether the tape's value is affine in the unknowns with coefficients that
// read only constants and parameters; `unknown` and `moving` mark symbol
// slots. Branches, calls and anything nonlinear in an unknown say no.
// `stack` is the caller's scratch, emptied here.
bool affine_in_unknowns(const kivo_eval::tape::EvalTape& tape, const std::vector<bool>& unknown,
                        const std::vector<bool>& moving, std::vector<Dependence>& stack) {
  using kivo_eval::tape::OpCode;
  stack.clear();
  auto free_of_unknowns = [](Dependence d) { return d == Dependence::Fixed || d == Dependence::Moving; };
  auto joined = [](Dependence a, Dependence b) {
    return a == Dependence::Moving || b == Dependence::Moving ? Dependence::Moving : Dependence::Fixed;
  };
  for (const auto& op : tape.ops()) {
    switch (op.code) {
      case OpCode::Const: stack.push_back(Dependence::Fixed); break;
      case OpCode::Var:
        if (op.operand >= unknown.size()) return false;
        stack.push_back(unknown[op.operand]  ? Dependence::Affine
                        : moving[op.operand] ? Dependence::Moving
                                             : Dependence::Fixed);
        break;
      case OpCode::Deriv: stack.push_back(Dependence::Affine); break;
      case OpCode::Neg:
        if (stack.empty()) return false;
        break;
      case OpCode::Add:
      case OpCode::Sub:
      case OpCode::Mul:
      case OpCode::Div:
      case OpCode::Pow:
      case OpCode::Builtin2: {
        if (stack.size() < 2) return false;
        const Dependence b = stack.back();
        stack.pop_back();
        const Dependence a = stack.back();
        Dependence out = Dependence::Other;
        if (free_of_unknowns(a) && free_of_unknowns(b)) {
          out = joined(a, b);
        } else if (op.code == OpCode::Add || op.code == OpCode::Sub) {
          if (a != Dependence::Other && b != Dependence::Other) out = Dependence::Affine;
        } else if (op.code == OpCode::Mul) {
          if ((a == Dependence::Affine && b == Dependence::Fixed) || (a == Dependence::Fixed && b == Dependence::Affine))
            out = Dependence::Affine;
        } else if (op.code == OpCode::Div) {
          if (a == Dependence::Affine && b == Dependence::Fixed) out = Dependence::Affine;
        }
        if (out == Dependence::Other) return false;
        stack.back() = out;
        break;
      }
      case OpCode::Builtin1:
        if (stack.empty() || !free_of_unknowns(stack.back())) return false;
        break;
      case OpCode::Builtin3: {
        if (stack.size() < 3) return false;
        Dependence out = Dependence::Fixed;
        for (int k = 0; k < 3; ++k) {
          if (!free_of_unknowns(stack.back())) return false;
          out = joined(out, stack.back());
          stack.pop_back();
        }
        stack.push_back(out);
        break;
      }
      default: return false;
    }
  }
  return stack.size() == 1 && stack.back() != Dependence::Other;
}

}  // namespace

ChordRhs::ChordRhs(ExplicitRhs& rhs, const Flat& flat) : rhs_(rhs) {
  (void)flat;
  if (rhs.is_explicit() || !rhs.implicit_jac_tapes) return;
  n_a_ = rhs.algebraics.size();
  n_x_ = rhs.states.size();
  const std::size_t n = n_a_ + n_x_;
  if (n == 0 || rhs.residual_tapes.size() != n) return;
  std::vector<kivo_eval::tape::EvalTape> jac_tapes;
  jac_tapes.reserve(rhs.implicit_jac_tapes->size());
  std::vector<Position> pattern;
  pattern.reserve(rhs.implicit_jac_tapes->size());
  for (const auto& e : *rhs.implicit_jac_tapes) {
    if (e.row >= n || e.col >= n) return;
    jac_tapes.push_back(e.tape);
    jacobian_.push_back(Triplet{e.row, e.col, 0.0});
    pattern.emplace_back(e.row, e.col);
  }
  std::sort(pattern.begin(), pattern.end());
  pattern.erase(std::unique(pattern.begin(), pattern.end()), pattern.end());
  if (pattern.size() != jacobian_.size()) return;
  // The Jacobian is constant when its entries read nothing but constants and
  // parameters: no time, no unknown, no derivative and no external call.
  std::vector<bool> moving(rhs.symbol_count, false);
  if (rhs.time_slot) moving[*rhs.time_slot] = true;
  for (const auto* slots : {&rhs.state_slots, &rhs.algebraic_slots, &rhs.discrete_slots})
    for (std::size_t slot : *slots) moving[slot] = true;
  constant_jacobian_ = std::all_of(jac_tapes.begin(), jac_tapes.end(), [&](const kivo_eval::tape::EvalTape& tape) {
    for (const auto& op : tape.ops()) {
      switch (op.code) {
        case kivo_eval::tape::OpCode::Var:
          if (op.operand >= moving.size() || moving[op.operand]) return false;
          break;
        case kivo_eval::tape::OpCode::Deriv:
        case kivo_eval::tape::OpCode::Call:
        case kivo_eval::tape::OpCode::OpaqueDerivative: return false;
        default: break;
      }
    }
    return true;
  });
  if (constant_jacobian_) {
    // Residual rows affine in every unknown with fixed coefficients make the
    // derivatives affine in the states: d(x')/dx does not move.
    std::vector<bool> unknown(rhs.symbol_count, false), varying(rhs.symbol_count, false);
    for (const auto* slots : {&rhs.state_slots, &rhs.algebraic_slots})
      for (std::size_t slot : *slots)
        if (slot < unknown.size()) unknown[slot] = true;
    if (rhs.time_slot && *rhs.time_slot < varying.size()) varying[*rhs.time_slot] = true;
    for (std::size_t slot : rhs.discrete_slots)
      if (slot < varying.size()) varying[slot] = true;
    std::vector<Dependence> stack;
    constant_state_jacobian_ = true;
    for (const auto& tape : rhs.residual_tapes)
      if (!affine_in_unknowns(tape, unknown, varying, stack)) {
        constant_state_jacobian_ = false;
        break;
      }
  }
  try {
    residual_program_ = kivo_eval::tape::RowProgram::build(rhs.residual_tapes);
    jacobian_program_ = kivo_eval::tape::RowProgram::build(jac_tapes);
    if (!gather_reads()) return;
  } catch (const std::logic_error&) {
    return;  // too large for one program: the plain path serves
  }
  lu_pattern_ = std::move(pattern);
  plan_triangular(n);
  // A triangular Jacobian needs the sparse LU only once a pivot of its own
  // is zero; its analysis waits until then.
  if (!triangular_ && !analyse()) return;
  w_.assign(n, 0.0);
  start_.assign(n, 0.0);
  residual_.assign(n, 0.0);
  step_.assign(n, 0.0);
  scale_.assign(n, 0.0);
  row_sums_.assign(n, 0.0);
  jac_values_.assign(jacobian_.size(), 0.0);
  usable_ = true;
}

ChordRhs::ChordRhs(ChordRhs&&) noexcept = default;
ChordRhs::~ChordRhs() = default;

void ChordRhs::restart() {
  warm_ = false;
  factored_ = false;
  triangular_ready_ = false;
  answered_by_rhs_ = true;
  // Factors of earlier values would make the next factorisation keep their
  // pivot order; a new analysis factors afresh, as a new object would.
  if (lu_ && lu_->factored()) {
    auto lu = SparseLu::new_with_ordering(lu_->n(), lu_pattern_, false);
    if (lu.ok())
      *lu_ = std::move(lu).value();
    else
      usable_ = false;
  }
}

bool ChordRhs::analyse() {
  auto lu = SparseLu::new_with_ordering(n_a_ + n_x_, lu_pattern_, false);
  if (!lu.ok()) return false;
  lu_ = std::make_unique<SparseLu>(std::move(lu).value());
  return true;
}

// The programs run on tables of their own that hold only what they read:
// the algebraic values at entries 0 ... n_a - 1 and the states (their
// values and their derivatives) at n_a ... n - 1, so that the unknowns go in
// and out as two blocks, followed by every other symbol read, in order of
// first read. Rows of like components then read like entries one after the
// other, and the tables stay small. The renumbered programs give the
// values of the originals on the full tables bit for bit.
bool ChordRhs::gather_reads() {
  const std::size_t syms = rhs_.symbol_count;
  std::vector<uint32_t> entry(syms, kNotRead);
  std::size_t entries = 0;
  auto add = [&](std::size_t sym) {
    if (sym >= syms || entry[sym] != kNotRead) return false;
    entry[sym] = static_cast<uint32_t>(entries++);
    return true;
  };
  for (std::size_t slot : rhs_.algebraic_slots)
    if (!add(slot)) return false;
  for (std::size_t slot : rhs_.state_slots)
    if (!add(slot)) return false;
  for (const auto* program : {&residual_program_, &jacobian_program_})
    for (const uint32_t sym : program->read_symbols()) {
      if (sym >= syms) return false;
      add(sym);
    }
  residual_program_ = residual_program_.renumbered(entry);
  jacobian_program_ = jacobian_program_.renumbered(entry);
  values_.assign(entries, 0.0);
  derivs_.assign(entries, 0.0);
  // The parameters' entries are written by nothing else: set once here,
  // not at every call.
  for (const auto& [slot, value] : rhs_.fixed_values)
    if (slot < syms && entry[slot] != kNotRead) values_[entry[slot]] = value;
  time_entry_.reset();
  if (rhs_.time_slot && *rhs_.time_slot < syms && entry[*rhs_.time_slot] != kNotRead)
    time_entry_ = entry[*rhs_.time_slot];
  discrete_entries_.clear();
  for (std::size_t slot : rhs_.discrete_slots)
    if (slot < syms && entry[slot] != kNotRead) discrete_entries_.emplace_back(slot, entry[slot]);
  return true;
}

void ChordRhs::put(std::span<const double> w) {
  std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n_a_), values_.begin());
  std::copy(w.begin() + static_cast<std::ptrdiff_t>(n_a_), w.end(),
            derivs_.begin() + static_cast<std::ptrdiff_t>(n_a_));
}

// The table of every symbol after the last converged call: zero where
// nothing is written, then the parameters, the time, the states, the
// discrete values of `full` and the algebraic values, each written over
// what came before it. `table` may be `full`.
void ChordRhs::symbol_table(std::span<const double> full, std::vector<double>& table) {
  discrete_values_.clear();
  for (std::size_t s : rhs_.discrete_slots) discrete_values_.push_back(full[s]);
  table.assign(rhs_.symbol_count, 0.0);
  for (const auto& [slot, value] : rhs_.fixed_values) table[slot] = value;
  if (rhs_.time_slot) table[*rhs_.time_slot] = time_;
  for (std::size_t k = 0; k < n_x_; ++k) table[rhs_.state_slots[k]] = values_[n_a_ + k];
  for (std::size_t i = 0; i < rhs_.discrete_slots.size(); ++i) table[rhs_.discrete_slots[i]] = discrete_values_[i];
  for (std::size_t m = 0; m < n_a_; ++m) table[rhs_.algebraic_slots[m]] = w_[m];
}

// When every block of the residual rows' causal order is one row solved for
// one unknown, the Jacobian is triangular in that order: each correction is
// one forward substitution over the entries, with no factorisation at all
// (a triangular solve is backward stable without pivoting). The entries are
// packed in solve order so that the substitution reads them in sequence.
void ChordRhs::plan_triangular(std::size_t n) {
  const kivo_structure::causal::BltResult* blt = rhs_.causal_blocks();
  if (blt == nullptr || blt->blocks.size() != n) return;
  // The entries of row e, in their order, at [entry_start[e], entry_start[e + 1]).
  std::vector<std::size_t> entry_start(n + 1, 0), entries(jacobian_.size());
  for (const Triplet& t : jacobian_) ++entry_start[t.row + 1];
  for (std::size_t e = 0; e < n; ++e) entry_start[e + 1] += entry_start[e];
  {
    std::vector<std::size_t> next(entry_start.begin(), entry_start.end() - 1);
    for (std::size_t i = 0; i < jacobian_.size(); ++i) entries[next[jacobian_[i].row]++] = i;
  }
  Triangular tri;
  tri.start.push_back(0);
  std::vector<bool> solved(n, false);
  for (const auto& block : blt->blocks) {
    const std::size_t e = block.front();
    if (!blt->matching[e]) return;
    const std::size_t m = *blt->matching[e];
    std::size_t pivot = jacobian_.size();
    for (std::size_t q = entry_start[e]; q < entry_start[e + 1]; ++q) {
      const std::size_t i = entries[q];
      if (jacobian_[i].col == m) {
        pivot = i;
      } else {
        if (!solved[jacobian_[i].col]) return;
        tri.col.push_back(static_cast<uint32_t>(jacobian_[i].col));
        tri.source.push_back(i);
      }
    }
    if (pivot == jacobian_.size()) return;
    solved[m] = true;
    tri.row.push_back(static_cast<uint32_t>(e));
    tri.unknown.push_back(static_cast<uint32_t>(m));
    tri.pivot_source.push_back(pivot);
    tri.start.push_back(static_cast<uint32_t>(tri.col.size()));
  }
  tri.value.assign(tri.col.size(), 0.0);
  tri.pivot.assign(n, 0.0);
  triangular_ = std::move(tri);
}

bool ChordRhs::load_triangular() {
  Triangular& tri = *triangular_;
  for (std::size_t p = 0; p < tri.pivot.size(); ++p) {
    tri.pivot[p] = jacobian_[tri.pivot_source[p]].value;
    if (tri.pivot[p] == 0.0) return false;
  }
  for (std::size_t k = 0; k < tri.value.size(); ++k) tri.value[k] = jacobian_[tri.source[k]].value;
  return true;
}

bool ChordRhs::solve_step() {
  if (!triangular_ready_) {
    for (std::size_t i = 0; i < step_.size(); ++i) step_[i] = -residual_[i];
    return lu_->solve_in_place(step_).ok();
  }
  const Triangular& tri = *triangular_;
  for (std::size_t p = 0; p < tri.row.size(); ++p) {
    double v = -residual_[tri.row[p]];
    for (uint32_t k = tri.start[p]; k < tri.start[p + 1]; ++k) v -= tri.value[k] * step_[tri.col[k]];
    step_[tri.unknown[p]] = v / tri.pivot[p];
  }
  return true;
}

// The substitution of solve_step with each unknown's correction taken as
// soon as it is known. Only whether every relative correction
// |step| / (|w| + 1) is finite matters: it is unless the step is not finite
// or w is not a number. A failed call leaves w_ to be set again before it
// is read.
bool ChordRhs::correct_triangular() {
  const Triangular& tri = *triangular_;
  bool finite = true;
  for (std::size_t p = 0; p < tri.row.size(); ++p) {
    double v = -residual_[tri.row[p]];
    for (uint32_t k = tri.start[p]; k < tri.start[p + 1]; ++k) v -= tri.value[k] * step_[tri.col[k]];
    const uint32_t u = tri.unknown[p];
    const double s = v / tri.pivot[p];
    step_[u] = s;
    finite &= std::isfinite(s) && !std::isnan(w_[u]);
    w_[u] += s;
  }
  return finite;
}

bool ChordRhs::evaluate_residual(const Flat& flat) {
  const kivo_eval::Env env{values_, derivs_, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  std::size_t failed = 0;
  if (!residual_program_.run(env, scratch_, residual_, failed)) return false;
  return std::all_of(residual_.begin(), residual_.end(), [](double v) { return std::isfinite(v); });
}

bool ChordRhs::factor(const Flat& flat) {
  factored_ = false;
  put(w_);
  const kivo_eval::Env env{values_, derivs_, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  std::size_t failed = 0;
  if (!jacobian_program_.run(env, scratch_, jac_values_, failed)) return false;
  std::fill(row_sums_.begin(), row_sums_.end(), 0.0);
  for (std::size_t i = 0; i < jacobian_.size(); ++i) {
    jacobian_[i].value = jac_values_[i];
    const double a = std::abs(jac_values_[i]);
    if (std::isfinite(a)) row_sums_[jacobian_[i].row] += a;
  }
  triangular_ready_ = triangular_ && load_triangular();
  if (!triangular_ready_ && ((!lu_ && !analyse()) || !lu_->load_and_factor(jacobian_).ok())) return false;
  ++factorizations_;
  factored_ = true;
  return true;
}

bool ChordRhs::small_residual() {
  // The row sums of |J| bound each row's scale from below, so a residual
  // under their share passes without the pass over the entries.
  bool certain = true;
  for (std::size_t i = 0; i < residual_.size() && certain; ++i) {
    const double a = std::abs(residual_[i]);
    certain = a == 0.0 || a < NEWTON_TOL_REL * row_sums_[i];
  }
  if (certain) return true;
  std::fill(scale_.begin(), scale_.end(), 0.0);
  for (const Triplet& e : jacobian_) {
    const double a = std::abs(e.value) * (std::abs(w_[e.col]) + 1.0);
    if (std::isfinite(a)) scale_[e.row] += a;
  }
  for (std::size_t i = 0; i < residual_.size(); ++i) {
    const double a = std::abs(residual_[i]);
    if (a != 0.0 && !(a < NEWTON_TOL_REL * scale_[i])) return false;
  }
  return true;
}

// The stopping test of the damped Newton solver: every residual small
// against its row's scale sum_j |J_ij|·(|w_j| + 1), and the correction from
// the point small against the unknowns it moves; the point is returned with
// that correction applied. The scale comes from the
// factorised Jacobian, which is the Jacobian of a nearby point. A slow
// contraction renews the Jacobian at the current iterate while `renewals`
// last; the factors of an earlier call count as stale, and a slow start on
// them is left to the caller.
ChordRhs::Outcome ChordRhs::iterate(const Flat& flat, int renewals) {
  const bool stale = factored_;
  if (!factored_ && !factor(flat)) return Outcome::Failed;
  const std::size_t n = w_.size();
  double previous = INFINITY;
  int iterations = 0;
  for (;;) {
    put(w_);
    if (!evaluate_residual(flat)) return Outcome::Failed;
    // Rows affine in the unknowns, solved one row for one unknown in the
    // causal order with their own fixed coefficients: the substitution is
    // the explicit evaluation of those rows, and its point solves them up
    // to round-off; a second residual would only confirm it.
    const bool exact = constant_jacobian_ && triangular_ready_;
    double size = 0.0;
    bool corrected = false;
    if (exact) {
      if (!correct_triangular()) return Outcome::Failed;
      corrected = true;
    } else {
      if (!solve_step()) return Outcome::Failed;
      for (std::size_t j = 0; j < n; ++j) {
        const double s = std::abs(step_[j]) / (std::abs(w_[j]) + 1.0);
        if (!std::isfinite(s)) return Outcome::Failed;
        size = std::max(size, s);
      }
    }
    if (exact || (size < NEWTON_TOL_REL && small_residual())) {
      // The accepted point takes its last correction too: from a warm start
      // the states may have moved by less than the tolerance (a difference
      // quotient's shift of a small state), and only the correction carries
      // that move into the derivatives.
      if (!corrected)
        for (std::size_t j = 0; j < n; ++j) w_[j] += step_[j];
      // The algebraic values of `full` are taken from w_; the derivative
      // entries are read only by residual and Jacobian evaluations, each of
      // which writes them first.
      return Outcome::Converged;
    }
    const bool slow = (iterations > 0 && size > CHORD_SLOW_RATE * previous) || iterations == CHORD_MAX_ITERS;
    if (slow) {
      if (stale) return Outcome::Slow;
      if (renewals-- <= 0) return Outcome::Failed;
      if (!factor(flat)) return Outcome::Failed;
      previous = INFINITY;
      iterations = 0;
      continue;
    }
    previous = size;
    ++iterations;
    for (std::size_t j = 0; j < n; ++j) w_[j] += step_[j];
  }
}

Result<std::vector<double>, SolveError> ChordRhs::deriv(const Flat& flat, double t, std::span<const double> x,
                                                        std::span<const double> full) {
  answered_by_rhs_ = true;
  if (!usable_) return rhs_.deriv(flat, t, x, full);
  time_ = t;
  if (time_entry_) values_[*time_entry_] = t;
  std::copy(x.begin(), x.end(), values_.begin() + static_cast<std::ptrdiff_t>(n_a_));
  for (const auto& [slot, at] : discrete_entries_) values_[at] = full[slot];
  if (!warm_) {
    for (std::size_t m = 0; m < n_a_; ++m) w_[m] = full[rhs_.algebraic_slots[m]];
    std::fill(w_.begin() + static_cast<std::ptrdiff_t>(n_a_), w_.end(), 0.0);
  }
  // A Jacobian that moves with the point is renewed at every call's start,
  // so that the first correction is a Newton step; a constant one is kept.
  if (!constant_jacobian_) factored_ = false;
  // The start is needed again only after a slow contraction, which the
  // exact substitution of kept triangular factors never has.
  if (!(factored_ && triangular_ready_ && constant_jacobian_)) std::copy(w_.begin(), w_.end(), start_.begin());
  Outcome outcome = iterate(flat, CHORD_RENEWALS);
  if (outcome == Outcome::Slow) {
    // The Jacobian of an earlier point no longer serves: renew it at this
    // call's start.
    std::copy(start_.begin(), start_.end(), w_.begin());
    factored_ = false;
    outcome = iterate(flat, CHORD_RENEWALS);
  }
  if (outcome == Outcome::Converged) {
    warm_ = true;
    answered_by_rhs_ = false;
    return std::vector<double>(w_.begin() + static_cast<std::ptrdiff_t>(n_a_), w_.end());
  }

  ++fallbacks_;
  factored_ = false;
  warm_ = false;
  auto d = rhs_.deriv(flat, t, x, full);
  if (!d.ok()) return d;
  for (std::size_t m = 0; m < n_a_; ++m) w_[m] = rhs_.values[rhs_.algebraic_slots[m]];
  for (std::size_t k = 0; k < n_x_; ++k) w_[n_a_ + k] = (*d)[k];
  warm_ = true;
  return d;
}

Result<std::vector<double>, SolveError> ChordRhs::full(const Flat& flat, double t, std::span<const double> x,
                                                       std::span<const double> full_values) {
  auto d = deriv(flat, t, x, full_values);
  if (!d.ok()) return err(std::move(d).error());
  if (answered_by_rhs_) return rhs_.values;
  std::vector<double> table;
  symbol_table(full_values, table);
  return table;
}

Result<void, SolveError> ChordRhs::full_into(const Flat& flat, double t, std::span<const double> x,
                                            std::vector<double>& table) {
  auto d = deriv(flat, t, x, table);
  if (!d.ok()) return err(std::move(d).error());
  if (answered_by_rhs_)
    table.assign(rhs_.values.begin(), rhs_.values.end());
  else
    symbol_table(table, table);
  return {};
}

}  // namespace kivo_solve::solve::integrator::chord_rhs
