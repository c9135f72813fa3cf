// Hidden-constraint initialisation: a small dense damped Newton iteration of
// its own, since the unknowns mix values and derivatives.
#include "kivo_solve/solve/init_hidden.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kivo_eval/eval.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_numeric/dense_lu.hpp"

namespace kivo_solve::solve::init {

using kivo_core::err;
using kivo_core::Result;
using kivo_eval::tape::EvalTape;
using kivo_flat::flat::types::Flat;
using kivo_flat::flat::types::VarRole;

namespace {

constexpr double kEarlyStop = 1e-12;
constexpr double kAccept = 1e-8;
constexpr int kMaxIterations = 40;
constexpr int kLineSearchTrials = 10;
constexpr double kFdStep = 1e-7;

// Largest absolute entry; infinity as soon as one is not finite.
double measure(std::span<const double> r) {
  double m = 0.0;
  for (double v : r) {
    // std::max(m, NaN) would return m and lose the NaN, so a non-finite entry is caught before the
    // comparison. An empty span gives 0.
    if (!std::isfinite(v)) return std::numeric_limits<double>::infinity();
    m = std::max(m, std::abs(v));
  }
  return m;
}

// One unknown of the iteration: var indexes flat.vars and the result vectors, sym the value and
// derivative tables, and state tells which of those two tables the unknown goes into.
struct Column {
  uint32_t var;
  size_t sym;
  bool state;
};

}  // namespace

Result<HiddenConstraintStart, SolveError> init_consistent_with_hidden_constraints(const Flat& flat,
                                                                                 std::span<const double> x,
                                                                                 double t) {
  const size_t nvar = flat.vars.size();
  const size_t nsym = flat.symbols.size();
  auto given = [&](size_t j) { return j < x.size() ? x[j] : flat.vars[j].start; };

  std::vector<Column> cols;
  for (uint32_t j = 0; j < nvar; ++j)
    if (flat.vars[j].role != VarRole::Discrete)
      cols.push_back({j, flat.vars[j].sym.index(), flat.vars[j].role == VarRole::State});
  const size_t n = cols.size();
  // The Newton step needs a square matrix. Zero rows with zero columns pass; the residual is then
  // 0 and the loop never runs.
  if (n != flat.eqs.size()) return err(SolveError(SolveError::NotSquare{flat.eqs.size(), n}));

  std::vector<EvalTape> tapes;
  tapes.reserve(flat.eqs.size());
  for (const auto& row : flat.eqs) tapes.push_back(EvalTape::compile(row));

  // What stays fixed through the iteration: parameters, time and discrete values. residual()
  // starts from a copy of it on each call, so one trial's unknowns do not leak into the next.
  std::vector<double> base(nsym, 0.0);
  for (const auto& [sym, value] : flat.params)
    if (sym.index() < nsym) base[sym.index()] = value;
  if (flat.time && flat.time->index() < nsym) base[flat.time->index()] = t;
  for (size_t j = 0; j < nvar; ++j)
    if (flat.vars[j].role == VarRole::Discrete && flat.vars[j].sym.index() < nsym)
      base[flat.vars[j].sym.index()] = given(j);

  // The iteration's unknowns: d[k] for a state column, u[k] otherwise.
  std::vector<double> u(n), d(n, 0.0);
  // For a state, u[k] is the held value and never changes; its derivative starts from the zero in
  // d.
  for (size_t k = 0; k < n; ++k) u[k] = given(cols[k].var);
  std::vector<double> z(n);
  for (size_t k = 0; k < n; ++k) z[k] = cols[k].state ? d[k] : u[k];

  std::vector<double> values, derivs;
  auto residual = [&](std::span<const double> unknowns) -> Result<std::vector<double>, SolveError> {
    values = base;
    derivs.assign(nsym, 0.0);
    for (size_t k = 0; k < n; ++k) {
      if (cols[k].sym >= nsym) continue;
      if (cols[k].state) {
        values[cols[k].sym] = u[k];
        derivs[cols[k].sym] = unknowns[k];
      } else {
        values[cols[k].sym] = unknowns[k];
      }
    }
    const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
    std::vector<double> r;
    r.reserve(tapes.size());
    for (const auto& tape : tapes) {
      auto v = tape.eval(env);
      if (!v.ok()) return err(SolveError(SolveError::Eval{std::move(v).error()}));
      r.push_back(*v);
    }
    return r;
  };

  auto r0 = residual(z);
  if (!r0.ok()) return err(std::move(r0).error());
  std::vector<double> r = std::move(*r0);
  double m = measure(r);
  const double m_start = m;

  std::vector<double> trial(n);
  for (int iter = 0; iter < kMaxIterations && !(m <= kEarlyStop);) {
    std::vector<std::vector<double>> jac(n, std::vector<double>(n, 0.0));
    for (size_t p = 0; p < n; ++p) {
      // The step grows with the unknown but has a floor: z = 0 moves by 1e-7, z = 200 by 2e-5.
      const double h = std::max(std::abs(z[p]), 1.0) * kFdStep;
      trial = z;
      trial[p] += h;
      auto rp = residual(trial);
      if (!rp.ok()) return err(std::move(rp).error());
      // r must be the residual at the current z here, which is why z, r and m are replaced
      // together below.
      for (size_t i = 0; i < n; ++i) jac[i][p] = ((*rp)[i] - r[i]) / h;
    }
    std::vector<double> rhs(n);
    for (size_t i = 0; i < n; ++i) rhs[i] = -r[i];
    auto delta = kivo_numeric::dense_lu::solve_dense(std::move(jac), std::move(rhs));
    if (!delta.ok())
      return err(SolveError(SolveError::Structure{
          "[KIVO-DAE-INIT-001] singular Jacobian during hidden-constraint consistent initialization"}));
    ++iter;

    bool accepted = false;
    double alpha = 1.0;
    // The steps tried are 1, 1/2 and so on down to 1/512 of delta. A trial whose evaluation fails
    // is only skipped, so a step out of a row's domain is shortened, not reported.
    for (int k = 0; k < kLineSearchTrials && !accepted; ++k, alpha *= 0.5) {
      for (size_t i = 0; i < n; ++i) trial[i] = z[i] + alpha * (*delta)[i];
      auto rt = residual(trial);
      if (!rt.ok()) continue;
      const double mt = measure(*rt);
      if (std::isfinite(mt) && (mt < m || mt <= kEarlyStop)) {
        z = trial;
        r = std::move(*rt);
        m = mt;
        accepted = true;
      }
    }
    if (!accepted) {
      // Every damped trial was rejected: take the full step regardless.
      for (size_t i = 0; i < n; ++i) trial[i] = z[i] + (*delta)[i];
      // This repeats the alpha = 1 trial, so an evaluation error there now ends the solve. A
      // larger or infinite residual is taken on, and the next iteration continues from it.
      auto rf = residual(trial);
      if (!rf.ok()) return err(std::move(rf).error());
      z = trial;
      r = std::move(*rf);
      m = measure(r);
    }
  }

  // The loop can end above kEarlyStop only after kMaxIterations steps, so a final residual of
  // 1e-10 is still a success, and the count reported on failure is the one made.
  if (!std::isfinite(m) || m > kAccept)
    return err(SolveError(SolveError::NoConvergence{static_cast<uint64_t>(kMaxIterations), m, 0, m_start}));

  HiddenConstraintStart out;
  out.values.assign(x.begin(), x.end());
  if (out.values.size() < nvar) out.values.resize(nvar, 0.0);
  out.derivatives.assign(nvar, 0.0);
  // Held state values are written back too: where x was short, the resize left 0 and u[k] puts the
  // start value in its place.
  for (size_t k = 0; k < n; ++k) {
    if (cols[k].state) {
      out.values[cols[k].var] = u[k];
      out.derivatives[cols[k].var] = z[k];
    } else {
      out.values[cols[k].var] = z[k];
    }
  }
  out.residual = m;
  return out;
}

}  // namespace kivo_solve::solve::init
