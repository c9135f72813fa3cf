#include "kivo_numeric/radau.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_numeric/dense_lu.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_numeric/sparse_lu.hpp"

namespace kivo_numeric::radau {

namespace {

using kivo_core::err;
using kivo_core::Result;

// The Radau IIA tableau of order 5 (s = sqrt(6)): nodes (4 - s)/10,
// (4 + s)/10, 1 and the coefficient matrix, rounded to double.
constexpr double kC[3] = {0.15505102572168222, 0.6449489742783178, 1.0};
constexpr double kA[3][3] = {
    {0.19681547722366044, -0.06553542585019838, 0.02377097434822015},
    {0.3944243147390873, 0.29207341166522843, -0.04154875212599792},
    {0.37640306270046725, 0.5124858261884216, 0.1111111111111111},
};

std::string num(double v) { return kivo_core::number_text(v); }

// The largest magnitude, skipping values that are not numbers.
double max_abs(std::span<const double> v) {
  double m = 0.0;
  for (double x : v)
    if (!std::isnan(x)) m = std::max(m, std::abs(x));
  return m;
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The checks every integration makes before its first step.
std::optional<std::string> entry_error(std::span<const double> y0, double t0, double t_end,
                                       const RadauOptions& o) {
  if (!(t0 < t_end) || !std::isfinite(t0) || !std::isfinite(t_end)) return std::string("tspan end must exceed start");
  if (y0.empty()) return std::string("empty state");
  if (!all_finite(y0)) return std::string("radau: non-finite initial state");
  const std::pair<const char*, double> fields[] = {{"abstol", o.abstol}, {"reltol", o.reltol},
                                                   {"h0", o.h0},         {"hmin", o.hmin},
                                                   {"hmax", o.hmax},     {"max_time", o.max_time}};
  for (const auto& [name, value] : fields)
    if (!std::isfinite(value)) return fmt::format("radau: non-finite option {} = {}", name, num(value));
  return std::nullopt;
}

// The working vectors of Radau steps, kept by an integration from step to
// step: the stage increments, the residual, one stage value, the stage
// derivatives and, for the sparse variant, the iteration matrix's entries
// and diagonal.
struct StepWork {
  std::vector<double> z, g, stage;
  std::vector<double> f[3];
  std::vector<Triplet> entries;
  std::vector<double> diagonal;
  // The stored-value slots of the sparse iteration matrix for the Jacobian
  // positions `slot_positions` (see find_slots).
  std::vector<std::pair<std::size_t, std::size_t>> slot_positions;
  std::vector<uint32_t> slots;
  // The last Jacobian found at `slot_positions`: the very same list needs
  // no comparison.
  std::shared_ptr<const std::vector<Triplet>> slots_jac;
  bool slots_valid = false;
  // The kept slots write every stored value of the matrix, so no value is
  // left from an earlier assembly and none needs clearing first.
  bool slots_cover = false;
  // The step size (its bits) and Jacobian of the factors the sparse LU
  // holds, when they are this integration's.
  bool factored_valid = false;
  uint64_t factored_h = 0;
  std::shared_ptr<const std::vector<Triplet>> factored_jac;
};

bool same_entries(std::span<const Triplet> a, std::span<const Triplet> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].row != b[k].row || a[k].col != b[k].col ||
        std::bit_cast<uint64_t>(a[k].value) != std::bit_cast<uint64_t>(b[k].value))
      return false;
  return true;
}

// Two doubles side by side: the lanes take the scalar operations one for
// one, so their roundings are the scalar form's.
using Pair = double __attribute__((vector_size(16)));
using PairMask = long long __attribute__((vector_size(16)));
Pair load_pair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }
Pair abs_pair(Pair v) {
  constexpr long long kMagnitude = 0x7fffffffffffffffLL;
  return std::bit_cast<Pair>(std::bit_cast<PairMask>(v) & PairMask{kMagnitude, kMagnitude});
}
// out[r] = a[r] + b[r] for r < n, two at a time; `out` may be `a`.
void add_pairs(const double* a, const double* b, double* out, std::size_t n) {
  std::size_t r = 0;
  for (; r + 2 <= n; r += 2) store_pair(out + r, load_pair(a + r) + load_pair(b + r));
  for (; r < n; ++r) out[r] = a[r] + b[r];
}

// The Newton iteration on the stage increments Z of one step. `solve`
// replaces the right-hand side -G by the correction dZ and does its own
// counting.
template <class Solve>
Result<std::vector<double>, std::string> newton_stages(const RhsFn& rhs, double t, std::span<const double> y,
                                                       double h, RadauStats& stats, StepWork& w, Solve&& solve) {
  const std::size_t n = y.size();
  const double tol = 1e-12 * (1.0 + max_abs(y));
  std::vector<double>& z = w.z;
  std::vector<double>& g = w.g;
  z.assign(3 * n, 0.0);
  g.resize(3 * n);
  w.stage.resize(n);
  auto state_of = [&](std::size_t i) {
    std::vector<double> out(n);
    for (std::size_t r = 0; r < n; ++r) out[r] = y[r] + z[i * n + r];
    return out;
  };
  for (int iter = 1;; ++iter) {
    for (std::size_t i = 0; i < 3; ++i) {
      add_pairs(y.data(), z.data() + i * n, w.stage.data(), n);
      const double ti = t + kC[i] * h;
      auto fi = rhs(ti, w.stage);
      // A failed evaluation at a later iterate is the iteration's divergence
      // (the stage values ran away from the solution), not the model's
      // fault: the error test rejects the attempt and the step shrinks.
      if (!fi.ok()) {
        if (iter == 1) return err(std::move(fi).error());
        return std::vector<double>(n, NAN);
      }
      if (fi->size() != n)
        return err(fmt::format("radau: right-hand side returned {} values for {} states", fi->size(), n));
      ++stats.rhs_evals;
      if (!all_finite(*fi)) {
        // At the step's start state the model itself is at fault; later the
        // iteration has diverged, and its non-finite iterate is left for the
        // error test to reject.
        if (iter == 1) return err(fmt::format("radau: non-finite rhs at t = {}", num(ti)));
        return std::vector<double>(n, NAN);
      }
      w.f[i] = std::move(fi).value();
    }
    // The residual is stored negated, as the right-hand side of the
    // correction, in the same pass that finds its largest magnitude and
    // whether it is finite (negation changes neither). The comparison of
    // the maximum passes over a value that is not a number; such a value
    // is marked on its own, and an infinite one shows as an infinite
    // maximum.
    const double* f0 = w.f[0].data();
    const double* f1 = w.f[1].data();
    const double* f2 = w.f[2].data();
    double largest = 0.0;
    bool not_number = false;
    for (std::size_t i = 0; i < 3; ++i) {
      const double a0 = kA[i][0], a1 = kA[i][1], a2 = kA[i][2];
      const double* zi = z.data() + i * n;
      double* gi = g.data() + i * n;
      // Two rows at a time, each lane with the scalar form's operations.
      Pair largest2 = {0.0, 0.0};
      PairMask not_number2 = {0, 0};
      std::size_t r = 0;
      for (; r + 2 <= n; r += 2) {
        const Pair v = load_pair(zi + r) - Pair{h, h} * (Pair{a0, a0} * load_pair(f0 + r) +
                                                          Pair{a1, a1} * load_pair(f1 + r) +
                                                          Pair{a2, a2} * load_pair(f2 + r));
        store_pair(gi + r, -v);
        const Pair m = abs_pair(v);
        largest2 = largest2 < m ? m : largest2;
        not_number2 |= m != m;
      }
      for (; r < n; ++r) {
        const double v = zi[r] - h * (a0 * f0[r] + a1 * f1[r] + a2 * f2[r]);
        gi[r] = -v;
        const double m = std::abs(v);
        largest = largest < m ? m : largest;
        not_number |= m != m;
      }
      for (int lane = 0; lane < 2; ++lane) {
        largest = largest < largest2[lane] ? largest2[lane] : largest;
        not_number |= not_number2[lane] != 0;
      }
    }
    if (tol > largest) return state_of(2);
    // Increments that overflowed: the iteration has diverged.
    if (not_number || largest == INFINITY) return std::vector<double>(n, NAN);
    auto solved = solve(std::span<double>(g));
    if (!solved.ok()) return err(std::move(solved).error());
    add_pairs(z.data(), g.data(), z.data(), 3 * n);
    if (iter == RADAU_NEWTON_MAX) return state_of(2);
  }
}

Result<std::vector<double>, std::string> dense_step(const RhsFn& rhs, std::span<const std::vector<double>> jac,
                                                    double t, std::span<const double> y, double h, RadauStats& stats,
                                                    StepWork& w) {
  const std::size_t n = y.size();
  std::vector<std::vector<double>> m(3 * n, std::vector<double>(3 * n, 0.0));
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      const double c = -h * kA[i][k];
      for (std::size_t r = 0; r < n; ++r) {
        auto& row = m[i * n + r];
        for (std::size_t col = 0; col < n; ++col) row[k * n + col] = c * jac[r][col];
        if (i == k) row[k * n + r] += 1.0;
      }
    }
  return newton_stages(rhs, t, y, h, stats, w, [&](std::span<double> g) -> Result<void, std::string> {
    auto dz = dense_solve(m, g);
    if (!dz.ok()) return err(std::move(dz).error());
    ++stats.factorizations;
    ++stats.linear_solves;
    std::copy(dz->begin(), dz->end(), g.begin());
    return {};
  });
}

// The iteration matrix's entries as triplets, one per position, for a
// factorisation that looks their positions up.
void assemble_triplets(std::span<const Triplet> jac, std::size_t n, double h, StepWork& w) {
  std::vector<double>& d = w.diagonal;
  std::vector<Triplet>& m = w.entries;
  d.assign(3 * n, 1.0);
  m.clear();
  m.reserve(3 * n + 9 * jac.size());
  for (const auto& e : jac) {
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t k = 0; k < 3; ++k) {
        const double v = -h * kA[i][k] * e.value;
        if (e.row == e.col && i == k)
          d[i * n + e.row] += v;
        else
          m.push_back(Triplet{i * n + e.row, k * n + e.col, v});
      }
  }
  for (std::size_t p = 0; p < 3 * n; ++p) m.push_back(Triplet{p, p, d[p]});
}

// The stored-value slots of the iteration matrix for the Jacobian's
// positions: nine per entry (block row outer, block column inner; the
// three diagonal-block ones of a diagonal entry unused), then one per
// diagonal position. False when the pattern misses one of them.
bool find_slots(std::span<const Triplet> jac, std::size_t n, const sparse_lu::SparseLu& lu, StepWork& w) {
  w.slot_positions.clear();
  w.slots.clear();
  w.slots.reserve(9 * jac.size() + 3 * n);
  // Slots are kept in 32 bits; a pattern past that range takes the triplet
  // form.
  bool valid = lu.stored_entries() <= UINT32_MAX;
  auto keep = [&](sparse_lu::SparseLu::Index s) {
    valid = valid && s >= 0;
    w.slots.push_back(static_cast<uint32_t>(s));
  };
  const bool ordered = std::adjacent_find(jac.begin(), jac.end(), [](const Triplet& a, const Triplet& b) {
                         return a.row != b.row ? a.row > b.row : a.col >= b.col;
                       }) == jac.end();
  for (const auto& e : jac) w.slot_positions.emplace_back(e.row, e.col);
  if (ordered && !lu.has_ordering() && lu.n() == 3 * n && jac.size() <= w.slots.max_size() / 9) {
    // Positions in strict order, on a structure without a permutation, are
    // found by walking the stored columns once: block row by block row, the
    // entries reach each column in ascending rows, so one place per column
    // moves forward only, and a position it passes without meeting is not
    // stored, as the lookup would find.
    const auto starts = lu.stored_col_starts();
    const auto rows = lu.stored_rows();
    std::vector<sparse_lu::SparseLu::Index> at(starts.begin(), starts.end() - 1);
    w.slots.resize(9 * jac.size());
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t e = 0; e < jac.size(); ++e) {
        const auto row = static_cast<sparse_lu::SparseLu::Index>(i * n + jac[e].row);
        for (std::size_t k = 0; k < 3; ++k) {
          const std::size_t col = k * n + jac[e].col;
          auto& p = at[col];
          const auto end = starts[col + 1];
          while (p < end && rows[static_cast<std::size_t>(p)] < row) ++p;
          const bool found = p < end && rows[static_cast<std::size_t>(p)] == row;
          valid = valid && found;
          w.slots[9 * e + 3 * i + k] = found ? static_cast<uint32_t>(p) : 0;
        }
      }
  } else {
    for (const auto& e : jac)
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < 3; ++k) keep(lu.slot_of(i * n + e.row, k * n + e.col));
  }
  for (std::size_t p = 0; p < 3 * n; ++p) keep(lu.slot_of(p, p));
  w.slots_valid = valid;
  // For positions in strict order the written slots are distinct: nine per
  // off-diagonal entry, six per diagonal one (its diagonal blocks go to the
  // diagonal) and the 3n diagonal positions; they cover the pattern when
  // they are as many.
  const std::size_t diagonal_entries =
      static_cast<std::size_t>(std::count_if(jac.begin(), jac.end(), [](const Triplet& e) { return e.row == e.col; }));
  w.slots_cover =
      w.slots_valid && ordered && 9 * jac.size() - 3 * diagonal_entries + 3 * n == lu.stored_entries();
  return w.slots_valid;
}

bool same_positions(std::span<const Triplet> jac, const std::vector<std::pair<std::size_t, std::size_t>>& at) {
  if (jac.size() != at.size()) return false;
  for (std::size_t q = 0; q < jac.size(); ++q)
    if (jac[q].row != at[q].first || jac[q].col != at[q].second) return false;
  return true;
}

// The iteration matrix written straight into the factorisation's stored
// values through the kept slots, with the same products and sums as the
// triplet form. False, with nothing factored, when a value is not finite:
// the triplet form then reports it.
bool assemble_stored(std::span<const Triplet> jac, std::size_t n, double h, sparse_lu::SparseLu& lu, StepWork& w) {
  std::vector<double>& d = w.diagonal;
  d.assign(3 * n, 1.0);
  const std::span<double> values = lu.stored_values();
  if (!w.slots_cover) std::fill(values.begin(), values.end(), 0.0);
  // The nine factors -h·a_ik, block row outer and block column inner, as
  // the products below group them: (-h·a_ik)·J_rc.
  double factor[9];
  for (std::size_t q = 0; q < 9; ++q) factor[q] = -h * kA[q / 3][q % 3];
  bool finite = true;
  const auto* slot = w.slots.data();
  double* stored = values.data();
  for (const auto& e : jac) {
    const double x = e.value;
    if (e.row != e.col) {
      for (std::size_t q = 0; q < 9; ++q) {
        const double v = factor[q] * x;
        stored[static_cast<std::size_t>(slot[q])] = v;
        finite &= std::isfinite(v);
      }
    } else {
      // The diagonal blocks' entries (q = 0, 4, 8) go to the diagonal.
      for (std::size_t q = 0; q < 9; ++q) {
        const double v = factor[q] * x;
        if (q % 4 == 0) {
          d[(q / 4) * n + e.row] += v;
        } else {
          stored[static_cast<std::size_t>(slot[q])] = v;
          finite &= std::isfinite(v);
        }
      }
    }
    slot += 9;
  }
  for (std::size_t p = 0; p < 3 * n; ++p, ++slot) {
    stored[static_cast<std::size_t>(*slot)] = d[p];
    finite &= std::isfinite(d[p]);
  }
  return finite;
}

// The iteration matrix written through kept slots that cover every stored
// value, already row-scaled: per row r of J the three matrix rows it makes
// (block rows i) are measured first, their largest stored magnitude with
// the diagonal's (1 for a row of zeros), then written divided by it. The
// products and the diagonal's sum are those of assemble_stored and each
// quotient is the one the factorisation's own max-row scaling would form,
// so the factors are the same bit for bit. False when a value is not
// finite: the triplet form then reports it.
//
// Only rows [first_row, last_row) of J are written (with their block rows),
// into `scale` and `stored`, the factorisation's row scale and stored values:
// each row's values depend on that row alone, so two threads may write
// disjoint ranges of one matrix.
bool assemble_scaled_rows(std::span<const Triplet> jac, std::size_t n, double h, std::span<double> scale,
                          double* stored, const StepWork& w, std::size_t first_row, std::size_t last_row) {
  double factor[9];
  for (std::size_t q = 0; q < 9; ++q) factor[q] = -h * kA[q / 3][q % 3];
  // Rounding is monotonic and sign-symmetric, so the largest of
  // |factor_q·x| over a block row is the largest |factor_q| times |x|:
  // over all three blocks for an entry off the diagonal, over the two off
  // the diagonal block for one on it.
  double widest[3], widest_off[3];
  for (std::size_t i = 0; i < 3; ++i) {
    widest[i] = widest_off[i] = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double a = std::abs(factor[3 * i + k]);
      widest[i] = std::max(widest[i], a);
      if (k != i) widest_off[i] = std::max(widest_off[i], a);
    }
  }
  const Pair f01{factor[0], factor[1]}, f23{factor[2], factor[3]}, f45{factor[4], factor[5]},
      f67{factor[6], factor[7]}, f12{factor[1], factor[2]}, f35{factor[3], factor[5]};
  const auto* entry_slots = w.slots.data();
  const auto* diagonal_slots = w.slots.data() + 9 * jac.size();
  std::size_t end = static_cast<std::size_t>(
      std::lower_bound(jac.begin(), jac.end(), first_row, [](const Triplet& e, std::size_t r) { return e.row < r; }) -
      jac.begin());
  bool finite = true;
  for (std::size_t r = first_row; r < last_row; ++r) {
    const std::size_t begin = end;
    while (end < jac.size() && jac[end].row == r) ++end;
    double largest[3] = {0.0, 0.0, 0.0};
    double diagonal[3] = {1.0, 1.0, 1.0};
    for (std::size_t e = begin; e < end; ++e) {
      const double x = jac[e].value;
      const double ax = std::abs(x);
      finite &= std::isfinite(x);
      const bool on_diagonal = jac[e].col == r;
      for (std::size_t i = 0; i < 3; ++i) {
        const double a = (on_diagonal ? widest_off[i] : widest[i]) * ax;
        largest[i] = largest[i] > a ? largest[i] : a;
        if (on_diagonal) diagonal[i] += factor[4 * i] * x;
      }
    }
    // With finite entries only an overflowed product or diagonal is not
    // finite, and it shows in the row's largest magnitude.
    if (!finite) return false;
    for (std::size_t i = 0; i < 3; ++i) {
      const double a = std::abs(diagonal[i]);
      double& m = largest[i];
      m = m > a ? m : a;
      if (!std::isfinite(m)) return false;
      if (m == 0.0) m = 1.0;
      scale[i * n + r] = m;
    }
    // The quotients two at a time, each lane (factor_q·x) / largest of q's
    // block row.
    const Pair l00{largest[0], largest[0]}, l01{largest[0], largest[1]}, l11{largest[1], largest[1]},
        l22{largest[2], largest[2]};
    auto put = [stored](const auto* slot, std::size_t a, std::size_t b, Pair v) {
      stored[static_cast<std::size_t>(slot[a])] = v[0];
      stored[static_cast<std::size_t>(slot[b])] = v[1];
    };
    for (std::size_t e = begin; e < end; ++e) {
      const double x = jac[e].value;
      const Pair xx{x, x};
      const auto* slot = entry_slots + 9 * e;
      if (jac[e].col != r) {
        put(slot, 0, 1, (f01 * xx) / l00);
        put(slot, 2, 3, (f23 * xx) / l01);
        put(slot, 4, 5, (f45 * xx) / l11);
        put(slot, 6, 7, (f67 * xx) / l22);
        stored[static_cast<std::size_t>(slot[8])] = (factor[8] * x) / largest[2];
      } else {
        // The diagonal blocks' products (q = 0, 4, 8) went to the diagonal.
        put(slot, 1, 2, (f12 * xx) / l00);
        put(slot, 3, 5, (f35 * xx) / l11);
        put(slot, 6, 7, (f67 * xx) / l22);
      }
    }
    for (std::size_t i = 0; i < 3; ++i)
      stored[static_cast<std::size_t>(diagonal_slots[i * n + r])] = diagonal[i] / largest[i];
  }
  return true;
}

bool assemble_scaled(std::span<const Triplet> jac, std::size_t n, double h, sparse_lu::SparseLu& lu, StepWork& w) {
  return assemble_scaled_rows(jac, n, h, lu.row_scale(), lu.stored_values().data(), w, 0, n);
}

// The factors' Jacobian is kept by sharing the one the step was given.
using SharedJac = std::shared_ptr<const std::vector<Triplet>>;

// Whether the kept slots serve `given`, found for it when they do not
// already; they are then `given`'s.
bool slots_for(const SharedJac& given, std::size_t n, const sparse_lu::SparseLu& lu, StepWork& w) {
  const std::span<const Triplet> jac = *given;
  const bool slots =
      (w.slots_valid && (w.slots_jac == given || same_positions(jac, w.slot_positions))) || find_slots(jac, n, lu, w);
  w.slots_jac = given;
  return slots;
}

// The iteration matrix of (jac, h) written into lu and factored, through
// the kept slots where they serve; `given` is jac's shared list.
Result<void, std::string> factor_iteration(const SharedJac& given, std::size_t n, double h, sparse_lu::SparseLu& lu,
                                           StepWork& w) {
  const std::span<const Triplet> jac = *given;
  const bool slots = slots_for(given, n, lu, w);
  if (slots && w.slots_cover && assemble_scaled(jac, n, h, lu, w)) return lu.refactor_stored_prescaled();
  // Every stored value is written again at the next assembly.
  if (slots && !w.slots_cover && assemble_stored(jac, n, h, lu, w)) return lu.refactor_stored_overwritten();
  assemble_triplets(jac, n, h, w);
  return lu.load_and_factor(w.entries);
}

// The Newton iteration of one step solving with the factors of `lu`;
// `ready()` comes before every solve, for factors that are still being made.
template <class Ready>
Result<std::vector<double>, std::string> newton_on(const RhsFn& rhs, const sparse_lu::SparseLu& lu, double t,
                                                   std::span<const double> y, double h, RadauStats& stats,
                                                   StepWork& w, Ready&& ready) {
  return newton_stages(rhs, t, y, h, stats, w, [&](std::span<double> g) -> Result<void, std::string> {
    if (auto r = ready(); !r.ok()) return r;
    if (lu.has_ordering()) {
      auto dz = lu.solve_factored(g);
      if (!dz.ok()) return err(std::move(dz).error());
      std::copy(dz->begin(), dz->end(), g.begin());
    } else {
      auto solved = lu.solve_in_place(g);
      if (!solved.ok()) return err(std::move(solved).error());
    }
    ++stats.linear_solves;
    return {};
  });
}

Result<std::vector<double>, std::string> newton_on(const RhsFn& rhs, const sparse_lu::SparseLu& lu, double t,
                                                   std::span<const double> y, double h, RadauStats& stats,
                                                   StepWork& w) {
  return newton_on(rhs, lu, t, y, h, stats, w, []() -> Result<void, std::string> { return {}; });
}

// One thread, started on first use, that runs the tasks handed to it in
// turn; the object waits for the last one and ends the thread when it goes.
template <class R>
class Worker {
 public:
  using Task = std::packaged_task<R()>;
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // The task's future, or none when no thread could be started (the task
  // is then left to the caller).
  std::optional<std::future<R>> run(Task& task) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        return std::nullopt;
      }
    }
    std::future<R> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;
      Task task = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> pending_;
  bool stop_ = false;
  std::thread thread_;
};

// One factorisation per step call, except when the step size and the
// Jacobian repeat those of the factors held, whose matrix is then the same
// bit for bit.
Result<std::vector<double>, std::string> sparse_step(const RhsFn& rhs, const SharedJac& given,
                                                     sparse_lu::SparseLu& lu, double t, std::span<const double> y,
                                                     double h, RadauStats& stats, StepWork& w) {
  const std::size_t n = y.size();
  const bool repeats = lu.factored() && w.factored_valid && std::bit_cast<uint64_t>(h) == w.factored_h &&
                       (w.factored_jac == given || same_entries(*given, *w.factored_jac));
  if (!repeats) {
    w.factored_valid = false;
    if (auto f = factor_iteration(given, n, h, lu, w); !f.ok()) return err(std::move(f).error());
    ++stats.factorizations;
    w.factored_h = std::bit_cast<uint64_t>(h);
    w.factored_jac = given;
    w.factored_valid = true;
  }
  return newton_on(rhs, lu, t, y, h, stats, w);
}

// The iteration matrices of an integration on two sparse LU objects over
// one analysis, so that the factorisation of the step that comes next runs
// on a helper thread while the Newton iteration of the step before solves
// with the other object; a step's own factorisation may run on a second
// helper while its first right-hand sides are evaluated. The pair answers as the one object of a plain run
// would: a step repeats or factors as that object's would, and its factors
// are that object's bit for bit. A refactorisation keeps the pivot order of
// its object's last fresh factorisation, so an object whose order is not
// the one the plain object would hold first takes the other object's
// factors when that one holds it, or else factors the values of that
// object's last fresh factorisation afresh, which gives that very order.
class FactorPair {
 public:
  // With `overlap` the expected step's factorisation runs ahead on a
  // helper thread, with `overlap_own` also each step's own factorisation,
  // beside its first right-hand sides, on another.
  FactorPair(sparse_lu::SparseLu first, std::size_t n, bool overlap, bool overlap_own)
      : n_(n), overlap_(overlap), overlap_own_(overlap_own) {
    lu_[0].emplace(std::move(first));
  }
  FactorPair(const FactorPair&) = delete;
  FactorPair& operator=(const FactorPair&) = delete;
  // A job still running finishes before the objects go.
  ~FactorPair() {
    if (ahead_.job.valid()) ahead_.job.wait();
    if (copy_.valid()) copy_.wait();
    if (own_.job.valid()) own_.job.wait();
    if (twin_.job.valid()) twin_.job.wait();
  }

  // A step of size h on `given` comes right after the next one, which runs
  // on the same Jacobian: its factorisation may start alongside that step.
  void expect(const SharedJac& given, double h) {
    expected_ = given;
    expected_h_ = h;
  }

  Result<std::vector<double>, std::string> step(const RhsFn& rhs, const SharedJac& given, double t,
                                                std::span<const double> y, double h, RadauStats& stats,
                                                StepWork& w) {
    settle_twin();
    int use = -1;
    if (ahead_.job.valid()) {
      // The factorisation started ahead is this step's.
      use = ahead_.object;
      const uint64_t order = ahead_.order;
      auto done = ahead_.factored.get();
      // The helper may still be making the factors' row-ordered copy, while
      // this step solves with them.
      settle_copy();
      copy_ = std::move(ahead_.job);
      ahead_ = Ahead{};
      if (!done.ok()) return err(std::move(done).error());
      fresh_seen_[use] = done->fresh_before;
      if (order == order_ && done->assembled) {
        order_of_[use] = order;
      } else {
        // A fresh factorisation since the start gave the plain object
        // another pivot order (the object's is then unknown), or a value
        // was not finite: the step factors here, and the plain path
        // reports such a value.
        settle_copy();
        order_of_[use] = order == order_ ? order : kUnknownOrder;
        fresh_seen_[use] = lu_[use]->fresh_factorizations();
        if (auto s = take_order(use, w); !s.ok()) return err(std::move(s).error());
        if (auto f = factor_iteration(given, n_, h, *lu_[use], w); !f.ok()) return err(std::move(f).error());
      }
      counted(use, given, h, stats);
    } else {
      const bool repeat = repeats(given, h);
      // A step that only solves may do so beside the copy of its factors;
      // one that factors takes an object that nothing else uses.
      if (!repeat) settle_copy();
      use = repeat ? last_.object : free_object();
      start_expected(given, use, repeat, w);
      if (!repeat) {
        if (auto s = take_order(use, w); !s.ok()) return err(std::move(s).error());
        if (!start_own(given, use, h, w)) {
          const bool twin = start_twin(given, use, h, w);
          if (auto f = factor_iteration(given, n_, h, *lu_[use], w); !f.ok()) return err(std::move(f).error());
          counted(use, given, h, stats);
          if (twin) twin_.order = order_;
        }
      }
    }
    if (!own_.job.valid()) return newton_on(rhs, *lu_[use], t, y, h, stats, w);
    // The first iteration's right-hand sides need no factors: they run
    // while the helper factors, and the first solve takes the factors. A
    // step that ends before any solve still takes them, and a failed
    // factorisation is its error, as it is when the step factors first.
    auto ready = [&]() -> Result<void, std::string> {
      return own_.factored.valid() ? finish_own(given, h, stats, w) : Result<void, std::string>{};
    };
    auto stepped = newton_on(rhs, *lu_[use], t, y, h, stats, w, ready);
    auto r = ready();
    // The helper's row-ordered copy of the factors is complete before the
    // object serves anything else.
    own_.job.wait();
    own_.job = {};
    if (!r.ok()) return err(std::move(r).error());
    return stepped;
  }

 private:
  static constexpr uint64_t kUnknownOrder = UINT64_MAX;

  struct Last {
    bool valid = false;
    uint64_t h = 0;
    SharedJac jac;
    int object = 0;
  };
  // What the factorisation started ahead did: whether it assembled (false:
  // a value was not finite and nothing was factored) and the object's
  // count of fresh factorisations before its own factorisation.
  struct Done {
    bool assembled = false;
    uint64_t fresh_before = 0;
  };
  // The factors are ready with `factored`; the job goes on to make their
  // row-ordered copy, which the half steps' later solves take.
  struct Ahead {
    std::future<Result<Done, std::string>> job, factored;
    int object = 0;
    uint64_t order = 0;  // the plain object's pivot order the job took
  };
  // A step's own factorisation on the helper.
  // The factors are ready with `factored`; the job goes on to make their
  // row-ordered copy, with which the step's later solves run.
  struct Own {
    std::future<Result<Done, std::string>> job, factored;
    int object = 0;
  };
  // The other object's fresh factorisation of the values of the pair's
  // first one, on the helper: it gives that object the same pivot order.
  struct Twin {
    std::future<Result<Done, std::string>> job;
    int object = 0;
    uint64_t order = 0;  // the plain object's order once its own is counted
  };

  bool repeats(const SharedJac& given, double h) const {
    return last_.valid && lu_[last_.object] && lu_[last_.object]->factored() &&
           std::bit_cast<uint64_t>(h) == last_.h && (last_.jac == given || same_entries(*given, *last_.jac));
  }

  // The row-ordered copy of factors a step has taken complete, so that
  // their object may be put to another use.
  void settle_copy() {
    if (copy_.valid()) copy_.wait();
    copy_ = {};
  }

  // An object for a factorisation: one whose pivot order is the plain
  // object's where there is one.
  int free_object() const {
    return (lu_[0] && order_of_[0] == order_) || !(lu_[1] && order_of_[1] == order_) ? 0 : 1;
  }

  // The second object shares the first one's analysis, which is what an
  // analysis of the same pattern would give.
  Result<void, std::string> make_object(int o) {
    if (lu_[o]) return {};
    lu_[o].emplace(lu_[1 - o]->with_shared_analysis());
    return {};
  }

  // Object o made to hold the plain object's pivot order: a copy of the
  // other object's factors when that one holds it and is not in use, else
  // a fresh factorisation of the values that gave it.
  Result<void, std::string> take_order(int o, StepWork& w) {
    if (auto made = make_object(o); !made.ok()) return made;
    if (order_of_[o] == order_) return {};
    const int other = 1 - o;
    const bool busy = (ahead_.job.valid() && ahead_.object == other) || (own_.job.valid() && own_.object == other);
    if (order_ > 0 && order_of_[other] == order_ && lu_[other]->factored() && !busy) {
      if (auto c = lu_[o]->take_factors_of(*lu_[other]); !c.ok()) return c;
      fresh_seen_[o] = lu_[o]->fresh_factorizations();
      order_of_[o] = order_;
      return {};
    }
    lu_[o]->discard_factors();
    if (order_ > 0) {
      if (auto f = factor_iteration(fresh_jac_, n_, fresh_h_, *lu_[o], w); !f.ok()) return err(std::move(f).error());
    }
    // This fresh factorisation only takes the order over; it is none of the
    // plain object's.
    fresh_seen_[o] = lu_[o]->fresh_factorizations();
    order_of_[o] = order_;
    return {};
  }

  // A factorisation of (given, h) on object o, counted as the plain
  // object's: a fresh one sets the pivot order every later one keeps.
  void counted(int o, const SharedJac& given, double h, RadauStats& stats) {
    ++stats.factorizations;
    if (lu_[o]->fresh_factorizations() != fresh_seen_[o]) {
      fresh_seen_[o] = lu_[o]->fresh_factorizations();
      ++order_;
      order_of_[o] = order_;
      fresh_jac_ = given;
      fresh_h_ = h;
    }
    last_ = Last{true, std::bit_cast<uint64_t>(h), given, o};
  }

  // The kept slots serve a Jacobian of the positions they were found for.
  static bool slots_serve(const SharedJac& jac, const StepWork& w) {
    return w.slots_valid && w.slots_cover && (w.slots_jac == jac || same_positions(*jac, w.slot_positions));
  }

  // The expected step's factorisation started on the helper thread, on the
  // object that the step about to run on `current` (on object `use`,
  // repeating or not) leaves free, when it needs a factorisation and the
  // kept slots serve it. It takes the pivot order the plain object holds
  // now; a fresh factorisation of the step about to run changes that, and
  // the expected step then factors again itself.
  void start_expected(const SharedJac& current, int use, bool repeat, StepWork& w) {
    SharedJac given = std::move(expected_);
    expected_.reset();
    if (!overlap_ || !given || given != current) return;
    // A step that factors leaves its own size on record, which half of it
    // never repeats; one that repeats leaves the record as it is.
    if (repeat && repeats(given, expected_h_)) return;
    const int o = 1 - use;
    // The object takes the pivot order over here, on the calling thread:
    // it is rarely needed, and the factors it allocates then come from the
    // memory this thread has given back before.
    if (!take_order(o, w).ok()) return;  // the expected step reports it
    // Both threads' assemblies go through the kept slots, which neither
    // finds anew while the other reads them.
    if (!slots_serve(given, w) || (order_of_[use] != order_ && !slots_serve(fresh_jac_, w))) return;
    const double h = expected_h_;
    const uint64_t order = order_;
    // The helper reads the kept slots and writes only its own object; the
    // pair's record changes on the calling thread only, when the expected
    // step takes the factorisation.
    auto factored = std::make_shared<std::promise<Result<Done, std::string>>>();
    std::future<Result<Done, std::string>> factors_ready = factored->get_future();
    Worker<Result<Done, std::string>>::Task task(factor_job(o, given, h, w, std::move(factored)));
    auto job = ahead_worker_.run(task);
    if (!job) return;  // without a thread the expected step factors when it comes
    ahead_.job = std::move(*job);
    ahead_.factored = std::move(factors_ready);
    ahead_.object = o;
    ahead_.order = order;
  }

  // The assembly through the kept slots and the factorisation of (given, h)
  // on object o, for a helper: it reads the slots and writes only object o.
  // With `factored` the helper hands the outcome over there as soon as the
  // factors are made and then makes their row-ordered copy, whose solves
  // give the library's solutions bit for bit in about half the time: the
  // expected step's factors serve the solves of both half steps, and the
  // first of them may solve with the library's factors while the copy is
  // made.
  using Handover = std::shared_ptr<std::promise<Result<Done, std::string>>>;
  std::function<Result<Done, std::string>()> factor_job(int o, SharedJac given, double h, StepWork& w,
                                                        Handover factored = nullptr) {
    return [this, o, given = std::move(given), h, &w, factored]() -> Result<Done, std::string> {
      sparse_lu::SparseLu& lu = *lu_[o];
      Result<Done, std::string> made = [&]() -> Result<Done, std::string> {
        Done done{false, lu.fresh_factorizations()};
        if (!assemble_scaled(*given, n_, h, lu, w)) return done;
        if (auto f = lu.refactor_stored_prescaled(); !f.ok()) return err(std::move(f).error());
        done.assembled = true;
        return done;
      }();
      if (factored == nullptr) return made;
      const bool copy = made.ok() && made->assembled;
      factored->set_value(made);
      if (copy) lu.keep_row_factors();
      return made;
    };
  }

  // The pair's first factorisation, about to run fresh on object `use` on
  // this thread, run as well on the other object by the helper, from the
  // same assembly through the kept slots: both then hold the same pivot
  // order, and the other object needs no copy of the factors when it is
  // first used. Only when the other object holds no factors yet and the
  // slots, found here for the Jacobian, cover every stored value, so that
  // both assemblies and factorisations are the same bit for bit.
  bool start_twin(const SharedJac& given, int use, double h, StepWork& w) {
    const int o = 1 - use;
    if (!overlap_ || order_ != 0 || !lu_[o] || lu_[o]->fresh_factorizations() != 0 ||
        lu_[use]->fresh_factorizations() != 0)
      return false;
    if (!slots_for(given, n_, *lu_[use], w) || !w.slots_cover) return false;
    Worker<Result<Done, std::string>>::Task task(factor_job(o, given, h, w));
    auto job = ahead_worker_.run(task);
    if (!job) return false;
    twin_.job = std::move(*job);
    twin_.object = o;
    twin_.order = 0;
    return true;
  }

  // The twin factorisation taken over: its object holds the order of the
  // first fresh factorisation, which is none of the plain object's own.
  // Without it (a value that was not finite, memory that ran out) the
  // object takes the order over later as it otherwise would.
  void settle_twin() {
    if (!twin_.job.valid()) return;
    auto done = twin_.job.get();
    const int o = twin_.object;
    const bool fresh = done.ok() && done->assembled && lu_[o]->factored() &&
                       lu_[o]->fresh_factorizations() == done->fresh_before + 1;
    if (fresh && twin_.order > 0 && order_ == twin_.order) {
      fresh_seen_[o] = lu_[o]->fresh_factorizations();
      order_of_[o] = twin_.order;
    } else {
      lu_[o]->discard_factors();
      fresh_seen_[o] = lu_[o]->fresh_factorizations();
      order_of_[o] = kUnknownOrder;
    }
  }

  // The factorisation of the step about to run on object `use` started on
  // the second helper, when the kept slots serve its Jacobian; the pair's
  // record waits for finish_own, on the calling thread.
  //
  // The step waits for these factors, so their assembly is shared: the
  // helper writes the rows from the middle entry of J on while this thread
  // writes the rows before it, and the helper factors once both are in.
  bool start_own(const SharedJac& given, int use, double h, StepWork& w) {
    if (!overlap_own_ || !slots_serve(given, w)) return false;
    w.slots_jac = given;
    sparse_lu::SparseLu& lu = *lu_[use];
    // Both spans are taken here, so that neither thread resizes a buffer the
    // other writes.
    const std::span<double> scale = lu.row_scale();
    double* stored = lu.stored_values().data();
    const std::size_t mid = given->empty() ? 0 : (*given)[given->size() / 2].row;
    std::promise<bool> head;
    std::shared_future<bool> head_done = head.get_future().share();
    // The step's first solve runs on the library's factors while the helper
    // makes their row-ordered copy, which the later solves take.
    auto factored = std::make_shared<std::promise<Result<Done, std::string>>>();
    std::future<Result<Done, std::string>> factors_ready = factored->get_future();
    Worker<Result<Done, std::string>>::Task task(
        [this, &lu, given, h, &w, scale, stored, mid, head_done, factored]() -> Result<Done, std::string> {
          Result<Done, std::string> made = [&]() -> Result<Done, std::string> {
            Done done{false, lu.fresh_factorizations()};
            const bool tail = assemble_scaled_rows(*given, n_, h, scale, stored, w, mid, n_);
            // The copy the refactorisation writes is taken over while the
            // calling thread may still be writing the rows before `mid`.
            lu.claim_row_factors();
            if (!head_done.get() || !tail) return done;
            if (auto f = lu.refactor_stored_prescaled(); !f.ok()) return err(std::move(f).error());
            done.assembled = true;
            return done;
          }();
          const bool copy = made.ok() && made->assembled;
          factored->set_value(made);
          if (copy) lu.keep_row_factors();
          return made;
        });
    auto job = own_worker_.run(task);
    if (!job) return false;
    own_.job = std::move(*job);
    own_.factored = std::move(factors_ready);
    own_.object = use;
    head.set_value(assemble_scaled_rows(*given, n_, h, scale, stored, w, 0, mid));
    return true;
  }

  // The step's own factorisation taken over and counted; a value that was
  // not finite leaves the factorisation to the plain path, which reports it.
  Result<void, std::string> finish_own(const SharedJac& given, double h, RadauStats& stats, StepWork& w) {
    const int use = own_.object;
    auto done = own_.factored.get();
    if (!done.ok()) return err(std::move(done).error());
    if (!done->assembled)
      if (auto f = factor_iteration(given, n_, h, *lu_[use], w); !f.ok()) return err(std::move(f).error());
    counted(use, given, h, stats);
    return {};
  }

  std::size_t n_;
  bool overlap_;
  bool overlap_own_;
  std::optional<sparse_lu::SparseLu> lu_[2];
  // The plain object's pivot order, as a count of its fresh
  // factorisations, and the order each object holds.
  uint64_t order_ = 0;
  uint64_t order_of_[2] = {0, 0};
  uint64_t fresh_seen_[2] = {0, 0};
  // The inputs of the plain object's last fresh factorisation.
  SharedJac fresh_jac_;
  double fresh_h_ = 0.0;
  Last last_;
  SharedJac expected_;
  double expected_h_ = 0.0;
  Ahead ahead_;
  // The job of the expected step's factors that the step has taken, while
  // it makes their row-ordered copy.
  std::future<Result<Done, std::string>> copy_;
  Own own_;
  Twin twin_;
  // Declared last, so that their threads end before anything they use.
  Worker<Result<Done, std::string>> ahead_worker_, own_worker_;
};

// The integration loop shared by both variants: `eval_jac(t, y)` gives the
// Jacobian in the variant's form, `step(J, t, y, h)` one Radau step.
template <class EvalJac, class Step, class Expect>
RadauResult run(std::span<const double> y0, double t0, double t_end, const RadauOptions& o, RadauStats& stats,
                EvalJac&& eval_jac, Step&& step, Expect&& expect) {
  using Jac = typename std::decay_t<decltype(eval_jac(0.0, y0))>::value_type;
  const std::size_t n = y0.size();
  std::vector<double> y(y0.begin(), y0.end());
  double t = t0;
  Trajectory traj;
  traj.push(t0, y);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Jac> j0;

  double h = o.h0 > 0.0 ? o.h0 : std::max((t_end - t0) / 100.0, 1e-8);
  if (o.hmax > 0.0) h = std::min(h, o.hmax);
  while (t < t_end) {
    if (o.max_time > 0.0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed > o.max_time) return err(std::string("integration exceeded max_time"));
    }
    if (!j0) {
      auto j = eval_jac(t, y);
      if (!j.ok()) return err(std::move(j).error());
      j0 = std::move(j).value();
    }
    const double ht = t + h > t_end ? t_end - t : h;
    // The first half step comes right after the full one, on its Jacobian.
    expect(*j0, ht / 2);
    auto y1 = step(*j0, t, y, ht);
    if (!y1.ok()) return err(std::move(y1).error());
    auto yh = step(*j0, t, y, ht / 2);
    if (!yh.ok()) return err(std::move(yh).error());
    // A diverged full or first half step leaves nothing to compare: the
    // attempt's estimate is infinite without a midpoint Jacobian.
    const bool diverged = !all_finite(*y1) || !all_finite(*yh);
    Result<std::vector<double>, std::string> y2 = std::vector<double>();
    if (!diverged) {
      auto jm = eval_jac(t + ht / 2, *yh);
      if (!jm.ok()) return err(std::move(jm).error());
      y2 = step(*jm, t + ht / 2, *yh, ht / 2);
      if (!y2.ok()) return err(std::move(y2).error());
    }

    // A term that is not finite (an overflowed state among others) makes the
    // estimate infinite: such an attempt is never accepted on its error.
    double e = diverged ? INFINITY : 0.0;
    for (std::size_t i = 0; i < n && !diverged; ++i) {
      const double a = std::abs(y[i]), b = std::abs((*y2)[i]);
      const double scale = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
      const double term = std::abs((*y1)[i] - (*y2)[i]) / (o.abstol + o.reltol * scale);
      if (!std::isfinite(term)) {
        e = INFINITY;
        break;
      }
      e = std::max(e, term);
    }
    if (std::isinf(e) && ht <= o.hmin)
      return err(fmt::format("radau: non-finite error estimate at t = {}, h = {}", num(t), num(ht)));
    if (e <= 1.0 || ht <= o.hmin) {
      const double t_next = t + ht;
      if (t_next == t) return err(fmt::format("radau: step no longer advances time at t = {}, h = {}", num(t), num(ht)));
      t = t_next;
      y = std::move(y2).value();
      traj.push(t, y);
      ++stats.accepted;
      ++traj.steps;
      j0.reset();
      if (o.stop != nullptr && (*o.stop)(t, y)) break;
    } else {
      ++stats.rejected;
    }
    const double factor = step_factor(e);
    if (stats.accepted > RADAU_MAX_STEPS) return err(std::string("Radau step limit exceeded"));
    h = std::max(o.hmin, factor * ht);
    if (o.hmax > 0.0) h = std::min(h, o.hmax);
  }
  return std::pair{std::move(traj), stats};
}

}  // namespace

// A pattern in strict row-major order gives them row by row without
// sorting: row i·n + r holds, block
// column by block column, the columns of the pattern's row r, with the
// diagonal merged in where it falls.
std::vector<sparse_lu::Position> iteration_pattern(std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                                   std::size_t n) {
  std::vector<sparse_lu::Position> mp;
  mp.reserve(3 * n + 9 * pattern.size());
  const bool ordered = std::adjacent_find(pattern.begin(), pattern.end(), [](const auto& a, const auto& b) {
                         return !(a < b);
                       }) == pattern.end();
  if (!ordered) {
    for (std::size_t p = 0; p < 3 * n; ++p) mp.emplace_back(p, p);
    for (const auto& [r, c] : pattern)
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < 3; ++k) mp.emplace_back(i * n + r, k * n + c);
    std::sort(mp.begin(), mp.end());
    mp.erase(std::unique(mp.begin(), mp.end()), mp.end());
    return mp;
  }
  std::vector<std::size_t> row_start(n + 1, 0);
  for (const auto& e : pattern) ++row_start[e.first + 1];
  for (std::size_t r = 0; r < n; ++r) row_start[r + 1] += row_start[r];
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t row = i * n + r;
      bool diagonal_placed = false;
      for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t q = row_start[r]; q < row_start[r + 1]; ++q) {
          const std::size_t col = k * n + pattern[q].second;
          if (!diagonal_placed && col >= row) {
            if (col > row) mp.emplace_back(row, row);
            diagonal_placed = true;
          }
          mp.emplace_back(row, col);
        }
      if (!diagonal_placed) mp.emplace_back(row, row);
    }
  return mp;
}

// Column k·n + c holds, block row by block row, the rows of the pattern's
// column c, with the diagonal merged in where it falls; the pattern's
// columns are gathered first, each sorted and without repeats.
IterationColumns iteration_columns(std::span<const std::pair<std::size_t, std::size_t>> pattern, std::size_t n) {
  std::vector<std::size_t> start(n + 1, 0);
  for (const auto& e : pattern) ++start[e.second + 1];
  for (std::size_t c = 0; c < n; ++c) start[c + 1] += start[c];
  std::vector<std::size_t> rows_of(pattern.size());
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const auto& [r, c] : pattern) rows_of[next[c]++] = r;
  }
  // Per column its distinct rows at [start[c], end[c]).
  std::vector<std::size_t> end(n);
  std::size_t total = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const auto first = rows_of.begin() + static_cast<std::ptrdiff_t>(start[c]);
    auto last = rows_of.begin() + static_cast<std::ptrdiff_t>(start[c + 1]);
    if (!std::is_sorted(first, last)) std::sort(first, last);
    last = std::unique(first, last);
    end[c] = static_cast<std::size_t>(last - rows_of.begin());
    const bool has_diagonal = std::binary_search(first, last, c);
    total += 3 * (3 * (end[c] - start[c]) + (has_diagonal ? 0 : 1));
  }
  IterationColumns out;
  out.col_starts.reserve(3 * n + 1);
  out.rows.reserve(total);
  out.col_starts.push_back(0);
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t c = 0; c < n; ++c) {
      const std::size_t col = k * n + c;
      bool diagonal_placed = false;
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t q = start[c]; q < end[c]; ++q) {
          const std::size_t row = i * n + rows_of[q];
          if (!diagonal_placed && row >= col) {
            if (row > col) out.rows.push_back(static_cast<std::int64_t>(col));
            diagonal_placed = true;
          }
          out.rows.push_back(static_cast<std::int64_t>(row));
        }
      if (!diagonal_placed) out.rows.push_back(static_cast<std::int64_t>(col));
      out.col_starts.push_back(static_cast<std::int64_t>(out.rows.size()));
    }
  return out;
}

double step_factor(double e) {
  if (e == 0.0) return 5.0;
  double f = 0.9 * std::pow(e, -1.0 / 6.0);
  if (f < 0.2) f = 0.2;
  if (f > 5.0) f = 5.0;
  return f;
}

Result<std::vector<double>, std::string> dense_solve(std::span<const std::vector<double>> rows,
                                                     std::span<const double> rhs) {
  const std::vector<std::vector<double>> b = {std::vector<double>(rhs.begin(), rhs.end())};
  auto x = dense_lu::solve_multi(rows, b);
  if (!x.ok()) return err(dense_lu::to_string(x.error()));
  return std::move(x->front());
}

Result<std::vector<std::vector<double>>, std::string> eval_dense_jac(const DenseJacFn& jac, double t,
                                                                     std::span<const double> y, RadauStats& stats) {
  auto j = jac(t, y);
  if (!j.ok()) return err(std::move(j).error());
  ++stats.jac_evals;
  const std::size_t n = y.size();
  if (j->size() != n || std::any_of(j->begin(), j->end(), [&](const auto& row) { return row.size() != n; }))
    return err(fmt::format("radau: Jacobian is not {}x{}", n, n));
  for (const auto& row : *j)
    for (double v : row)
      if (!std::isfinite(v)) return err(fmt::format("radau: non-finite Jacobian at t = {}", num(t)));
  return j;
}

Result<std::vector<Triplet>, std::string> eval_sparse_jac(const SparseJacFn& jac, std::size_t n, double t,
                                                          std::span<const double> y, RadauStats& stats) {
  auto j = jac(t, y);
  if (!j.ok()) return err(std::move(j).error());
  ++stats.jac_evals;
  std::vector<Triplet> list = std::move(j).value();
  for (const auto& e : list) {
    if (!std::isfinite(e.value))
      return err(fmt::format("radau: non-finite Jacobian at t = {} ({},{}) = {}", num(t), e.row, e.col, num(e.value)));
    if (e.row >= n || e.col >= n) return err(fmt::format("radau: Jacobian index ({},{}) out of 0..{}", e.row, e.col, n));
  }
  const auto before = [](const Triplet& a, const Triplet& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
  // A list already in order with each position once is returned as it is.
  if (std::adjacent_find(list.begin(), list.end(), [&](const Triplet& a, const Triplet& b) {
        return !before(a, b);
      }) == list.end())
    return list;
  std::sort(list.begin(), list.end(), before);
  std::size_t out = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (out > 0 && list[out - 1].row == list[i].row && list[out - 1].col == list[i].col)
      list[out - 1].value += list[i].value;
    else
      list[out++] = list[i];
  }
  list.resize(out);
  return list;
}

Result<std::vector<double>, std::string> radau_step_with_jac(const RhsFn& rhs, std::span<const std::vector<double>> jac,
                                                             double t, std::span<const double> y, double h,
                                                             RadauStats& stats) {
  StepWork w;
  return dense_step(rhs, jac, t, y, h, stats, w);
}

Result<std::vector<double>, std::string> radau_step_sparse_with_jac(const RhsFn& rhs, std::span<const Triplet> jac,
                                                                    sparse_lu::SparseLu& lu, double t,
                                                                    std::span<const double> y, double h,
                                                                    RadauStats& stats) {
  StepWork w;
  return sparse_step(rhs, std::make_shared<const std::vector<Triplet>>(jac.begin(), jac.end()), lu, t, y, h, stats, w);
}

RadauResult integrate_radau_with_stats(const RhsFn& rhs, const DenseJacFn& jac, std::span<const double> y0,
                                       double t0, double t_end, const RadauOptions& options) {
  if (auto e = entry_error(y0, t0, t_end, options)) return err(std::move(*e));
  RadauStats stats;
  StepWork work;
  return run(
      y0, t0, t_end, options, stats,
      [&](double t, std::span<const double> y) { return eval_dense_jac(jac, t, y, stats); },
      [&](const std::vector<std::vector<double>>& j, double t, std::span<const double> y, double h) {
        return dense_step(rhs, j, t, y, h, stats, work);
      },
      [](const std::vector<std::vector<double>>&, double) {});
}

RadauResult integrate_radau_sparse_with_stats(const RhsFn& rhs, const SparseJacFn& jac,
                                              std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                              std::span<const double> y0, double t0, double t_end,
                                              const RadauOptions& options, bool constant_jacobian) {
  if (auto e = entry_error(y0, t0, t_end, options)) return err(std::move(*e));
  return integrate_radau_sparse_analysed(rhs, jac, analyse_iteration(pattern, y0.size()), y0, t0, t_end, options,
                                         constant_jacobian);
}

IterationAnalysis analyse_iteration(std::span<const std::pair<std::size_t, std::size_t>> pattern, std::size_t n) {
  for (const auto& [r, c] : pattern)
    if (r >= n || c >= n) return err(fmt::format("radau: pattern ({},{}) out of 0..{}", r, c, n));
  // The analysis takes the column form over as its own structure.
  IterationColumns columns = iteration_columns(pattern, n);
  return sparse_lu::SparseLu::new_from_columns(3 * n, std::move(columns.col_starts), std::move(columns.rows));
}

RadauResult integrate_radau_sparse_analysed(const RhsFn& rhs, const SparseJacFn& jac, IterationAnalysis lu,
                                            std::span<const double> y0, double t0, double t_end,
                                            const RadauOptions& options, bool constant_jacobian) {
  if (auto e = entry_error(y0, t0, t_end, options)) return err(std::move(*e));
  if (!lu.ok()) return err(std::move(lu).error());
  const std::size_t n = y0.size();
  RadauStats stats;
  StepWork work;
  SharedJac kept;
  // The step's own factorisation beside its right-hand sides takes a third thread.
  const std::size_t threads = par::effective_threads();
  FactorPair pair(std::move(lu).value(), n, threads > 1, threads > 2);
  return run(
      y0, t0, t_end, options, stats,
      [&](double t, std::span<const double> y) -> Result<SharedJac, std::string> {
        if (kept) {
          ++stats.jac_evals;
          return kept;
        }
        auto j = eval_sparse_jac(jac, n, t, y, stats);
        if (!j.ok()) return err(std::move(j).error());
        auto shared = std::make_shared<const std::vector<Triplet>>(std::move(j).value());
        if (constant_jacobian) kept = shared;
        return shared;
      },
      [&](const SharedJac& j, double t, std::span<const double> y, double h) {
        return pair.step(rhs, j, t, y, h, stats, work);
      },
      [&](const SharedJac& j, double h) { pair.expect(j, h); });
}

}  // namespace kivo_numeric::radau
