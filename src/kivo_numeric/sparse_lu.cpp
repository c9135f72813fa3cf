// Sparse LU over KLU (symbolic and numeric factorisation, solve) with an
// optional explicit AMD ordering, value placement through the stored pattern,
// and the equilibrated solve with iterative refinement.
#include "kivo_numeric/sparse_lu.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include <amd.h>
#include <klu.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_numeric/huge_pages.hpp"

namespace kivo_numeric::sparse_lu {

using kivo_core::err;
using kivo_core::Result;
using equilibrate::RuizEquilibration;
using Index = SuiteSparse_long;
using Clock = std::chrono::steady_clock;

namespace {

// `KIVO_SPARSE_DEBUG` switches on the diagnostic lines when it exists in the
// environment, whatever its value; it is looked up at every construction and
// every solve, so a caller may switch it while the process runs.
bool sparse_debug() { return std::getenv("KIVO_SPARSE_DEBUG") != nullptr; }

// A refactorisation keeps the pivot order of the last fresh factorisation.
// It is kept while its reciprocal pivot ratio (min |u_kk| / max |u_kk|) stays
// within this factor of the fresh one's; below it the pivots have degraded
// for the new values and the matrix is factored afresh with pivoting.
constexpr double kRefactorRcondDrop = 1e-3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string klu_status_text(Index status) {
  switch (status) {
    case KLU_OK: return "ok";
    case KLU_SINGULAR: return "singular matrix";
    case KLU_OUT_OF_MEMORY: return "out of memory";
    case KLU_INVALID: return "invalid input";
    case KLU_TOO_LARGE: return "integer overflow";
    default: return fmt::format("unknown status {}", status);
  }
}

std::string amd_status_text(Index status) {
  switch (status) {
    case AMD_OUT_OF_MEMORY: return "out of memory";
    case AMD_INVALID: return "invalid input matrix";
    default: return fmt::format("unknown status {}", status);
  }
}

// Column-compressed pattern: row indices sorted and unique within a column.
struct Csc {
  std::vector<Index> colptr;
  std::vector<Index> rowind;
};

// Builds the column-compressed form of a pattern in O(n + entries): entries
// are bucketed by row first, so scattering them into columns row by row
// leaves every column sorted, and a per-column mark of the last row placed
// merges repeated positions.
Result<Csc, std::string> build_csc(std::size_t n, std::span<const Position> pattern) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<Index>::max());
  if (n >= kMax || pattern.size() >= kMax)
    return err(fmt::format("index overflow: {} entries of a {} x {} matrix exceed the index range",
                           pattern.size(), n, n));
  for (const auto& [i, j] : pattern)
    if (i >= n || j >= n) return err(fmt::format("entry ({},{}) outside the {} x {} matrix", i, j, n, n));
  try {
    const std::size_t nz = pattern.size();
    std::vector<Index> rowptr(n + 1, 0);
    for (const auto& e : pattern) ++rowptr[e.first + 1];
    for (std::size_t i = 0; i < n; ++i) rowptr[i + 1] += rowptr[i];
    std::vector<Index> cols(nz);
    {
      std::vector<Index> next(rowptr.begin(), rowptr.end() - 1);
      for (const auto& [i, j] : pattern) cols[next[i]++] = static_cast<Index>(j);
    }
    Csc csc;
    csc.colptr.assign(n + 1, 0);
    std::vector<Index> mark(n, -1);
    for (std::size_t i = 0; i < n; ++i)
      for (Index k = rowptr[i]; k < rowptr[i + 1]; ++k) {
        const Index j = cols[k];
        if (mark[j] == static_cast<Index>(i)) continue;
        mark[j] = static_cast<Index>(i);
        ++csc.colptr[j + 1];
      }
    for (std::size_t j = 0; j < n; ++j) csc.colptr[j + 1] += csc.colptr[j];
    csc.rowind.resize(csc.colptr[n]);
    std::fill(mark.begin(), mark.end(), -1);
    std::vector<Index> next(csc.colptr.begin(), csc.colptr.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      for (Index k = rowptr[i]; k < rowptr[i + 1]; ++k) {
        const Index j = cols[k];
        if (mark[j] == static_cast<Index>(i)) continue;
        mark[j] = static_cast<Index>(i);
        csc.rowind[next[j]++] = static_cast<Index>(i);
      }
    return csc;
  } catch (const std::bad_alloc&) {
    return err(std::string("out of memory"));
  }
}

// The value slot of stored position (row, col), or -1. Rows are sorted within
// a column, so this is a binary search over one column's entries.
Index find_slot(const Csc& a, std::size_t row, std::size_t col) {
  const Index* begin = a.rowind.data() + a.colptr[col];
  const Index* end = a.rowind.data() + a.colptr[col + 1];
  const Index* it = std::lower_bound(begin, end, static_cast<Index>(row));
  return (it != end && *it == static_cast<Index>(row)) ? it - a.rowind.data() : -1;
}

bool non_finite(double v) { return !std::isfinite(v); }

// Takes every cache line of the `count` values for writing, each written
// back unchanged, in one sequential pass. Lines another core has read are
// shared with that core's caches; a pass that only streams gains ownership
// of many at once, where the refactorisation's scattered writes would wait
// for each line in turn (across caches that are not shared, several times
// its own time).
void claim_for_writing(double* values, std::size_t count) {
  volatile double* v = values;
  constexpr std::size_t kLine = 64 / sizeof(double);
  for (std::size_t i = 0; i < count; i += kLine) v[i] = v[i];
  if (count > 0) v[count - 1] = v[count - 1];
}

// The library's allocations: a large block (the factors of a large system
// above all, which a fresh factorisation writes through once) asks for huge
// pages behind it.
void* library_malloc(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (p != nullptr) advise_huge_pages(p, bytes);
  return p;
}

// Set before main, while no thread can be inside the library.
[[maybe_unused]] const bool kLibraryMallocSet = [] {
  SuiteSparse_config.malloc_func = &library_malloc;
  return true;
}();

}  // namespace

// The library's symbolic analysis, freed when its last holder goes.
struct SymbolicFree {
  void operator()(klu_l_symbolic* symbolic) const {
    klu_l_common common;
    klu_l_defaults(&common);
    klu_l_free_symbolic(&symbolic, &common);
  }
};

struct SparseLu::Impl {
  std::size_t n = 0;
  // The stored structure and its analysis, read only once made and shared
  // by every object made over them with with_shared_analysis.
  std::shared_ptr<Csc> a = std::make_shared<Csc>();
  std::vector<double> values;
  // Explicit ordering: p(k) is the caller's index at stored position k, q its inverse.
  bool ordered = false;
  std::vector<std::size_t> p;
  std::vector<std::size_t> q;
  // KLU writes its status into the common block even when solving.
  mutable klu_l_common common;
  std::shared_ptr<klu_l_symbolic> symbolic_held;
  klu_l_symbolic* symbolic = nullptr;  // symbolic_held's
  klu_l_numeric* numeric = nullptr;
  mutable std::vector<double> work;
  bool factored = false;
  // A row-ordered copy of the factors held, made on request; see
  // keep_row_factors. Cleared by every change of the factors.
  struct RowFactors {
    std::vector<uint32_t> l_start, l_col, u_start, u_col;
    std::vector<double> l_val, u_val;
    // Per row, the place its next value goes to while the values are placed
    // (of U too in refactor_with_rows, whose visits reach U's rows from the
    // right: those places count down from the rows' ends).
    std::vector<uint32_t> next, next_u;
    // For the stored values in the order refactor_with_rows reads them
    // (pivot column by pivot column, each column's in stored order), each
    // one's pivot row less its pivot column, when every one fits in a byte,
    // as in a banded matrix: the rows are then read as a stream rather than
    // through the row permutation. Empty otherwise.
    std::vector<int8_t> row_offsets;
    bool offsets_fit = false;
    std::vector<double> x;  // the permuted solution being formed
    // The thread of the last solve with the copy: a refactorisation on
    // another thread writes values that thread holds in its caches.
    std::thread::id reader;
    // Set last when the copy is made, which may be on another thread than
    // the solves that read it (see keep_row_factors).
    std::atomic<bool> ready{false};
    // The structure (starts and columns) is that of the factors held: a
    // refactorisation keeps the library's pattern, so that only the values
    // are placed again. Cleared whenever the library's factors are freed or
    // made afresh.
    bool shaped = false;
  };
  mutable RowFactors rows;
  bool build_row_factors();
  // The library's refactorisation of unscaled values made here, placing the
  // values into the copy's structure as they are formed; see its definition.
  bool refactor_with_rows();
  // The library's refactorisation of values it scales by their rows' largest
  // magnitudes, made here (no row-ordered copy held); see its definition.
  bool refactor_row_scaled();
  template <bool kRows, bool kScaled>
  bool refactor_here();
  void claim_row_values();
  // b (stored order) solved in place with the factors held: the library's
  // solve, or the same operations on the row-ordered copy when there is one.
  // The factors of values scaled here take b divided by the kept row scale
  // first: the copy's solves divide each entry as they read it, the
  // library's solve gets b divided in place.
  bool solve_held(double* b) const;
  void solve_with_rows(double* b, const double* scale) const;
  void solve_one_block(double* b, const double* scale) const;
  void solve_with_columns(double* b, const double* scale) const;
  // b (caller order) solved in place, through the work column with an
  // explicit ordering.
  void solve_permuted(double* b) const;
  [[gnu::always_inline]] static inline double l_row(const RowFactors& r, const double* x, std::size_t i, double v,
                                                    double last);
  [[gnu::always_inline]] static inline double u_row(const RowFactors& r, const double* x, std::size_t i, double v,
                                                    double last);
  // klu's pivot ratio right after the last fresh factorisation.
  double fresh_rcond = 0.0;
  uint64_t fresh_factorizations = 0;
  // The value slot of each position of the last triplet list as passed in:
  // a caller that repeats its order loads without lookups. A slot stands
  // for its position, which the stored structure names (its row in rowind,
  // its column by the column's range of slots).
  std::vector<Index> cached_slots;
  // Whether no two of those slots are the same, and whether besides they
  // name every stored value.
  bool slots_distinct = false;
  bool slots_cover = false;
  // Sets slots_distinct for the slots cached.
  void mark_distinct_slots();
  // Whether the caller's position (row, col) is the one stored at `slot`.
  bool position_at(std::size_t row, std::size_t col, Index slot) const {
    if (row >= n || col >= n) return false;
    const std::size_t r = ordered ? q[row] : row;
    const std::size_t c = ordered ? q[col] : col;
    return a->rowind[slot] == static_cast<Index>(r) && a->colptr[c] <= slot && slot < a->colptr[c + 1];
  }
  // Made by new_for_factors: the factors alone describe P·A·Q = L·U.
  bool plain_factors = false;

  // The row scale of the values applied here rather than by the library
  // (stored row order), when the factors held are of values so scaled.
  std::vector<double> row_scale;
  bool scaled_here = false;

  // Factors the loaded values: a refactorisation with the kept pivot order
  // when factors exist and its pivots hold up, else a fresh factorisation.
  // With the scaling done here the values are row-scaled in place first
  // (or were by the caller) and the library's scaling is off.
  enum class Scaling { Library, InPlace, Done };
  Result<void, std::string> factor_values(Scaling scaling = Scaling::Library);
  // The row scale a caller is writing for its next prescaled values, in its
  // own row order; the factors held keep theirs in `row_scale`.
  std::vector<double> caller_row_scale;
  Result<void, std::string> factor_scaled_values();
  // Divides every stored value by its row's largest magnitude (1 for a row
  // of zeros), as the library's max-row scaling does, keeping the scale.
  void scale_rows_in_place();
  // The kept row scale (stored row order) by which a right-hand side is
  // divided, when the factors are of values scaled here; else none.
  const double* rhs_scale() const { return scaled_here ? row_scale.data() : nullptr; }

  Impl() { klu_l_defaults(&common); }
  ~Impl() {
    if (numeric) klu_l_free_numeric(&numeric, &common);
  }
  // Takes the library's fresh analysis over.
  void hold_symbolic(klu_l_symbolic* made) {
    symbolic_held.reset(made, SymbolicFree{});
    symbolic = made;
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

SparseLu::SparseLu(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SparseLu::SparseLu(SparseLu&&) noexcept = default;
SparseLu& SparseLu::operator=(SparseLu&&) noexcept = default;
SparseLu::~SparseLu() = default;

std::size_t SparseLu::n() const { return impl_->n; }
bool SparseLu::factored() const { return impl_->factored; }
uint64_t SparseLu::fresh_factorizations() const { return impl_->fresh_factorizations; }

void SparseLu::discard_factors() {
  Impl& s = *impl_;
  s.rows.ready = false;
  s.rows.shaped = false;
  if (s.numeric) klu_l_free_numeric(&s.numeric, &s.common);
  s.factored = false;
  s.scaled_here = false;
}
bool SparseLu::has_ordering() const { return impl_->ordered; }
std::span<const std::size_t> SparseLu::permutation() const { return impl_->p; }
std::size_t SparseLu::stored_entries() const { return impl_->a->rowind.size(); }

Result<SparseLu, std::string> SparseLu::create(std::size_t n, std::span<const Position> pattern) {
  return new_with_ordering(n, pattern, false);
}

Result<SparseLu, std::string> SparseLu::new_with_ordering(std::size_t n, std::span<const Position> pattern,
                                                         bool amd_ordering) {
  const auto start = Clock::now();
  auto impl = std::make_unique<Impl>();
  impl->n = n;

  std::vector<Position> ordered_pattern;
  std::span<const Position> stored_pattern = pattern;
  if (amd_ordering) {
    auto plain = build_csc(n, pattern);
    if (!plain) return err("sparse build (amd): " + plain.error());
    std::vector<Index> perm(n);
    double control[AMD_CONTROL];
    double info[AMD_INFO];
    amd_l_defaults(control);
    control[AMD_DENSE] = 10.0;
    control[AMD_AGGRESSIVE] = 1.0;
    if (n > 0) {
      const Index status = amd_l_order(static_cast<Index>(n), plain->colptr.data(), plain->rowind.data(),
                                       perm.data(), control, info);
      if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED)
        return err("amd order: " + amd_status_text(status));
    }
    impl->ordered = true;
    impl->p.resize(n);
    impl->q.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      impl->p[k] = static_cast<std::size_t>(perm[k]);
      impl->q[impl->p[k]] = k;
    }
    ordered_pattern.reserve(pattern.size());
    for (const auto& [i, j] : pattern) ordered_pattern.emplace_back(impl->q[i], impl->q[j]);
    stored_pattern = ordered_pattern;
  }

  auto csc = build_csc(n, stored_pattern);
  if (!csc) return err("sparse build: " + csc.error());
  *impl->a = std::move(*csc);
  ordered_pattern = {};

  return analysed(std::move(impl), pattern.size(), start);
}

Result<SparseLu, std::string> SparseLu::analysed(std::unique_ptr<Impl> impl, std::size_t shown_entries,
                                                 std::chrono::steady_clock::time_point start) {
  const std::size_t n = impl->n;
  // KLU rejects an empty matrix; an order-0 system needs no factors at all.
  if (n > 0) {
    impl->hold_symbolic(
        klu_l_analyze(static_cast<Index>(n), impl->a->colptr.data(), impl->a->rowind.data(), &impl->common));
    if (!impl->symbolic) return err("sparse symbolic: " + klu_status_text(impl->common.status));
  }
  impl->values.assign(impl->a->rowind.size(), 0.0);
  impl->work.assign(n, 0.0);

  if (sparse_debug())
    kivo_core::sink::linef("[sparse] n={} nnz={} threads={} symbolic={}s", n, shown_entries, 1,
                           kivo_core::Fixed{seconds_since(start), 3});
  return SparseLu(std::move(impl));
}

static_assert(std::is_same_v<SuiteSparse_long, SparseLu::Index>, "KLU's long index is the exposed index type");

Result<SparseLu, std::string> SparseLu::new_from_columns(std::size_t n, std::vector<Index> col_starts,
                                                        std::vector<Index> rows) {
  const auto start = Clock::now();
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<Index>::max());
  if (n >= kMax || rows.size() >= kMax)
    return err(fmt::format("sparse build: index overflow: {} entries of a {} x {} matrix exceed the index range",
                           rows.size(), n, n));
  if (col_starts.size() != n + 1 || col_starts[0] != 0 || col_starts[n] != static_cast<Index>(rows.size()))
    return err(fmt::format("sparse build: {} column starts for {} columns and {} entries", col_starts.size(), n,
                           rows.size()));
  for (std::size_t j = 0; j < n; ++j)
    if (col_starts[j + 1] < col_starts[j]) return err(fmt::format("sparse build: column {} starts after its end", j));
  for (std::size_t j = 0; j < n; ++j) {
    for (Index k = col_starts[j]; k < col_starts[j + 1]; ++k) {
      const Index i = rows[static_cast<std::size_t>(k)];
      if (i < 0 || static_cast<std::size_t>(i) >= n)
        return err(fmt::format("sparse build: entry ({},{}) outside the {} x {} matrix", i, j, n, n));
      if (k > col_starts[j] && rows[static_cast<std::size_t>(k - 1)] >= i)
        return err(fmt::format("sparse build: rows of column {} not ascending", j));
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->n = n;
  impl->a->colptr = std::move(col_starts);
  impl->a->rowind = std::move(rows);
  const std::size_t entries = impl->a->rowind.size();
  return analysed(std::move(impl), entries, start);
}

SparseLu SparseLu::with_shared_analysis() const {
  const auto start = Clock::now();
  const Impl& s = *impl_;
  auto impl = std::make_unique<Impl>();
  impl->n = s.n;
  impl->a = s.a;
  impl->ordered = s.ordered;
  impl->p = s.p;
  impl->q = s.q;
  impl->common = s.common;
  impl->symbolic_held = s.symbolic_held;
  impl->symbolic = s.symbolic;
  impl->values.assign(s.values.size(), 0.0);
  impl->work.assign(s.n, 0.0);
  impl->plain_factors = s.plain_factors;
  // The line an analysis of its own would show.
  if (sparse_debug())
    kivo_core::sink::linef("[sparse] n={} nnz={} threads={} symbolic={}s", s.n, s.a->rowind.size(), 1,
                           kivo_core::Fixed{seconds_since(start), 3});
  return SparseLu(std::move(impl));
}

namespace {

// A copy of `count` items of `size` bytes from `from`, in the library's own
// allocation so that its release of the factors frees it; null for null.
template <class T>
bool copy_block(T*& to, const void* from, std::size_t count, std::size_t size, klu_l_common& common) {
  to = nullptr;
  if (from == nullptr) return true;
  void* made = klu_l_malloc(std::max<std::size_t>(count, 1), size, &common);
  if (made == nullptr) return false;
  std::memcpy(made, from, count * size);
  to = static_cast<T*>(made);
  return true;
}

// The library's factors copied whole; null when memory runs out.
klu_l_numeric* copy_numeric(const klu_l_numeric& from, klu_l_common& common) {
  auto* to = static_cast<klu_l_numeric*>(klu_l_malloc(1, sizeof(klu_l_numeric), &common));
  if (to == nullptr) return nullptr;
  *to = from;
  const auto n = static_cast<std::size_t>(from.n);
  const auto blocks = static_cast<std::size_t>(from.nblocks);
  const auto off = static_cast<std::size_t>(from.nzoff) + 1;
  to->Pnum = to->Pinv = to->Lip = to->Uip = to->Llen = to->Ulen = to->Offp = to->Offi = nullptr;
  to->LUbx = nullptr;
  to->LUsize = nullptr;
  to->Udiag = to->Work = to->Xwork = to->Offx = nullptr;
  to->Rs = nullptr;
  to->Iwork = nullptr;
  bool ok = copy_block(to->Pnum, from.Pnum, n, sizeof(Index), common) &&
            copy_block(to->Pinv, from.Pinv, n, sizeof(Index), common) &&
            copy_block(to->Lip, from.Lip, n, sizeof(Index), common) &&
            copy_block(to->Uip, from.Uip, n, sizeof(Index), common) &&
            copy_block(to->Llen, from.Llen, n, sizeof(Index), common) &&
            copy_block(to->Ulen, from.Ulen, n, sizeof(Index), common) &&
            copy_block(to->Offp, from.Offp, n + 1, sizeof(Index), common) &&
            copy_block(to->Offi, from.Offi, off, sizeof(Index), common) &&
            copy_block(to->Offx, from.Offx, off, sizeof(double), common) &&
            copy_block(to->Udiag, from.Udiag, n, sizeof(double), common) &&
            copy_block(to->Rs, from.Rs, n, sizeof(double), common) &&
            copy_block(to->LUsize, from.LUsize, blocks, sizeof(std::size_t), common);
  if (ok && from.LUbx != nullptr) {
    to->LUbx = static_cast<void**>(klu_l_malloc(std::max<std::size_t>(blocks, 1), sizeof(void*), &common));
    ok = to->LUbx != nullptr;
    if (ok) std::fill(to->LUbx, to->LUbx + blocks, nullptr);
    for (std::size_t b = 0; ok && b < blocks; ++b) {
      const std::size_t units = from.LUsize != nullptr ? from.LUsize[b] : 0;
      char* block = nullptr;
      ok = copy_block(block, from.LUbx[b], units, sizeof(double), common);
      to->LUbx[b] = block;
    }
  }
  if (ok && from.Work != nullptr) {
    // The work space is scratch; its two views keep their places in it.
    ok = copy_block(to->Work, from.Work, from.worksize, 1, common);
    if (ok) {
      const auto* base = static_cast<const char*>(from.Work);
      auto* mine = static_cast<char*>(to->Work);
      to->Xwork = mine + (static_cast<const char*>(from.Xwork) - base);
      to->Iwork = reinterpret_cast<Index*>(mine + (reinterpret_cast<const char*>(from.Iwork) - base));
    }
  }
  if (!ok) klu_l_free_numeric(&to, &common);
  return to;
}

}  // namespace

Result<void, std::string> SparseLu::take_factors_of(const SparseLu& other) {
  Impl& s = *impl_;
  const Impl& o = *other.impl_;
  if (s.symbolic != o.symbolic) return err(std::string("sparse: factors are taken only over a shared analysis"));
  if (!o.factored) return err(std::string("sparse: take_factors_of called before factor"));
  s.rows.ready = false;
  s.rows.shaped = false;
  if (s.numeric) klu_l_free_numeric(&s.numeric, &s.common);
  s.factored = false;
  s.scaled_here = false;
  if (o.numeric != nullptr) {
    s.numeric = copy_numeric(*o.numeric, s.common);
    if (s.numeric == nullptr) return err(std::string("sparse numeric: out of memory"));
  }
  s.fresh_rcond = o.fresh_rcond;
  s.row_scale = o.row_scale;
  s.scaled_here = o.scaled_here;
  s.factored = true;
  return {};
}

std::span<const SparseLu::Index> SparseLu::stored_col_starts() const { return impl_->a->colptr; }
std::span<const SparseLu::Index> SparseLu::stored_rows() const { return impl_->a->rowind; }
std::span<double> SparseLu::stored_values() { return impl_->values; }

Result<SparseLu, std::string> SparseLu::new_for_factors(std::size_t n, std::span<const Position> pattern) {
  auto impl = std::make_unique<Impl>();
  impl->n = n;
  impl->plain_factors = true;
  impl->common.btf = 0;
  impl->common.scale = 0;  // no scaling, but the input is still checked
  impl->common.ordering = 1;  // COLAMD
  auto csc = build_csc(n, pattern);
  if (!csc) return err(csc.error());
  *impl->a = std::move(*csc);
  if (n > 0) {
    impl->hold_symbolic(
        klu_l_analyze(static_cast<Index>(n), impl->a->colptr.data(), impl->a->rowind.data(), &impl->common));
    if (!impl->symbolic) return err(klu_status_text(impl->common.status));
  }
  impl->values.assign(impl->a->rowind.size(), 0.0);
  impl->work.assign(n, 0.0);
  return SparseLu(std::move(impl));
}

Result<void, std::string> SparseLu::factor_stored() {
  Impl& s = *impl_;
  s.rows.ready = false;
  s.rows.shaped = false;
  if (s.numeric) klu_l_free_numeric(&s.numeric, &s.common);
  s.factored = false;
  s.scaled_here = false;
  if (s.n == 0) {
    s.factored = true;
    return {};
  }
  s.numeric = klu_l_factor(s.a->colptr.data(), s.a->rowind.data(), s.values.data(), s.symbolic, &s.common);
  if (!s.numeric) return err(klu_status_text(s.common.status));
  // With halt_if_singular off KLU would return factors with a zero pivot;
  // treat that warning as the failure it is.
  if (s.common.status == KLU_SINGULAR) {
    klu_l_free_numeric(&s.numeric, &s.common);
    return err(klu_status_text(KLU_SINGULAR));
  }
  ++s.fresh_factorizations;
  s.factored = true;
  return {};
}

SparseLu::Index SparseLu::slot_of(std::size_t row, std::size_t col) const {
  const Impl& s = *impl_;
  if (row >= s.n || col >= s.n) return -1;
  return s.ordered ? find_slot(*s.a, s.q[row], s.q[col]) : find_slot(*s.a, row, col);
}

Result<void, std::string> SparseLu::refactor_stored() {
  for (const double v : impl_->values)
    if (non_finite(v)) return err(std::string("sparse: non-finite stored value"));
  return refactor_stored_finite();
}

Result<void, std::string> SparseLu::refactor_stored_finite() {
  Impl& s = *impl_;
  if (s.n == 0) {
    s.factored = true;
    return {};
  }
  return s.factor_values();
}

Result<void, std::string> SparseLu::refactor_stored_overwritten() {
  Impl& s = *impl_;
  if (s.n == 0) {
    s.factored = true;
    return {};
  }
  return s.factor_values(Impl::Scaling::InPlace);
}

std::span<double> SparseLu::row_scale() {
  Impl& s = *impl_;
  s.caller_row_scale.resize(s.n);
  return s.caller_row_scale;
}

Result<void, std::string> SparseLu::refactor_stored_prescaled() {
  Impl& s = *impl_;
  if (s.common.scale <= 1) return err(std::string("sparse: prescaled values need the max-row scaling"));
  if (s.caller_row_scale.size() != s.n) return err(std::string("sparse: prescaled values without their row scale"));
  if (s.n == 0) {
    s.factored = true;
    return {};
  }
  // The scale of these values, in stored row order, replaces that of the
  // factors held; the caller's buffer is written again before its next use.
  if (s.ordered) {
    s.row_scale.resize(s.n);
    for (std::size_t k = 0; k < s.n; ++k) s.row_scale[k] = s.caller_row_scale[s.p[k]];
  } else {
    s.row_scale.swap(s.caller_row_scale);
    s.caller_row_scale.resize(s.n);
  }
  return s.factor_values(Impl::Scaling::Done);
}

namespace {

// The library's max-row scale of the stored values into rs (n rows): each
// row's largest magnitude, compared as the library compares them, 1 for a
// row of zeros.
void max_row_scale(std::span<const double> values, const Index* rows, double* rs, std::size_t n) {
  std::fill(rs, rs + n, 0.0);
  for (std::size_t p = 0; p < values.size(); ++p) {
    const double m = std::fabs(values[p]);
    double& r = rs[rows[p]];
    r = r > m ? r : m;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (rs[i] == 0.0) rs[i] = 1.0;
}

}  // namespace

void SparseLu::Impl::scale_rows_in_place() {
  row_scale.resize(n);
  const std::size_t nz = values.size();
  const Index* rows = a->rowind.data();
  double* v = values.data();
  double* rs = row_scale.data();
  max_row_scale(values, rows, rs, n);
  for (std::size_t p = 0; p < nz; ++p) v[p] = v[p] / rs[rows[p]];
}

Result<void, std::string> SparseLu::extract_factors(Factors& out) const {
  const Impl& s = *impl_;
  if (!s.plain_factors) return err(std::string("sparse: factors are readable only without block form and scaling"));
  if (!s.factored) return err(std::string("sparse: extract_factors called before factor"));
  const std::size_t n = s.n;
  out.l_col_start.assign(n + 1, 0);
  out.u_col_start.assign(n + 1, 0);
  out.row_perm.assign(n, 0);
  out.col_perm.assign(n, 0);
  if (n == 0) {
    out.l_rows.clear(), out.l_vals.clear(), out.u_rows.clear(), out.u_vals.clear();
    return {};
  }
  const auto lnz = static_cast<std::size_t>(s.numeric->lnz);
  const auto unz = static_cast<std::size_t>(s.numeric->unz);
  out.l_rows.resize(lnz);
  out.l_vals.resize(lnz);
  out.u_rows.resize(unz);
  out.u_vals.resize(unz);
  if (!klu_l_extract(s.numeric, s.symbolic, out.l_col_start.data(), out.l_rows.data(), out.l_vals.data(),
                     out.u_col_start.data(), out.u_rows.data(), out.u_vals.data(), nullptr, nullptr, nullptr,
                     out.row_perm.data(), out.col_perm.data(), nullptr, nullptr, &s.common))
    return err("sparse extract: " + klu_status_text(s.common.status));
  return {};
}

std::vector<SparseLu::Index> SparseLu::analysis_column_order() const {
  const Impl& s = *impl_;
  if (!s.symbolic) return {};
  return std::vector<Index>(s.symbolic->Q, s.symbolic->Q + s.n);
}

Result<void, std::string> SparseLu::solve_in_place(std::span<double> b) const {
  const Impl& s = *impl_;
  if (!s.factored) return err(std::string("sparse: solve_in_place called before factor"));
  if (b.size() != s.n) return err(fmt::format("sparse: rhs length {} != {}", b.size(), s.n));
  if (s.n == 0) return {};
  if (s.ordered) return err(std::string("sparse: solve_in_place needs an object without explicit ordering"));
  if (!s.solve_held(b.data())) return err("sparse solve: " + klu_status_text(s.common.status));
  return {};
}

Result<void, std::string> SparseLu::Impl::factor_values(Scaling scaling) {
  // A negative scale makes the library neither scale nor examine the values.
  const auto library_scale = common.scale;
  // Only the max-row scaling is replaced.
  const bool scale_here = scaling != Scaling::Library && library_scale > 1;
  if (scale_here) {
    if (scaling == Scaling::InPlace) scale_rows_in_place();
    common.scale = -1;
  }
  auto done = factor_scaled_values();
  common.scale = library_scale;
  scaled_here = scale_here && factored;
  return done;
}

Result<void, std::string> SparseLu::Impl::factor_scaled_values() {
  rows.ready = false;
  if (numeric) {
    // A zero pivot in the kept order or a degraded pivot ratio falls through
    // to a fresh factorisation; a matrix that is singular only for the kept
    // order is then still factored.
    // klu_l_refactor can report a zero pivot through the status alone.
    // Values the library is not to scale or examine are refactored here
    // when the copy's structure is kept, which the refactorisation then
    // fills as well.
    const bool with_rows = rows.shaped && common.scale < 0;
    const bool row_scaled = !rows.shaped && common.scale == 2 && numeric->Rs != nullptr;
    const bool refactored =
        with_rows    ? refactor_with_rows()
        : row_scaled ? refactor_row_scaled()
                     : klu_l_refactor(a->colptr.data(), a->rowind.data(), values.data(), symbolic, numeric, &common) != 0;
    if (refactored && common.status == KLU_OK && klu_l_rcond(symbolic, numeric, &common) &&
        common.rcond >= kRefactorRcondDrop * fresh_rcond) {
      factored = true;
      rows.ready = with_rows;
      return {};
    }
    // The old factors are released first: after a failure nothing stale
    // remains to solve with, and the peak memory is one set of factors.
    klu_l_free_numeric(&numeric, &common);
  }
  factored = false;
  rows.shaped = false;
  numeric = klu_l_factor(a->colptr.data(), a->rowind.data(), values.data(), symbolic, &common);
  if (!numeric) return err("sparse numeric: " + klu_status_text(common.status));
  fresh_rcond = klu_l_rcond(symbolic, numeric, &common) ? common.rcond : 0.0;
  ++fresh_factorizations;
  factored = true;
  return {};
}

Result<void, std::string> SparseLu::load_and_factor(std::span<const Triplet> triplets) {
  Impl& s = *impl_;
  // One pass checks the values and whether the positions repeat the last
  // list's order; a repeat stores each value straight into its known slot.
  // When the last list named every stored value once, a repeat writes them
  // all in that same pass: none is cleared first (after an error the
  // values are partly the new ones, to be loaded again before any use).
  bool repeats = triplets.size() == s.cached_slots.size();
  const bool in_pass = repeats && s.slots_cover;
  const Index* const slots = s.cached_slots.data();
  double* const values = s.values.data();
  for (std::size_t k = 0; k < triplets.size(); ++k) {
    const Triplet& t = triplets[k];
    if (non_finite(t.value))
      return err(fmt::format("sparse: non-finite entry at ({},{}) = {}", t.row, t.col,
                             kivo_core::number_text(t.value)));
    if (repeats) {
      repeats = s.position_at(t.row, t.col, slots[k]);
      if (in_pass && repeats) values[slots[k]] = t.value;
    }
  }
  if (repeats && !in_pass) {
    std::fill(s.values.begin(), s.values.end(), 0.0);
    for (std::size_t k = 0; k < triplets.size(); ++k) s.values[s.cached_slots[k]] = triplets[k].value;
  } else if (!repeats) {
    std::fill(s.values.begin(), s.values.end(), 0.0);
    // Every slot kept is that of a checked position, so a list cut short by
    // an error below still matches only lists it is valid for.
    s.cached_slots.clear();
    s.slots_cover = false;
    s.cached_slots.reserve(triplets.size());
    for (const Triplet& t : triplets) {
      if (t.row >= s.n || t.col >= s.n)
        return err(fmt::format("sparse: ({},{}) outside the pattern", t.row, t.col));
      const std::size_t r = s.ordered ? s.q[t.row] : t.row;
      const std::size_t c = s.ordered ? s.q[t.col] : t.col;
      const Index slot = find_slot(*s.a, r, c);
      if (slot < 0) return err(fmt::format("sparse: ({},{}) outside the pattern", r, c));
      s.values[slot] = t.value;  // a later triplet replaces an earlier one
      s.cached_slots.push_back(slot);
    }
    s.mark_distinct_slots();
  }
  if (s.n == 0) {
    s.factored = true;
    return {};
  }
  return s.factor_values();
}

void SparseLu::Impl::mark_distinct_slots() {
  std::vector<bool> seen(values.size(), false);
  slots_distinct = true;
  for (const Index slot : cached_slots) {
    if (seen[static_cast<std::size_t>(slot)]) slots_distinct = false;
    seen[static_cast<std::size_t>(slot)] = true;
  }
  slots_cover = slots_distinct && cached_slots.size() == values.size();
}

void SparseLu::expect_positions(std::span<const Position> positions) {
  Impl& s = *impl_;
  s.cached_slots.clear();
  s.slots_cover = false;
  s.cached_slots.reserve(positions.size());
  for (const auto& [row, col] : positions) {
    const std::size_t r = row < s.n && s.ordered ? s.q[row] : row;
    const std::size_t c = col < s.n && s.ordered ? s.q[col] : col;
    const Index slot = r < s.n && c < s.n ? find_slot(*s.a, r, c) : -1;
    if (slot < 0) {
      // A list naming this position fails its load: no list is expected.
      s.cached_slots.clear();
      return;
    }
    s.cached_slots.push_back(slot);
  }
  s.mark_distinct_slots();
}

bool SparseLu::loaded_values_are(std::span<const Triplet> triplets) const {
  const Impl& s = *impl_;
  if (triplets.empty() || triplets.size() != s.cached_slots.size() || !s.slots_distinct) return false;
  for (std::size_t k = 0; k < triplets.size(); ++k)
    if (std::bit_cast<uint64_t>(triplets[k].value) != std::bit_cast<uint64_t>(s.values[s.cached_slots[k]]))
      return false;
  return loaded_positions_are(triplets);
}

bool SparseLu::loaded_positions_are(std::span<const Triplet> triplets) const {
  const Impl& s = *impl_;
  if (triplets.size() != s.cached_slots.size()) return false;
  for (std::size_t k = 0; k < triplets.size(); ++k)
    if (!s.position_at(triplets[k].row, triplets[k].col, s.cached_slots[k])) return false;
  return true;
}

namespace {

// The checks of a solve with the factors held, in the order its errors take.
Result<void, std::string> solvable(bool factored, std::size_t n, std::span<const double> b) {
  if (!factored) return err(std::string("sparse: solve_factored called before factor"));
  if (b.size() != n) return err(fmt::format("sparse: rhs length {} != {}", b.size(), n));
  return {};
}

Result<void, std::string> finite_rhs(std::span<const double> b) {
  for (std::size_t i = 0; i < b.size(); ++i)
    if (non_finite(b[i])) return err(fmt::format("sparse: non-finite rhs at index {}", i));
  return {};
}

}  // namespace

// b solved in place with the factors held: without an explicit ordering
// directly, with one through the permuted work column.
void SparseLu::Impl::solve_permuted(double* b) const {
  double* w = ordered ? work.data() : b;
  if (ordered)
    for (std::size_t k = 0; k < n; ++k) w[k] = b[p[k]];
  if (!solve_held(w))
    throw std::logic_error("sparse: solve with valid factors failed: " + klu_status_text(common.status));
  if (ordered)
    for (std::size_t i = 0; i < n; ++i) b[i] = w[q[i]];
}

Result<std::vector<double>, std::string> SparseLu::solve_factored(std::span<const double> b) const {
  const Impl& s = *impl_;
  KIVO_TRY(solvable(s.factored, s.n, b));
  if (s.n == 0) return std::vector<double>{};
  KIVO_TRY(finite_rhs(b));
  std::vector<double> x(b.begin(), b.end());
  s.solve_permuted(x.data());
  return x;
}

Result<void, std::string> SparseLu::solve_factored_into(std::span<double> b) const {
  const Impl& s = *impl_;
  KIVO_TRY(solvable(s.factored, s.n, b));
  if (s.n == 0) return {};
  KIVO_TRY(finite_rhs(b));
  s.solve_permuted(b.data());
  return {};
}

Result<std::vector<double>, std::string> SparseLu::solve(std::span<const Triplet> triplets,
                                                         std::span<const double> b) {
  KIVO_TRY(finite_rhs(b));
  const auto start = Clock::now();
  KIVO_TRY(load_and_factor(triplets));
  KIVO_TRY_ASSIGN(auto x, solve_factored(b));
  if (sparse_debug())
    kivo_core::sink::linef("[sparse]   numeric+solve={}s", kivo_core::Fixed{seconds_since(start), 3});
  return x;
}

Result<void, std::string> SparseLu::solve_into(std::span<const Triplet> triplets, std::span<double> b) {
  KIVO_TRY(finite_rhs(b));
  const auto start = Clock::now();
  KIVO_TRY(load_and_factor(triplets));
  // b was checked above.
  const Impl& s = *impl_;
  KIVO_TRY(solvable(s.factored, s.n, b));
  if (s.n > 0) s.solve_permuted(b.data());
  if (sparse_debug())
    kivo_core::sink::linef("[sparse]   numeric+solve={}s", kivo_core::Fixed{seconds_since(start), 3});
  return {};
}

Result<std::vector<double>, std::string> SparseLu::solve_equilibrated(std::span<const Triplet> triplets,
                                                                      std::span<const double> b,
                                                                      std::size_t refine_steps) {
  const std::size_t n = impl_->n;
  if (n == 0) return std::vector<double>{};
  for (std::size_t i = 0; i < b.size(); ++i)
    if (non_finite(b[i])) return err(fmt::format("sparse: non-finite rhs at index {}", i));
  // Scaling would silently drop the tail of a longer right-hand side.
  if (b.size() != n) return err(fmt::format("sparse: rhs length {} != {}", b.size(), n));

  const RuizEquilibration eq = RuizEquilibration::compute(n, triplets, 10, 1e-4, true);
  KIVO_TRY(load_and_factor(eq.scale_triplets(triplets)));
  KIVO_TRY_ASSIGN(auto y, solve_factored(eq.scale_rhs(b)));
  std::vector<double> x = eq.unscale_solution(y);
  if (refine_steps == 0) return x;

  auto max_abs = [](std::span<const double> v) {
    double m = 0.0;
    for (double e : v) m = std::max(m, std::fabs(e));
    return m;
  };
  const double beta = max_abs(b);
  double alpha = 0.0;
  for (const Triplet& t : triplets) alpha = std::max(alpha, std::fabs(t.value));

  std::vector<double> r = equilibrate::sparse_residual(n, triplets, x, b);
  double rho = max_abs(r);
  std::vector<double> x_new(n);
  for (std::size_t accepted = 0; accepted < refine_steps;) {
    if (rho <= 1e-14 * std::max(max_abs(x) * alpha + beta, 1.0)) break;
    KIVO_TRY_ASSIGN(auto d, solve_factored(eq.scale_rhs(r)));
    for (std::size_t j = 0; j < n; ++j) x_new[j] = x[j] + d[j] * eq.col_scale[j];
    std::vector<double> r_new = equilibrate::sparse_residual(n, triplets, x_new, b);
    const double rho_new = max_abs(r_new);
    if (!(rho_new < rho)) break;  // the correction did not help: keep x
    std::swap(x, x_new);
    r = std::move(r_new);
    rho = rho_new;
    ++accepted;
  }
  return x;
}

bool SparseLu::keep_row_factors() {
  Impl& s = *impl_;
  if (!s.factored) return false;
  if (s.rows.ready || s.n == 0) return true;
  return s.build_row_factors();
}

// The library keeps, per block of its block triangular form, the columns of
// L (unit diagonal not stored) and of U (diagonal apart, in Udiag) as index
// runs followed by value runs in one array of units, with block-local row
// indices. The copy holds them by rows in global pivot order: L's row i with
// its columns ascending and U's with its columns descending, the orders in
// which the library's column-by-column substitutions update that row. A
// refactorisation keeps the library's pattern, so that after one only the
// values are placed again into the structure kept.
bool SparseLu::Impl::build_row_factors() {
  rows.ready = false;
  const klu_l_symbolic& sym = *symbolic;
  const klu_l_numeric& num = *numeric;
  RowFactors& r = rows;
  const Index blocks = sym.nblocks;
  static_assert(sizeof(Index) == sizeof(double), "one index per unit of the factors' array");
  // Visits every stored entry of block b: (row, column, value), global row
  // and column.
  auto each_l = [&](Index b, auto&& visit) {
    const Index k1 = sym.R[b], k2 = sym.R[b + 1];
    const auto* lu = static_cast<const double*>(num.LUbx[b]);
    for (Index k = k1; k < k2; ++k) {
      const Index len = num.Llen[k];
      const auto* li = reinterpret_cast<const Index*>(lu + num.Lip[k]);
      const double* lx = lu + num.Lip[k] + len;
      for (Index p = 0; p < len; ++p) visit(k1 + li[p], k, lx[p]);
    }
  };
  auto each_u_descending = [&](Index b, auto&& visit) {
    const Index k1 = sym.R[b], k2 = sym.R[b + 1];
    const auto* lu = static_cast<const double*>(num.LUbx[b]);
    for (Index k = k2 - 1; k >= k1; --k) {
      const Index len = num.Ulen[k];
      const auto* ui = reinterpret_cast<const Index*>(lu + num.Uip[k]);
      const double* ux = lu + num.Uip[k] + len;
      for (Index p = 0; p < len; ++p) visit(k1 + ui[p], k, ux[p]);
    }
  };
  // Each value into the next place of its row, the rows' places counted
  // from their starts; the visits come in the order the columns were
  // placed in.
  auto place_values = [&] {
    r.next.assign(r.l_start.begin(), r.l_start.end() - 1);
    for (Index b = 0; b < blocks; ++b) {
      if (sym.R[b + 1] - sym.R[b] == 1) continue;
      each_l(b, [&](Index i, Index, double v) { r.l_val[r.next[static_cast<std::size_t>(i)]++] = v; });
    }
    r.next.assign(r.u_start.begin(), r.u_start.end() - 1);
    for (Index b = 0; b < blocks; ++b) {
      if (sym.R[b + 1] - sym.R[b] == 1) continue;
      each_u_descending(b, [&](Index i, Index, double v) { r.u_val[r.next[static_cast<std::size_t>(i)]++] = v; });
    }
  };
  if (r.shaped) {
    place_values();
    r.ready = true;
    return true;
  }
  if (n >= UINT32_MAX || static_cast<uint64_t>(num.lnz) >= UINT32_MAX || static_cast<uint64_t>(num.unz) >= UINT32_MAX)
    return false;
  r.l_start.assign(n + 1, 0);
  r.u_start.assign(n + 1, 0);
  for (Index b = 0; b < blocks; ++b) {
    if (sym.R[b + 1] - sym.R[b] == 1) continue;
    each_l(b, [&](Index i, Index, double) { ++r.l_start[static_cast<std::size_t>(i) + 1]; });
    each_u_descending(b, [&](Index i, Index, double) { ++r.u_start[static_cast<std::size_t>(i) + 1]; });
  }
  for (std::size_t i = 0; i < n; ++i) {
    r.l_start[i + 1] += r.l_start[i];
    r.u_start[i + 1] += r.u_start[i];
  }
  r.l_col.resize(r.l_start[n]);
  r.l_val.resize(r.l_start[n]);
  r.u_col.resize(r.u_start[n]);
  r.u_val.resize(r.u_start[n]);
  r.next.assign(r.l_start.begin(), r.l_start.end() - 1);
  for (Index b = 0; b < blocks; ++b) {
    if (sym.R[b + 1] - sym.R[b] == 1) continue;
    each_l(b, [&](Index i, Index k, double) { r.l_col[r.next[static_cast<std::size_t>(i)]++] = static_cast<uint32_t>(k); });
  }
  r.next.assign(r.u_start.begin(), r.u_start.end() - 1);
  for (Index b = 0; b < blocks; ++b) {
    if (sym.R[b + 1] - sym.R[b] == 1) continue;
    each_u_descending(b, [&](Index i, Index k, double) {
      r.u_col[r.next[static_cast<std::size_t>(i)]++] = static_cast<uint32_t>(k);
    });
  }
  place_values();
  r.x.assign(n, 0.0);
  r.next_u.resize(n);
  // The pivot rows of the stored values as offsets from their columns',
  // kept when every one fits.
  r.row_offsets.clear();
  r.row_offsets.reserve(a->rowind.size());
  r.offsets_fit = true;
  for (Index k = 0; r.offsets_fit && k < static_cast<Index>(n); ++k) {
    const Index col = sym.Q[k];
    for (Index p = a->colptr[col]; r.offsets_fit && p < a->colptr[col + 1]; ++p) {
      const Index offset = num.Pinv[a->rowind[p]] - k;
      r.offsets_fit = offset >= INT8_MIN && offset <= INT8_MAX;
      r.row_offsets.push_back(static_cast<int8_t>(offset));
    }
  }
  if (!r.offsets_fit) {
    r.row_offsets.clear();
    r.row_offsets.shrink_to_fit();
  }
  r.shaped = true;
  r.ready = true;
  return true;
}

// klu_l_refactor for values it neither scales nor examines (a negative
// scale setting), step for step: the same products, differences and
// quotients in the same order, so the very same factors, pivots and entries
// between blocks. Each value of L and U goes as well to its place in the
// row-ordered copy, whose structure the kept pattern serves: the columns
// are formed in ascending order, so L's rows fill from their starts and
// U's, held with their columns descending, from their ends. The copy is
// complete once this returns true; false, with the library's status, at a
// zero pivot, where the library stops as well.
bool SparseLu::Impl::refactor_with_rows() { return refactor_here<true, false>(); }

// klu_l_refactor with the library's max-row scaling, step for step: each
// row's scale is its largest stored magnitude (1 for a row of zeros),
// compared as the library compares them, each value is divided by its row's
// scale as it is placed in the column being formed, and the scales are kept
// in pivot order, as the library keeps them for its solves. The stored
// structure was checked when it was built, so the library's check of it is
// not made again.
bool SparseLu::Impl::refactor_row_scaled() { return refactor_here<false, true>(); }

template <bool kRows, bool kScaled>
bool SparseLu::Impl::refactor_here() {
  const klu_l_symbolic& sym = *symbolic;
  klu_l_numeric& num = *numeric;
  RowFactors& r = rows;
  common.status = KLU_OK;
  common.numerical_rank = -1;
  common.singular_col = -1;
  common.nrealloc = 0;
  const Index* ap = a->colptr.data();
  const Index* ai = a->rowind.data();
  const double* az = values.data();
  // The row scales in the caller's row order, in the work column.
  double* rs = work.data();
  if constexpr (kScaled) {
    max_row_scale(values, ai, rs, n);
  } else {
    // Unscaled values leave the factors without row scale factors.
    num.Rs = static_cast<double*>(klu_l_free(num.Rs, n, sizeof(double), &common));
  }
  const auto value = [&](Index p) {
    if constexpr (kScaled) return az[p] / rs[ai[p]];
    else return az[p];
  };
  const Index* q = sym.Q;
  const Index* pinv = num.Pinv;
  const bool near = kRows && !kScaled && r.offsets_fit;
  const int8_t* offset = r.row_offsets.data();
  auto* udiag = static_cast<double*>(num.Udiag);
  auto* offx = static_cast<double*>(num.Offx);
  const Index nzoff = sym.nzoff;
  Index poff = 0;
  // The column being formed, in the library's own work space for it, which
  // the library's refactorisation clears first as well.
  auto* x = static_cast<double*>(num.Xwork);
  std::fill(x, x + sym.maxblock, 0.0);
  uint32_t* l_next = nullptr;
  uint32_t* u_next = nullptr;
  double* l_val = nullptr;
  double* u_val = nullptr;
  if constexpr (kRows) {
    std::copy(r.l_start.begin(), r.l_start.end() - 1, r.next.begin());
    std::copy(r.u_start.begin() + 1, r.u_start.end(), r.next_u.begin());
    l_next = r.next.data();
    u_next = r.next_u.data();
    l_val = r.l_val.data();
    u_val = r.u_val.data();
    claim_row_values();
  }
  for (Index b = 0; b < sym.nblocks; ++b) {
    const Index k1 = sym.R[b], k2 = sym.R[b + 1];
    if (k2 - k1 == 1) {
      const Index col = q[k1];
      double s = 0.0;
      for (Index p = ap[col]; p < ap[col + 1]; ++p) {
        if (pinv[ai[p]] - k1 < 0 && poff < nzoff)
          offx[poff++] = value(p);
        else
          s = value(p);
      }
      if (near) offset += ap[col + 1] - ap[col];
      udiag[k1] = s;
      continue;
    }
    auto* lu = static_cast<double*>(num.LUbx[b]);
    const Index* lip = num.Lip + k1;
    const Index* llen = num.Llen + k1;
    const Index* uip = num.Uip + k1;
    const Index* ulen = num.Ulen + k1;
    uint32_t* l_next_b = kRows ? l_next + k1 : nullptr;
    uint32_t* u_next_b = kRows ? u_next + k1 : nullptr;
    for (Index k = 0; k < k2 - k1; ++k) {
      const Index col = q[k + k1];
      if (near) {
        // The pivot rows as offsets from this column's, which is k.
        const double* av = az + ap[col];
        const Index len = ap[col + 1] - ap[col];
        for (Index m = 0; m < len; ++m) {
          const Index row = k + offset[m];
          if (row < 0 && poff < nzoff)
            offx[poff++] = av[m];
          else
            x[row] = av[m];
        }
        offset += len;
      } else {
        for (Index p = ap[col]; p < ap[col + 1]; ++p) {
          const Index row = pinv[ai[p]] - k1;
          if (row < 0 && poff < nzoff)
            offx[poff++] = value(p);
          else
            x[row] = value(p);
        }
      }
      // The pivot's updates go to a register rather than through memory:
      // every column of U above it may update it, and its column in U
      // holds no entry of its own row.
      double pivot = x[k];
      const auto* ui = reinterpret_cast<const Index*>(lu + uip[k]);
      double* ux = lu + uip[k] + ulen[k];
      for (Index up = 0; up < ulen[k]; ++up) {
        const Index j = ui[up];
        const double ujk = x[j];
        x[j] = 0.0;
        ux[up] = ujk;
        if constexpr (kRows) u_val[--u_next_b[j]] = ujk;
        const auto* li = reinterpret_cast<const Index*>(lu + lip[j]);
        const double* lx = lu + lip[j] + llen[j];
        for (Index p = 0; p < llen[j]; ++p) {
          const Index i = li[p];
          if (i == k) pivot = pivot - lx[p] * ujk;
          else x[i] -= lx[p] * ujk;
        }
      }
      const double ukk = pivot;
      x[k] = 0.0;
      if (ukk == 0.0) {
        common.status = KLU_SINGULAR;
        common.numerical_rank = k + k1;
        common.singular_col = q[k + k1];
        return false;
      }
      udiag[k + k1] = ukk;
      const auto* li = reinterpret_cast<const Index*>(lu + lip[k]);
      double* lx = lu + lip[k] + llen[k];
      for (Index p = 0; p < llen[k]; ++p) {
        const Index i = li[p];
        const double v = x[i] / ukk;
        lx[p] = v;
        x[i] = 0.0;
        if constexpr (kRows) l_val[l_next_b[i]++] = v;
      }
    }
  }
  if constexpr (kScaled)
    for (std::size_t k = 0; k < n; ++k) num.Rs[k] = rs[num.Pnum[k]];
  return true;
}

// The copy's values and the pivots, when the solves of another thread last
// read them, taken over for this thread's writes; they are then this
// thread's, as if it had solved with them.
void SparseLu::Impl::claim_row_values() {
  RowFactors& r = rows;
  if (!r.shaped || r.reader == std::this_thread::get_id()) return;
  claim_for_writing(r.l_val.data(), r.l_val.size());
  claim_for_writing(r.u_val.data(), r.u_val.size());
  claim_for_writing(static_cast<double*>(numeric->Udiag), n);
  r.reader = std::this_thread::get_id();
}

void SparseLu::claim_row_factors() {
  Impl& s = *impl_;
  if (s.numeric != nullptr) s.claim_row_values();
}

// Row i of the L substitution from its entry v, and of the U substitution
// before the division by the pivot: the row's products subtracted in the
// stored order. `last` is the value of the row solved just before (row
// i - 1 for L, i + 1 for U), read from a register where the row needs it.
double SparseLu::Impl::l_row(const RowFactors& r, const double* x, std::size_t i, double v, double last) {
  for (uint32_t p = r.l_start[i]; p < r.l_start[i + 1]; ++p) {
    const uint32_t c = r.l_col[p];
    const double xc = c + 1 == i ? last : x[c];
    v = v - r.l_val[p] * xc;
  }
  return v;
}
double SparseLu::Impl::u_row(const RowFactors& r, const double* x, std::size_t i, double v, double last) {
  for (uint32_t p = r.u_start[i]; p < r.u_start[i + 1]; ++p) {
    const uint32_t c = r.u_col[p];
    const double xc = c == i + 1 ? last : x[c];
    v = v - r.u_val[p] * xc;
  }
  return v;
}

bool SparseLu::Impl::solve_held(double* b) const {
  const double* scale = rhs_scale();
  if (rows.ready) {
    solve_with_rows(b, scale);
    return true;
  }
  solve_with_columns(b, scale);
  return true;
}

// The library's solve of one right-hand side on the library's own factors,
// step for step: the permuted and row-scaled b (each entry divided first by
// `scale`, when given), then per block from the last one its L substitution
// column by column ascending and its U substitution column by column
// descending (a block of one divides by its pivot), the updates of the rows
// above from the block's off-diagonal entries, and the column permutation
// back. Every value takes its updates in the library's order, so every
// rounding is the library's. Within a block the entry that the next column
// reads (the row just below for L, just above for U, as in a banded matrix)
// is updated in a register rather than through memory, which takes the
// store and the load off the substitution's dependency chain. Each value
// goes to its place in b as soon as it is final, which is once its block's
// U substitution gives it: the entries between blocks update rows of the
// blocks above only. The column work space is the library's own.
void SparseLu::Impl::solve_with_columns(double* b, const double* scale) const {
  const klu_l_symbolic& sym = *symbolic;
  const klu_l_numeric& num = *numeric;
  common.status = KLU_OK;
  auto* x = static_cast<double*>(num.Xwork);
  const Index* pnum = num.Pnum;
  const double* rs = num.Rs;
  const auto* udiag = static_cast<const double*>(num.Udiag);
  const auto* offx = static_cast<const double*>(num.Offx);
  const Index* q = sym.Q;
  for (std::size_t k = 0; k < n; ++k) {
    const auto row = static_cast<std::size_t>(pnum[k]);
    const double entry = scale == nullptr ? b[row] : b[row] / scale[row];
    x[k] = rs == nullptr ? entry : entry / rs[k];
  }
  for (Index block = sym.nblocks - 1; block >= 0; --block) {
    const Index k1 = sym.R[block], k2 = sym.R[block + 1], nk = k2 - k1;
    if (nk == 1) {
      x[k1] = x[k1] / udiag[k1];
      b[q[k1]] = x[k1];
    } else {
      const auto* lu = static_cast<const double*>(num.LUbx[block]);
      double* xb = x + k1;
      const Index* qb = q + k1;
      const Index* lip = num.Lip + k1;
      const Index* llen = num.Llen + k1;
      const Index* uip = num.Uip + k1;
      const Index* ulen = num.Ulen + k1;
      const double* ud = udiag + k1;
      // L: `next` holds the entry of the column after k.
      double next = xb[0];
      for (Index k = 0; k < nk; ++k) {
        const double xk = next;
        xb[k] = xk;
        if (k + 1 < nk) next = xb[k + 1];
        const auto* li = reinterpret_cast<const Index*>(lu + lip[k]);
        const double* lx = lu + lip[k] + llen[k];
        for (Index p = 0; p < llen[k]; ++p) {
          const Index i = li[p];
          if (i == k + 1) next = next - lx[p] * xk;
          else xb[i] = xb[i] - lx[p] * xk;
        }
      }
      // U: `prev` holds the entry of the column before k.
      double prev = xb[nk - 1];
      for (Index k = nk - 1; k >= 0; --k) {
        const double xk = prev / ud[k];
        xb[k] = xk;
        b[qb[k]] = xk;
        if (k > 0) prev = xb[k - 1];
        const auto* ui = reinterpret_cast<const Index*>(lu + uip[k]);
        const double* ux = lu + uip[k] + ulen[k];
        for (Index p = 0; p < ulen[k]; ++p) {
          const Index i = ui[p];
          if (i == k - 1) prev = prev - ux[p] * xk;
          else xb[i] = xb[i] - ux[p] * xk;
        }
      }
    }
    if (block > 0) {
      for (Index k = k1; k < k2; ++k) {
        const double xk = x[k];
        for (Index p = num.Offp[k]; p < num.Offp[k + 1]; ++p) x[num.Offi[p]] -= offx[p] * xk;
      }
    }
  }
}

// The library's solve of one right-hand side, step for step: the permuted
// and row-scaled b (each entry divided first by `scale`, when given, as the
// library's caller divides it), then per block from the last one its L and U
// substitutions (a block of one divides by its pivot) and the updates of
// the rows above from its off-diagonal entries, and the column permutation
// back. Each row's value takes its products in the order the library's
// column form applies them, so every rounding is the library's. The value
// of the row just solved is used from a register where the next row needs
// it, as it mostly does in a banded matrix.
void SparseLu::Impl::solve_with_rows(double* b, const double* scale) const {
  const klu_l_symbolic& sym = *symbolic;
  const klu_l_numeric& num = *numeric;
  const RowFactors& r = rows;
  double* x = rows.x.data();
  const Index* pnum = num.Pnum;
  const double* udiag = static_cast<const double*>(num.Udiag);
  rows.reader = std::this_thread::get_id();
  if (sym.nblocks == 1 && n > 1) {
    solve_one_block(b, scale);
    return;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const auto row = static_cast<std::size_t>(pnum[k]);
    const double entry = scale == nullptr ? b[row] : b[row] / scale[row];
    x[k] = num.Rs == nullptr ? entry : entry / num.Rs[k];
  }
  const auto* offx = static_cast<const double*>(num.Offx);
  for (Index block = sym.nblocks - 1; block >= 0; --block) {
    const auto k1 = static_cast<std::size_t>(sym.R[block]);
    const auto k2 = static_cast<std::size_t>(sym.R[block + 1]);
    if (k2 - k1 == 1) {
      x[k1] = x[k1] / udiag[k1];
    } else {
      double last = 0.0;
      for (std::size_t i = k1; i < k2; ++i) last = x[i] = l_row(r, x, i, x[i], last);
      for (std::size_t i = k2; i-- > k1;) last = x[i] = u_row(r, x, i, x[i], last) / udiag[i];
    }
    if (block > 0) {
      for (std::size_t k = k1; k < k2; ++k) {
        const double xk = x[k];
        for (Index p = num.Offp[k]; p < num.Offp[k + 1]; ++p) x[num.Offi[p]] -= offx[p] * xk;
      }
    }
  }
  for (std::size_t k = 0; k < n; ++k) b[sym.Q[k]] = x[k];
}

// solve_with_rows for a matrix of one block: each row's permuted and scaled
// entry of b (both divisions) is formed as the L substitution reaches it and each solution
// value goes to its place in b as soon as the U substitution gives it (the
// same operations, in one pass each), so the quotients of the scaling stay
// off the substitution's dependency chain.
void SparseLu::Impl::solve_one_block(double* b, const double* scale) const {
  const klu_l_numeric& num = *numeric;
  const RowFactors& r = rows;
  double* x = rows.x.data();
  const Index* pnum = num.Pnum;
  const Index* q = symbolic->Q;
  const double* rs = num.Rs;
  const double* udiag = static_cast<const double*>(num.Udiag);
  double last = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<std::size_t>(pnum[i]);
    double entry = scale == nullptr ? b[row] : b[row] / scale[row];
    if (rs != nullptr) entry = entry / rs[i];
    last = x[i] = l_row(r, x, i, entry, last);
  }
  for (std::size_t i = n; i-- > 0;) last = b[q[i]] = x[i] = u_row(r, x, i, x[i], last) / udiag[i];
}

}  // namespace kivo_numeric::sparse_lu
