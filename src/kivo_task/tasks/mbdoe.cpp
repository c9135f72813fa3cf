#include "kivo_task/tasks/mbdoe.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_flat/flat/fold_params.hpp"
#include "kivo_solve/solve/steady.hpp"

namespace kivo_task::tasks::mbdoe {

namespace {

using kivo_core::err;
using kivo_core::number_text;
using kivo_core::Result;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Param {
  std::string name;
  kivo_core::SymId sym;
  double nominal;
};

// The key of the IEEE 754 total order: -NaN, -inf, …, -0, +0, …, +inf, +NaN.
int64_t total_key(double v) {
  int64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits < 0 ? ~bits ^ std::numeric_limits<int64_t>::min() : bits;
}

Result<std::vector<Param>, std::string> params_of(const Flat& flat, const MbdoeRequest& request) {
  std::vector<Param> out;
  if (!request.params.empty()) {
    for (const auto& name : request.params) {
      const auto sym = flat.symbols.probe(name);
      if (!sym) return err(fmt::format("mbdoe: unknown parameter `{}`", name));
      const double* v = flat.params.get(*sym);
      if (!v) return err(fmt::format("mbdoe: `{}` is not a parameter", name));
      out.push_back(Param{name, *sym, *v});
    }
    return out;
  }
  for (const auto& [sym, value] : flat.params) {
    if (std::isfinite(value) && value != 0.0) out.push_back(Param{flat.symbols.dotted(sym), sym, value});
  }
  std::stable_sort(out.begin(), out.end(), [](const Param& a, const Param& b) { return a.name < b.name; });
  if (out.size() > kMaxAutoParams) out.erase(out.begin() + kMaxAutoParams, out.end());
  if (out.empty()) return err(std::string("mbdoe: no parameters available to analyze"));
  return out;
}

Result<std::vector<std::pair<std::string, size_t>>, std::string> outputs_of(const Flat& flat,
                                                                             const MbdoeRequest& request) {
  std::vector<std::pair<std::string, size_t>> out;
  if (!request.outputs.empty()) {
    std::vector<std::string> names;
    names.reserve(flat.vars.size());
    for (const auto& v : flat.vars) names.push_back(flat.symbols.dotted(v.sym));
    for (const auto& name : request.outputs) {
      const auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end()) return err(fmt::format("mbdoe: unknown output variable `{}`", name));
      out.emplace_back(name, static_cast<size_t>(it - names.begin()));
    }
    return out;
  }
  const size_t n = std::min(flat.vars.size(), kMaxAutoOutputs);
  for (size_t c = 0; c < n; ++c) out.emplace_back(flat.symbols.dotted(flat.vars[c].sym), c);
  if (out.empty()) return err(std::string("mbdoe: no output variables available to observe"));
  return out;
}

// The steady solution of a refolded copy with one parameter replaced.
Result<std::vector<double>, kivo_solve::solve::SolveError> perturbed(const Flat& flat, kivo_core::SymId sym,
                                                                      double value) {
  Flat copy = flat;
  copy.params.insert_or_assign(sym, value);
  kivo_flat::flat::fold_params::fold_known_params(copy);
  return kivo_solve::solve::steady::solve_steady(copy);
}

// The pivot floor of an elimination on a matrix whose largest |entry| is
// `scale`: a few rounding errors of that scale per column, and never below
// the absolute floor 1e-30. An entry near 1e14 leaves round-off far above
// 1e-30 where the matrix is singular.
double pivot_floor(double scale, size_t n) {
  return std::max(1e-30, 64.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon() * scale);
}

double largest_magnitude(const Matrix& m, size_t cols) {
  double scale = 0.0;
  for (const auto& row : m) {
    for (size_t j = 0; j < cols && j < row.size(); ++j) scale = std::fmax(scale, std::fabs(row[j]));
  }
  return scale;
}

// What the Fisher information itself (no ridge) identifies. Symmetric
// pivoting on the largest remaining diagonal entry (the Schur complement's,
// positive semidefinite) stops where every remaining one is at round-off:
// those parameters are free columns. A pivot parameter is identifiable when
// no free column depends on it; its variance is then the diagonal entry of
// the inverse of F restricted to the pivots, a generalised inverse of F.
struct Identifiability {
  bool singular = false;
  std::vector<double> variance;  // +inf for a parameter F does not identify
};

Identifiability identifiability(const Matrix& f) {
  const size_t n = f.size();
  Identifiability out;
  out.variance.assign(n, kInf);
  Matrix a(n, std::vector<double>(2 * n, 0.0));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) a[i][j] = f[i][j];
    a[i][n + i] = 1.0;
  }
  const double tol = pivot_floor(largest_magnitude(f, n), n);
  std::vector<bool> pivot(n, false);
  for (size_t step = 0; step < n; ++step) {
    size_t k = n;
    for (size_t i = 0; i < n; ++i) {
      if (!pivot[i] && a[i][i] > tol && (k == n || a[i][i] > a[k][k])) k = i;
    }
    if (k == n) break;
    const double inv = 1.0 / a[k][k];
    for (double& v : a[k]) v *= inv;
    for (size_t r = 0; r < n; ++r) {
      const double factor = a[r][k];
      if (r == k || factor == 0.0) continue;
      for (size_t j = 0; j < 2 * n; ++j) a[r][j] -= a[k][j] * factor;
    }
    pivot[k] = true;
  }
  // Column c of a free parameter is Σ a[p][c]·(column p) over the pivots p;
  // p takes part in that dependence when its share of the column is more
  // than round-off of the column's own size.
  std::vector<bool> identified = pivot;
  for (size_t c = 0; c < n; ++c) {
    if (pivot[c]) continue;
    out.singular = true;
    const double own = std::sqrt(std::fabs(f[c][c]));
    for (size_t p = 0; p < n; ++p) {
      if (pivot[p] && !(std::fabs(a[p][c]) * std::sqrt(std::fabs(f[p][p])) <= 1e-8 * own)) identified[p] = false;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (identified[i]) out.variance[i] = a[i][n + i];
  }
  return out;
}

}  // namespace

std::pair<double, Matrix> fim_logdet_and_inv(const Matrix& f) {
  const size_t n = f.size();
  if (n == 0) return {0.0, {}};
  Matrix a(n, std::vector<double>(2 * n, 0.0));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) a[i][j] = i == j ? f[i][j] + 1e-12 : f[i][j];
    a[i][n + i] = 1.0;
  }
  const double tol = pivot_floor(largest_magnitude(a, n), n);
  double logdet = 0.0;
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    double best = std::fabs(a[c][c]);
    for (size_t r = c + 1; r < n; ++r) {
      const double m = std::fabs(a[r][c]);
      // NaN never wins: the comparison is false; a NaN current best is
      // beaten by nothing either, as the strict order demands.
      if (m > best) {
        best = m;
        pivot = r;
      }
    }
    if (pivot != c) std::swap(a[c], a[pivot]);
    const double v = a[c][c];
    if (!std::isfinite(std::fabs(v)) || !(std::fabs(v) > tol)) {
      logdet = -kInf;
      continue;
    }
    logdet = logdet + std::log(std::fabs(v));
    const double inv = 1.0 / v;
    for (size_t j = c; j < 2 * n; ++j) a[c][j] *= inv;
    for (size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double factor = a[r][c];
      if (factor == 0.0) continue;
      for (size_t j = c; j < 2 * n; ++j) a[r][j] = a[r][j] - a[c][j] * factor;
    }
  }
  Matrix inverse(n);
  for (size_t i = 0; i < n; ++i) inverse[i].assign(a[i].begin() + static_cast<std::ptrdiff_t>(n), a[i].end());
  return {logdet, std::move(inverse)};
}

Result<MbdoeReport, std::string> run_mbdoe_steady(const Flat& flat, const MbdoeRequest& request) {
  if (!std::isfinite(request.perturb_rel) || !(request.perturb_rel > 0.0)) {
    return err(fmt::format("mbdoe: perturb_rel must be > 0, got {}", number_text(request.perturb_rel)));
  }
  if (!std::isfinite(request.sigma_noise) || !(request.sigma_noise > 0.0)) {
    return err(fmt::format("mbdoe: sigma_noise must be > 0, got {}", number_text(request.sigma_noise)));
  }
  KIVO_TRY_ASSIGN(const std::vector<Param> params, params_of(flat, request));
  KIVO_TRY_ASSIGN(const auto outputs, outputs_of(flat, request));
  if (auto base = kivo_solve::solve::steady::solve_steady(flat); !base) {
    return err(fmt::format("mbdoe baseline steady solve failed: {}", base.error().text()));
  }

  const size_t np = params.size(), no = outputs.size();
  MbdoeReport report;
  report.sensitivity.assign(no, std::vector<double>(np, 0.0));
  for (size_t j = 0; j < np; ++j) {
    const Param& p = params[j];
    const double scale = std::max(std::fabs(p.nominal), 1.0);
    const double h = request.perturb_rel * scale;
    auto plus = perturbed(flat, p.sym, p.nominal + h);
    if (!plus) return err(fmt::format("mbdoe +perturb on `{}` failed: {}", p.name, plus.error().text()));
    auto minus = perturbed(flat, p.sym, p.nominal - h);
    if (!minus) return err(fmt::format("mbdoe -perturb on `{}` failed: {}", p.name, minus.error().text()));
    for (size_t k = 0; k < no; ++k) {
      const size_t c = outputs[k].second;
      report.sensitivity[k][j] = ((*plus)[c] - (*minus)[c]) / (h + h) * scale;
    }
  }

  const double w = 1.0 / (request.sigma_noise * request.sigma_noise);
  report.fim.assign(np, std::vector<double>(np, 0.0));
  for (size_t a = 0; a < np; ++a) {
    for (size_t b = a; b < np; ++b) {
      double s = 0.0;
      for (size_t k = 0; k < no; ++k) s += report.sensitivity[k][a] * report.sensitivity[k][b];
      report.fim[a][b] = report.fim[b][a] = s * w;
    }
  }
  auto [logdet, inverse] = fim_logdet_and_inv(report.fim);
  // A Fisher matrix that is singular without its ridge identifies some
  // parameters not at all: their deviations are infinite (a parameter that
  // moves no output included), and only the others keep finite ones.
  const Identifiability id = identifiability(report.fim);
  if (id.singular || logdet == -kInf) {
    logdet = -kInf;
    for (size_t i = 0; i < np; ++i) inverse[i][i] = id.variance[i];
  }
  report.d_optimality = logdet;
  double trace = 0.0;
  for (size_t i = 0; i < np; ++i) trace += std::isnan(inverse[i][i]) ? 0.0 : std::max(inverse[i][i], 0.0);
  report.a_optimality = trace;
  double dmax = 0.0, dmin = kInf;
  for (size_t i = 0; i < np; ++i) {
    const double d = report.fim[i][i];
    if (std::isnan(d)) continue;
    dmax = std::max(dmax, d);
    dmin = std::min(dmin, d);
  }
  report.condition_ratio = dmin > 1e-30 ? dmax / dmin : kInf;

  for (size_t i = 0; i < np; ++i) {
    double sq = 0.0;
    for (size_t k = 0; k < no; ++k) sq += report.sensitivity[k][i] * report.sensitivity[k][i];
    const double inv = std::isnan(inverse[i][i]) ? 0.0 : std::max(inverse[i][i], 0.0);
    report.identifiability_ranking.push_back(
        ParamIdentifiability{0, params[i].name, params[i].nominal, std::sqrt(sq), report.fim[i][i], std::sqrt(inv)});
  }
  std::stable_sort(report.identifiability_ranking.begin(), report.identifiability_ranking.end(),
                   [](const ParamIdentifiability& a, const ParamIdentifiability& b) {
                     return total_key(a.sensitivity_norm) > total_key(b.sensitivity_norm);
                   });
  for (size_t i = 0; i < np; ++i) report.identifiability_ranking[i].rank = i + 1;
  for (const auto& p : params) report.params.push_back(p.name);
  for (const auto& o : outputs) report.outputs.push_back(o.first);
  return report;
}

}  // namespace kivo_task::tasks::mbdoe
