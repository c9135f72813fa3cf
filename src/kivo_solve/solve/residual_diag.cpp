/*
 * Evaluates the rows of a flat model at one point and returns them worst first. One evaluation
 * environment serves every row, and a symbol map built beforehand supplies the names and values
 * listed with each row. A row passes through derivative removal, evaluation, symbol collection and
 * rendering before the whole list is ranked and cut.
 */
#include "kivo_solve/solve/residual_diag.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "kivo_eval/eval.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_solve/solve/init.hpp"

namespace kivo_solve::solve::residual_diag {

namespace {

using kivo_core::SymId;
using kivo_flat::flat::types::VarRole;

// (class, magnitude): NaN rows rank above infinite ones, which rank above
// every finite one; the key itself never holds a NaN.
std::pair<int, double> rank_key(double r) {
  // A raw NaN compares false with everything and would break the strict ordering stable_sort
  // needs, so it is mapped to a class with a plain magnitude.
  if (std::isnan(r)) return {2, std::numeric_limits<double>::infinity()};
  if (std::isinf(r)) return {1, std::numeric_limits<double>::infinity()};
  return {0, std::abs(r)};
}

}  // namespace

std::vector<ResidualDiag> initial_residual_report_at(const Flat& flat, std::span<const double> x, uint64_t limit) {
  const env::ValueEnv values = env::env_at(flat, x, DerivApprox{}, 0.0);
  const kivo_eval::Env ev{values.values, values.derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};

  // Bounds the loop for a point shorter or longer than vars.
  const std::size_t covered = std::min(x.size(), flat.vars.size());
  std::unordered_map<SymId, std::pair<std::string, double>> known;
  known.reserve(covered);
  for (std::size_t i = 0; i < covered; ++i) {
    const auto& v = flat.vars[i];
    if (v.role == VarRole::Discrete) continue;
    known.insert_or_assign(v.sym, std::pair<std::string, double>(flat.symbols.dotted(v.sym), x[i]));
  }

  std::vector<ResidualDiag> out;
  out.reserve(flat.eqs.size());
  std::vector<SymId> syms;
  for (std::size_t k = 0; k < flat.eqs.size(); ++k) {
    const kivo_core::RExpr z = init::zero_derivatives(flat.eqs[k]);
    ResidualDiag d;
    d.eq_index = k;
    auto r = kivo_eval::eval(z, ev);
    // A failed evaluation still yields an entry: NaN ranks it first, and its terms and text are
    // filled in as usual.
    d.residual = r.ok() ? *r : std::numeric_limits<double>::quiet_NaN();
    syms.clear();
    z.for_each_sym([&](SymId s) { syms.push_back(s); });
    // unique drops adjacent duplicates only, so the sort must come first; it also fixes the order
    // of terms.
    std::sort(syms.begin(), syms.end());
    syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
    for (SymId s : syms) {
      auto it = known.find(s);
      if (it != known.end()) d.terms.push_back(it->second);
    }
    d.expr = z.render(flat.symbols);
    out.push_back(std::move(d));
  }

  // Residuals 1, NaN, -2, 2 come out as NaN, -2, 2, 1.
  std::stable_sort(out.begin(), out.end(), [](const ResidualDiag& a, const ResidualDiag& b) {
    return rank_key(a.residual) > rank_key(b.residual);
  });
  if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace kivo_solve::solve::residual_diag
