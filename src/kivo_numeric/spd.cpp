// Sparse Cholesky over CHOLMOD (upper triangle, AMD ordering, silent) and the
// triplet symmetry test.
#include "kivo_numeric/spd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <cholmod.h>

#include "kivo_core/num_text.hpp"

namespace kivo_numeric::spd {

using kivo_core::err;
using kivo_core::Result;
using Index = SuiteSparse_long;

namespace {

std::string cholmod_status_text(int status) {
  switch (status) {
    case CHOLMOD_OK: return "ok";
    case CHOLMOD_NOT_INSTALLED: return "method not installed";
    case CHOLMOD_OUT_OF_MEMORY: return "out of memory";
    case CHOLMOD_TOO_LARGE: return "integer overflow";
    case CHOLMOD_INVALID: return "invalid input";
    case CHOLMOD_GPU_PROBLEM: return "GPU failure";
    case CHOLMOD_NOT_POSDEF: return "matrix not positive definite";
    default: return fmt::format("unknown status {}", status);
  }
}

}  // namespace

struct SparseSpd::Impl {
  std::size_t n = 0;
  cholmod_common cc;
  // Pattern with both triangles as given, stype +1: CHOLMOD reads the upper
  // triangle only, and lower-triangle slots are never written.
  cholmod_sparse* a = nullptr;
  cholmod_factor* l = nullptr;
  cholmod_dense* b = nullptr;
  // Solution and workspaces kept across solves by cholmod_l_solve2.
  cholmod_dense* x = nullptr;
  cholmod_dense* y = nullptr;
  cholmod_dense* e = nullptr;
  // A pattern without off-diagonal positions is factored here, not by the
  // library: L is the diagonal of square roots, and its analysis (ordering,
  // elimination tree, column counts) would cost more than every solve.
  // in_pattern marks the diagonal positions the pattern holds.
  bool diagonal = false;
  std::vector<char> in_pattern;

  Impl() {
    cholmod_l_start(&cc);
    cc.print = 0;  // CHOLMOD prints nothing; every failure is returned as a message
    cc.error_handler = nullptr;
    // AMD only (no METIS fallback), dense threshold 10, aggressive absorption.
    cc.nmethods = 1;
    cc.method[0].ordering = CHOLMOD_AMD;
    cc.method[0].prune_dense = 10.0;
    cc.method[0].aggressive = 1;
    cc.postorder = 1;
    // Simplicial factors are LDLᵀ by default, which accepts a negative pivot;
    // asking for LLᵀ makes every indefinite matrix fail at its first bad
    // column (reported in L->minor), as the supernodal path does.
    cc.final_ll = 1;
  }
  ~Impl() {
    cholmod_l_free_dense(&e, &cc);
    cholmod_l_free_dense(&y, &cc);
    cholmod_l_free_dense(&x, &cc);
    cholmod_l_free_dense(&b, &cc);
    cholmod_l_free_factor(&l, &cc);
    cholmod_l_free_sparse(&a, &cc);
    cholmod_l_finish(&cc);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Value slot of stored (row, col), or -1; columns are sorted.
  Index find_slot(std::size_t row, std::size_t col) const {
    const auto* colptr = static_cast<const Index*>(a->p);
    const auto* rowind = static_cast<const Index*>(a->i);
    const Index* begin = rowind + colptr[col];
    const Index* end = rowind + colptr[col + 1];
    const Index* it = std::lower_bound(begin, end, static_cast<Index>(row));
    return (it != end && *it == static_cast<Index>(row)) ? it - rowind : -1;
  }

  // The diagonal factorisation and solve, with the library's arithmetic:
  // l_k = sqrt(a_kk), then L·y = b and Lᵀ·x = y, one division by l_k each, so
  // the step is bit for bit the one the library's factor gives. A pivot that
  // is not positive fails as the library's first bad column does. The
  // diagonal is loaded into the solution's own storage, each entry replaced
  // by its solution value once its pivot is known.
  Result<std::vector<double>, std::string> solve_diagonal(std::span<const Triplet> triplets,
                                                          std::span<const double> rhs) {
    std::vector<double> x(n, 0.0);
    for (const Triplet& t : triplets) {
      if (t.row != t.col || t.row >= n || !in_pattern[t.row])
        return err(fmt::format("spd: ({},{}) outside the pattern", t.row, t.col));
      x[t.row] = t.value;  // a later triplet replaces an earlier one
    }
    for (const double d : x)
      if (!(d > 0.0)) return err("spd llt: " + cholmod_status_text(CHOLMOD_NOT_POSDEF));
    for (std::size_t k = 0; k < n; ++k) {
      const double l = std::sqrt(x[k]);
      x[k] = rhs[k] / l / l;
    }
    return x;
  }
};

SparseSpd::SparseSpd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SparseSpd::SparseSpd(SparseSpd&&) noexcept = default;
SparseSpd& SparseSpd::operator=(SparseSpd&&) noexcept = default;
SparseSpd::~SparseSpd() = default;

std::size_t SparseSpd::n() const { return impl_->n; }

Result<SparseSpd, std::string> SparseSpd::create(std::size_t n, std::span<const Position> pattern) {
  auto impl = std::make_unique<Impl>();
  impl->n = n;
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<Index>::max());
  if (n >= kMax || pattern.size() >= kMax)
    return err(fmt::format("spd build: index overflow: {} entries of a {} x {} matrix exceed the index range",
                           pattern.size(), n, n));
  for (const auto& [i, j] : pattern)
    if (i >= n || j >= n)
      return err(fmt::format("spd build: entry ({},{}) outside the {} x {} matrix", i, j, n, n));
  // An order-0 system needs no factorisation.
  if (n == 0) return SparseSpd(std::move(impl));
  if (std::all_of(pattern.begin(), pattern.end(), [](const Position& p) { return p.first == p.second; })) {
    impl->diagonal = true;
    impl->in_pattern.assign(n, 0);
    for (const auto& p : pattern) impl->in_pattern[p.first] = 1;
    return SparseSpd(std::move(impl));
  }

  cholmod_common* cc = &impl->cc;
  cholmod_triplet* t = cholmod_l_allocate_triplet(n, n, pattern.size(), 0, CHOLMOD_REAL, cc);
  if (!t) return err("spd build: " + cholmod_status_text(cc->status));
  auto* ti = static_cast<Index*>(t->i);
  auto* tj = static_cast<Index*>(t->j);
  auto* tx = static_cast<double*>(t->x);
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    ti[k] = static_cast<Index>(pattern[k].first);
    tj[k] = static_cast<Index>(pattern[k].second);
    tx[k] = 0.0;
  }
  t->nnz = pattern.size();
  impl->a = cholmod_l_triplet_to_sparse(t, pattern.size(), cc);
  cholmod_l_free_triplet(&t, cc);
  if (!impl->a) return err("spd build: " + cholmod_status_text(cc->status));
  if (!impl->a->sorted || !impl->a->packed)
    if (!cholmod_l_sort(impl->a, cc)) return err("spd build: " + cholmod_status_text(cc->status));
  impl->a->stype = 1;

  impl->l = cholmod_l_analyze(impl->a, cc);
  if (!impl->l) return err("spd symbolic: " + cholmod_status_text(cc->status));
  // Numeric storage of L, sized by the analysis and kept for every solve.
  if (!cholmod_l_change_factor(CHOLMOD_REAL, 1, impl->l->is_super, 1, 1, impl->l, cc))
    return err("spd symbolic: " + cholmod_status_text(cc->status));
  impl->b = cholmod_l_zeros(n, 1, CHOLMOD_REAL, cc);
  if (!impl->b) return err("spd build: " + cholmod_status_text(cc->status));
  return SparseSpd(std::move(impl));
}

Result<std::vector<double>, std::string> SparseSpd::solve(std::span<const Triplet> triplets,
                                                          std::span<const double> rhs) {
  Impl& s = *impl_;
  for (const Triplet& t : triplets)
    if (!std::isfinite(t.value))
      return err(fmt::format("spd: non-finite entry at ({},{}) = {}", t.row, t.col,
                             kivo_core::number_text(t.value)));
  // A shorter right-hand side would be solved as if padded with zeros, a
  // longer one truncated: both are refused.
  if (rhs.size() != s.n) return err(fmt::format("spd: rhs length {} != {}", rhs.size(), s.n));
  for (std::size_t i = 0; i < rhs.size(); ++i)
    if (!std::isfinite(rhs[i])) return err(fmt::format("spd: non-finite rhs at index {}", i));
  if (s.n == 0) {
    for (const Triplet& t : triplets)
      return err(fmt::format("spd: ({},{}) outside the pattern", t.row, t.col));
    return std::vector<double>{};
  }

  if (s.diagonal) return s.solve_diagonal(triplets, rhs);

  auto* values = static_cast<double*>(s.a->x);
  std::fill(values, values + s.a->nzmax, 0.0);
  for (const Triplet& t : triplets) {
    const std::size_t r = std::min(t.row, t.col);
    const std::size_t c = std::max(t.row, t.col);
    const Index slot = c < s.n ? s.find_slot(r, c) : -1;
    if (slot < 0) return err(fmt::format("spd: ({},{}) outside the pattern", t.row, t.col));
    values[slot] = t.value;  // a later triplet replaces an earlier one
  }

  cholmod_common* cc = &s.cc;
  if (!cholmod_l_factorize(s.a, s.l, cc)) return err("spd llt: " + cholmod_status_text(cc->status));
  // A failed leading minor leaves L->minor at the failing column.
  if (s.l->minor < s.l->n) return err("spd llt: " + cholmod_status_text(CHOLMOD_NOT_POSDEF));

  std::copy(rhs.begin(), rhs.end(), static_cast<double*>(s.b->x));
  if (!cholmod_l_solve2(CHOLMOD_A, s.l, s.b, nullptr, &s.x, nullptr, &s.y, &s.e, cc))
    return err("spd solve: " + cholmod_status_text(cc->status));
  const auto* xv = static_cast<const double*>(s.x->x);
  return std::vector<double>(xv, xv + s.n);
}

namespace {

bool close(double v, double w, double tol) {
  return std::fabs(v - w) <= tol * std::max({std::fabs(v), std::fabs(w), 1.0});
}

// Partner search for a list in any order. The entry indices are ordered by
// (row, column, position in the list): by a stable counting sort on rows and a
// sort by column within each row when the indices are small enough for one
// counter per row, else by one comparison sort. The last index of a run of
// equal positions is then the last repeat in the list, whose value is the one
// every entry at the transposed position is compared with.
bool unsorted_symmetric(std::span<const Triplet> triplets, double tolerance,
                        std::size_t max_index, std::size_t counter_limit) {
  const std::size_t m = triplets.size();
  std::vector<std::size_t> order(m);
  const auto before = [&](std::size_t a, std::size_t b) {
    const Triplet& x = triplets[a];
    const Triplet& y = triplets[b];
    if (x.row != y.row) return x.row < y.row;
    if (x.col != y.col) return x.col < y.col;
    return a < b;
  };

  // Row r's entries are order[start[r] .. start[r + 1]); without counters the
  // whole order is searched.
  std::vector<std::size_t> start;
  if (max_index < std::max(counter_limit, 4 * m)) {
    start.assign(max_index + 2, 0);
    for (const Triplet& t : triplets) ++start[t.row + 1];
    for (std::size_t r = 0; r + 1 < start.size(); ++r) start[r + 1] += start[r];
    // Placing advances start[r] to the end of row r; shift back afterwards.
    for (std::size_t k = 0; k < m; ++k) order[start[triplets[k].row]++] = k;
    for (std::size_t r = start.size() - 1; r > 0; --r) start[r] = start[r - 1];
    start[0] = 0;
    for (std::size_t r = 0; r + 1 < start.size(); ++r)
      if (start[r + 1] - start[r] > 1)
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(start[r]),
                  order.begin() + static_cast<std::ptrdiff_t>(start[r + 1]), before);
  } else {
    for (std::size_t k = 0; k < m; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), before);
  }

  for (const std::size_t k : order) {
    const Triplet& t = triplets[k];
    if (t.row == t.col) continue;
    auto first = order.begin();
    auto last = order.end();
    if (!start.empty()) {
      first += static_cast<std::ptrdiff_t>(start[t.col]);
      last = order.begin() + static_cast<std::ptrdiff_t>(start[t.col + 1]);
    }
    // First entry past (col, row); the one before it is its last repeat.
    auto it = std::upper_bound(first, last, k, [&](std::size_t, std::size_t e) {
      const Triplet& p = triplets[e];
      return t.col < p.row || (t.col == p.row && t.row < p.col);
    });
    if (it == first) return false;
    const Triplet& partner = triplets[*(it - 1)];
    if (partner.row != t.col || partner.col != t.row) return false;
    if (!close(t.value, partner.value, tolerance)) return false;
  }
  return true;
}

}  // namespace

bool is_symmetric(std::span<const Triplet> triplets, double tolerance) {
  for (const Triplet& t : triplets)
    if (!std::isfinite(t.value)) return false;
  if (triplets.empty()) return true;

  bool increasing = true;
  std::size_t max_index = 0;
  for (std::size_t k = 0; k < triplets.size(); ++k) {
    const Triplet& t = triplets[k];
    max_index = std::max({max_index, t.row, t.col});
    if (k > 0) {
      const Triplet& prev = triplets[k - 1];
      if (!(prev.row < t.row || (prev.row == t.row && prev.col < t.col))) increasing = false;
    }
  }

  constexpr std::size_t kSortedLimit = 1'000'000;
  if (increasing && max_index < kSortedLimit) {
    // Row starts by prefix sums; within a row the columns increase, so the
    // partner (j, i) is found by binary search among the entries of row j.
    std::vector<std::size_t> start(max_index + 2, 0);
    for (const Triplet& t : triplets) ++start[t.row + 1];
    for (std::size_t r = 0; r + 1 < start.size(); ++r) start[r + 1] += start[r];
    for (const Triplet& t : triplets) {
      if (t.row == t.col) continue;
      auto first = triplets.begin() + static_cast<std::ptrdiff_t>(start[t.col]);
      auto last = triplets.begin() + static_cast<std::ptrdiff_t>(start[t.col + 1]);
      auto it = std::lower_bound(first, last, t.row,
                                 [](const Triplet& e, std::size_t col) { return e.col < col; });
      if (it == last || it->col != t.row) return false;
      if (!close(t.value, it->value, tolerance)) return false;
    }
    return true;
  }

  return unsorted_symmetric(triplets, tolerance, max_index, kSortedLimit);
}

}  // namespace kivo_numeric::spd
