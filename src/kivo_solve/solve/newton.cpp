// Damped Newton method: iteration and convergence, Jacobian by callback or
// (coloured) forward differences, linear step, equilibration, the per-thread
// sparse LU cache and the halving line search.
#include "kivo_solve/solve/newton.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kivo_core/num_format.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_numeric/dense_lu.hpp"
#include "kivo_numeric/sparse_lu.hpp"
#include "kivo_numeric/spd.hpp"
#include "kivo_solve/solve/linear.hpp"
#include "kivo_solve/solve/stats.hpp"

namespace kivo_solve::solve::newton {

using kivo_core::err;
using kivo_core::Fixed;
using kivo_core::Result;
using kivo_core::Sci;
using kivo_numeric::sparse_lu::SparseLu;
using kivo_numeric::spd::SparseSpd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool env_on(const char* name) { return std::getenv(name) != nullptr; }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// |v|max when every entry is finite (0 for an empty vector), else nullopt.
// Four running maxima take the entries in turn, off one another's
// dependency chains (the largest magnitude does not depend on the order it
// is looked for in); a magnitude that is not at most the largest double,
// infinite or NaN, marks the vector.
std::optional<double> finite_max_abs(std::span<const double> v) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  constexpr std::size_t kWays = 4;
  double m[kWays] = {0.0, 0.0, 0.0, 0.0};
  bool bad = false;
  const std::size_t whole = v.size() - v.size() % kWays;
  for (std::size_t i = 0; i < whole; i += kWays)
    for (std::size_t k = 0; k < kWays; ++k) {
      const double a = std::abs(v[i + k]);
      bad |= !(a <= kLargest);
      m[k] = m[k] < a ? a : m[k];
    }
  for (std::size_t i = whole; i < v.size(); ++i) {
    const double a = std::abs(v[i]);
    bad |= !(a <= kLargest);
    m[0] = m[0] < a ? a : m[0];
  }
  if (bad) return std::nullopt;
  return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

// |v|max: 0 for an empty vector, +inf when an entry is not finite.
double max_norm(std::span<const double> v) { return finite_max_abs(v).value_or(kInf); }

bool all_finite(std::span<const double> v) { return finite_max_abs(v).has_value(); }

// The largest |v| ignoring NaN; 0 for an empty list.
template <class It, class Get>
double max_abs(It b, It e, Get get) {
  double m = 0.0;
  for (; b != e; ++b) {
    const double a = std::abs(get(*b));
    if (a > m) m = a;
  }
  return m;
}

// Whether max/min over the positive entries exceeds the threshold.
bool spread_exceeds(std::span<const double> maxima, double threshold) {
  double hi = 0.0, lo = kInf;
  for (double m : maxima) {
    if (m > 0.0) {
      hi = std::max(hi, m);
      lo = std::min(lo, m);
    }
  }
  return hi > 0.0 && std::isfinite(lo) && hi / lo > threshold;
}

}  // namespace

// ---------------------------------------------------------------- conditioning

namespace {

// is_ill_conditioned_triplets on the caller's two work vectors. `whole`,
// when given, tells whether rmax came to hold every row's largest |value|:
// every value finite and every position inside the matrix.
bool ill_conditioned_triplets(std::size_t n, std::span<const Triplet> triplets, double threshold,
                              std::vector<double>& rmax, std::vector<double>& cmax, bool* whole = nullptr) {
  if (whole) *whole = false;
  if (n == 0 || triplets.empty()) return false;
  rmax.assign(n, 0.0);
  cmax.assign(n, 0.0);
  bool inside = true;
  for (const Triplet& t : triplets) {
    if (!std::isfinite(t.value)) return false;
    if (t.row >= n || t.col >= n) {
      inside = false;
      continue;
    }
    const double a = std::abs(t.value);
    rmax[t.row] = std::max(rmax[t.row], a);
    cmax[t.col] = std::max(cmax[t.col], a);
  }
  if (whole) *whole = inside;
  return spread_exceeds(rmax, threshold) || spread_exceeds(cmax, threshold);
}

}  // namespace

bool is_ill_conditioned_triplets(std::size_t n, std::span<const Triplet> triplets, double threshold) {
  std::vector<double> rmax, cmax;
  return ill_conditioned_triplets(n, triplets, threshold, rmax, cmax);
}

bool is_ill_conditioned_dense(std::span<const std::vector<double>> rows, double threshold) {
  const std::size_t n = rows.size();
  if (n == 0) return false;
  std::vector<double> rmax(n, 0.0), cmax(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      const double v = rows[i][j];
      if (!std::isfinite(v)) return false;
      if (j >= n) continue;
      rmax[i] = std::max(rmax[i], std::abs(v));
      cmax[j] = std::max(cmax[j], std::abs(v));
    }
  }
  return spread_exceeds(rmax, threshold) || spread_exceeds(cmax, threshold);
}

std::pair<std::vector<double>, std::vector<double>> equilibrate(std::size_t n, bool enabled,
                                                                std::vector<Triplet>& triplets,
                                                                std::vector<std::vector<double>>& rows) {
  if (!enabled) return {std::vector<double>(n, 1.0), std::vector<double>(n, 1.0)};
  std::vector<Triplet> from_dense;
  if (!rows.empty()) {
    from_dense.reserve(n * n);
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < rows[i].size(); ++j)
        if (std::isfinite(rows[i][j]) && rows[i][j] != 0.0) from_dense.push_back({i, j, rows[i][j]});
  }
  auto eq = kivo_numeric::equilibrate::RuizEquilibration::compute(
      n, rows.empty() ? std::span<const Triplet>(triplets) : std::span<const Triplet>(from_dense), 10, 1e-4, true);
  std::vector<double> r = std::move(eq.row_scale), c = std::move(eq.col_scale);
  r.resize(n, 1.0);
  c.resize(n, 1.0);
  for (Triplet& t : triplets)
    if (t.row < n && t.col < n) t.value = (r[t.row] * c[t.col]) * t.value;
  for (std::size_t i = 0; i < rows.size() && i < n; ++i)
    for (std::size_t j = 0; j < rows[i].size() && j < n; ++j) rows[i][j] = (c[j] * r[i]) * rows[i][j];
  return {std::move(r), std::move(c)};
}

// ---------------------------------------------------------------- sparse LU cache

struct LuSlot {
  std::size_t n = 0;
  // Shared with the Cholesky branch of a solve that holds the slot, which
  // builds its own analysis from the same pattern.
  std::shared_ptr<const std::vector<Position>> pattern;
  std::shared_ptr<SparseLu> lu;  // null until analysed
  // A slot prefetched from rows has its pattern and that pattern's hash
  // formed on the helper thread, which writes them before it makes this
  // ready: the cache reads neither before then (see settle).
  std::shared_future<void> formed;
  uint64_t formed_hash = 0;
  // Whether the pattern is symmetric, when the helper told it too.
  std::optional<bool> symmetric;
  // The analysis of `pattern` on a helper thread, when one was started; a
  // slot that goes waits for it first (its destructor, declared after the
  // pattern, runs before the pattern's).
  std::future<kivo_core::Result<SparseLu, std::string>> pending;
};

namespace {

struct CacheEntry {
  uint64_t hash = 0;
  std::shared_ptr<LuSlot> slot;
};

constexpr std::size_t kCacheCapacity = 8;
thread_local std::deque<CacheEntry> SPARSE_LU_CACHE;

// A word-at-a-time multiplicative hash over n, the pair count and every
// (row, column), one word per pair; equal keys hash equally, the full
// comparison decides a hit.
struct PatternHash {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  void mix(uint64_t w) {
    h ^= w + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
  }
  void pair(uint64_t r, uint64_t c) { mix((r << 32) ^ c); }
  uint64_t value() const { return h ^ (h >> 33); }
};

uint64_t pattern_hash(std::size_t n, std::span<const Position> pattern) {
  PatternHash h;
  h.mix(n);
  h.mix(pattern.size());
  for (const auto& [r, c] : pattern) h.pair(r, c);
  return h.value();
}

// Whether a running solve holds the entry's slot or its LU.
bool held(const CacheEntry& e) { return e.slot.use_count() != 1 || (e.slot->lu && e.slot->lu.use_count() != 1); }

// An entry prefetched from rows, once the helper has formed its pattern
// (waiting for that if it still runs), with its hash in place.
void settle(CacheEntry& e) {
  LuSlot& slot = *e.slot;
  if (!slot.formed.valid()) return;
  slot.formed.wait();
  e.hash = slot.formed_hash;
  slot.formed = {};
}

// The free slot of this pattern, moved to the back as the most recently
// used; null on a miss.
template <class Same>
std::shared_ptr<LuSlot> cache_hit_if(std::size_t n, std::optional<uint64_t> hash, const Same& same) {
  auto& cache = SPARSE_LU_CACHE;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->slot->n != n) continue;
    settle(*it);
    // A helper that failed to form its pattern left none: no hit.
    if (!it->slot->pattern || (hash && it->hash != *hash) || held(*it)) continue;
    if (!same(*it->slot->pattern)) continue;
    CacheEntry hit = std::move(*it);
    cache.erase(it);
    std::shared_ptr<LuSlot> slot = hit.slot;
    cache.push_back(std::move(hit));
    return slot;
  }
  return nullptr;
}

std::shared_ptr<LuSlot> cache_hit(std::size_t n, uint64_t hash, std::span<const Position> pattern) {
  return cache_hit_if(n, hash, [&](const std::vector<Position>& p) {
    return std::equal(p.begin(), p.end(), pattern.begin(), pattern.end());
  });
}

// The entries of rows whose columns all lie below n and rise strictly, whose
// (row, column) pairs in order are then their sorted, duplicate-free
// pattern; nullopt for other rows.
std::optional<std::size_t> plain_entries(std::size_t n, PatternRows rows) {
  std::size_t count = 0;
  for (const auto& row : rows) {
    for (std::size_t k = 0; k < row.size(); ++k)
      if (row[k] >= n || (k > 0 && row[k] <= row[k - 1])) return std::nullopt;
    count += row.size();
  }
  return count;
}

// The free slot whose pattern is the pairs of plain rows of `count`
// entries, found without forming them; null on a miss.
std::shared_ptr<LuSlot> cache_hit_rows(std::size_t n, PatternRows rows, std::size_t count) {
  // The cache holds a few slots: the rows are compared with the pattern of
  // each of this n and entry count directly, without a hash of them first
  // (a pass over the rows as long as the comparison).
  return cache_hit_if(n, std::nullopt, [&](const std::vector<Position>& p) {
    if (p.size() != count) return false;
    std::size_t i = 0;
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c : rows[r])
        if (p[i].first != r || p[i++].second != c) return false;
    return true;
  });
}

void cache_insert(uint64_t hash, std::shared_ptr<LuSlot> slot) {
  auto& cache = SPARSE_LU_CACHE;
  if (cache.size() >= kCacheCapacity) cache.pop_front();
  cache.push_back(CacheEntry{hash, std::move(slot)});
}

void cache_erase(const LuSlot* slot) {
  auto& cache = SPARSE_LU_CACHE;
  for (auto it = cache.begin(); it != cache.end(); ++it)
    if (it->slot.get() == slot) {
      cache.erase(it);
      return;
    }
}

// Analyses the slot's pattern; false when the analysis fails.
bool analyse(LuSlot& slot) {
  auto made = slot.pending.valid() ? slot.pending.get() : SparseLu::new_with_ordering(slot.n, *slot.pattern, false);
  if (!made) return false;
  slot.lu = std::make_shared<SparseLu>(std::move(made).value());
  return true;
}

// The LU of a slot found in the cache, analysed now if it is not yet (a
// slot placed by a deferred solve that never asked for its LU, or by a
// prefetch); null, and the slot gone, when the analysis fails.
std::shared_ptr<SparseLu> lu_of_hit(LuSlot& slot) {
  if (!slot.lu && !analyse(slot)) {
    cache_erase(&slot);
    return nullptr;
  }
  return slot.lu;
}

}  // namespace

namespace {

// The analysis of a prefetch, made on its helper thread, which also finds
// the value slots of a list in the pattern's order, the order of a Jacobian
// formed row by row.
kivo_core::Result<SparseLu, std::string> analysed_on_helper(std::size_t n, std::span<const Position> pairs) {
  auto made = SparseLu::new_with_ordering(n, pairs, false);
  if (made) made->expect_positions(pairs);
#if defined(__GLIBC__)
  // The analysis' scratch, freed now, stays with the helper thread's
  // allocator arena, which no other thread allocates from: it is given
  // back to the system rather than held for the rest of the run.
  malloc_trim(0);
#endif
  return made;
}

}  // namespace

std::shared_ptr<SparseLu> cached_sparse_lu(std::size_t n, std::span<const Position> pattern) {
  const uint64_t hash = pattern_hash(n, pattern);
  if (std::shared_ptr<LuSlot> slot = cache_hit(n, hash, pattern)) return lu_of_hit(*slot);
  auto slot = std::make_shared<LuSlot>(
      LuSlot{n, std::make_shared<const std::vector<Position>>(pattern.begin(), pattern.end()), nullptr, {}, 0, std::nullopt, {}});
  if (!analyse(*slot)) return nullptr;
  std::shared_ptr<SparseLu> lu = slot->lu;
  cache_insert(hash, std::move(slot));
  return lu;
}

std::weak_ptr<LuSlot> prefetch_sparse_lu(std::size_t n, std::vector<Position> pattern) {
  const uint64_t hash = pattern_hash(n, pattern);
  if (cache_hit(n, hash, pattern)) return {};
  auto slot = std::make_shared<LuSlot>(
      LuSlot{n, std::make_shared<const std::vector<Position>>(std::move(pattern)), nullptr, {}, 0, std::nullopt, {}});
  try {
    // The helper reads the slot's pattern, which outlives it (see LuSlot).
    const std::span<const Position> pairs = *slot->pattern;
    slot->pending = std::async(std::launch::async, [n, pairs] { return analysed_on_helper(n, pairs); });
  } catch (const std::system_error&) {
    return {};  // no helper thread: the solve analyses the pattern itself
  }
  std::weak_ptr<LuSlot> placed = slot;
  cache_insert(hash, std::move(slot));
  return placed;
}

namespace {

// Whether sorted, duplicate-free pairs over n rows hold (c, r) for every
// (r, c).
bool symmetric_pairs(std::size_t n, const std::vector<Position>& pairs) {
  std::vector<std::size_t> row_start(n + 1, 0);
  for (const auto& p : pairs) ++row_start[p.first + 1];
  for (std::size_t i = 0; i < n; ++i) row_start[i + 1] += row_start[i];
  for (const auto& [r, c] : pairs) {
    if (r == c) continue;
    const auto b = pairs.begin() + static_cast<std::ptrdiff_t>(row_start[c]);
    const auto e = pairs.begin() + static_cast<std::ptrdiff_t>(row_start[c + 1]);
    if (!std::binary_search(b, e, Position{c, r})) return false;
  }
  return true;
}

}  // namespace

std::weak_ptr<LuSlot> prefetch_sparse_lu_rows(std::size_t n, kivo_numeric::RowLists rows) {
  // A slot of this pattern may be in the cache only when one of this n is.
  const bool same_n = std::any_of(SPARSE_LU_CACHE.begin(), SPARSE_LU_CACHE.end(),
                                  [n](const CacheEntry& e) { return e.slot->n == n; });
  if (same_n) {
    const std::optional<std::size_t> plain = plain_entries(n, rows.view());
    if (!plain) return prefetch_sparse_lu(n, pattern_pairs(n, rows, false));
    if (cache_hit_rows(n, rows.view(), *plain)) return {};
  }
  auto slot = std::make_shared<LuSlot>();
  slot->n = n;
  std::promise<void> formed;
  slot->formed = formed.get_future().share();
  try {
    // The helper writes the slot's pattern and hash, then analyses the
    // pattern; the slot outlives it (see LuSlot).
    LuSlot* const target = slot.get();
    slot->pending =
        std::async(std::launch::async, [n, target, rows = std::move(rows), formed = std::move(formed)]() mutable {
          auto pairs = std::make_shared<const std::vector<Position>>(pattern_pairs(n, rows, false));
          rows = {};
          target->formed_hash = pattern_hash(n, *pairs);
          target->symmetric = symmetric_pairs(n, *pairs);
          target->pattern = pairs;
          formed.set_value();
          return analysed_on_helper(n, *pairs);
        });
  } catch (const std::system_error&) {
    return {};  // no helper thread: the solve analyses the pattern itself
  }
  std::weak_ptr<LuSlot> placed = slot;
  cache_insert(0, std::move(slot));
  return placed;
}

namespace {

// Gives back the slot's analysis started ahead, when nothing has asked for
// its LU and no solve but `holders` holds the slot besides the cache.
void give_back_analysis(const std::shared_ptr<LuSlot>& slot, long holders) {
  if (!slot || slot->lu || !slot->pending.valid() || slot.use_count() > holders + 1) return;
  // Waits for the analysis if it still runs.
  slot->pending = {};
#if defined(__GLIBC__)
  // The analysis was made on the helper thread's arena (see
  // prefetch_sparse_lu): what it held goes back to the system.
  malloc_trim(0);
#endif
}

}  // namespace

void release_prefetched_sparse_lu(const std::weak_ptr<LuSlot>& slot) { give_back_analysis(slot.lock(), 1); }

bool symmetric_pattern(PatternRows rows) {
  const std::size_t n = rows.size();
  for (std::size_t r = 0; r < n; ++r) {
    const auto row = rows[r];
    for (std::size_t k = 0; k < row.size(); ++k)
      if (row[k] >= n || (k > 0 && row[k] <= row[k - 1])) return false;
  }
  for (std::size_t r = 0; r < n; ++r)
    for (const uint32_t c : rows[r]) {
      if (c == r) continue;
      const auto mirror = rows[c];
      if (!std::binary_search(mirror.begin(), mirror.end(), static_cast<uint32_t>(r))) return false;
    }
  return true;
}

DeferredSparseLu::DeferredSparseLu() = default;
DeferredSparseLu::~DeferredSparseLu() = default;
DeferredSparseLu::DeferredSparseLu(DeferredSparseLu&&) noexcept = default;
DeferredSparseLu& DeferredSparseLu::operator=(DeferredSparseLu&&) noexcept = default;

void DeferredSparseLu::set(std::shared_ptr<SparseLu> lu) {
  slot_.reset();
  lu_ = std::move(lu);
}

void DeferredSparseLu::hold(std::shared_ptr<LuSlot> slot) {
  lu_.reset();
  slot_ = std::move(slot);
}

namespace {

// The free slot of this pattern from the cache, or a new one placed in it
// with its analysis still to run.
std::shared_ptr<LuSlot> placed_slot(std::size_t n, std::vector<Position> pattern) {
  const uint64_t hash = pattern_hash(n, pattern);
  if (std::shared_ptr<LuSlot> slot = cache_hit(n, hash, pattern)) return slot;
  auto slot = std::make_shared<LuSlot>(
      LuSlot{n, std::make_shared<const std::vector<Position>>(std::move(pattern)), nullptr, {}, 0, std::nullopt, {}});
  cache_insert(hash, slot);
  return slot;
}

}  // namespace

void DeferredSparseLu::defer(std::size_t n, std::vector<Position> pattern) {
  lu_.reset();
  slot_ = placed_slot(n, std::move(pattern));
}

SparseLu* DeferredSparseLu::get() const {
  if (slot_) {
    // A failed analysis leaves nothing in the cache, as when it runs first.
    if (!slot_->lu && !analyse(*slot_)) cache_erase(slot_.get());
    lu_ = slot_->lu;
    slot_.reset();
  }
  return lu_.get();
}

bool DeferredSparseLu::analysed() const { return !slot_ || slot_->lu != nullptr; }

void DeferredSparseLu::release_unused_analysis() {
  // Only an analysis started ahead on a helper thread, which nothing has
  // asked for yet, in a slot held by this solve and the cache alone; an LU
  // analysed for an earlier solve stays for the solves that reuse it.
  give_back_analysis(slot_, 1);
}

// ---------------------------------------------------------------- linear step

LinearState::LinearState() = default;
LinearState::~LinearState() = default;
LinearState::LinearState(LinearState&&) noexcept = default;
LinearState& LinearState::operator=(LinearState&&) noexcept = default;

LinearState prepare_linear_state(std::size_t n, std::optional<PatternRows> pattern, bool with_diagonal,
                                 bool profile, bool no_llt) {
  LinearState st;
  st.profile = profile;
  st.no_llt = no_llt;
  if (!pattern || n < SPARSE_LU_MIN || pattern->size() != n) return st;
  // A pattern already in the cache (a solve of the same rows before, or a
  // prefetch) is read from its slot rather than formed again.
  const std::optional<std::size_t> plain = with_diagonal ? std::nullopt : plain_entries(n, *pattern);
  std::shared_ptr<LuSlot> found = plain ? cache_hit_rows(n, *pattern, *plain) : nullptr;
  std::vector<Position> formed;
  if (!found) formed = pattern_pairs(n, *pattern, with_diagonal);
  const std::vector<Position>& pairs = found ? *found->pattern : formed;
  // Plain rows are their pattern: the mirror (c, r) is looked up in row c.
  // Otherwise the pairs, sorted by row, are searched among row c's pairs
  // only: O(entries · log(row length)) with cache-friendly reads.
  // A prefetched slot's helper has told it already.
  const bool symmetric = found && found->symmetric ? *found->symmetric
                         : plain                   ? symmetric_pattern(*pattern)
                                                   : symmetric_pairs(n, pairs);
  // With the Cholesky branch open its steps may never need the LU: the
  // analysis waits for the first step that does. The branch reads the
  // slot's pattern, not a copy of its own.
  if (symmetric && !no_llt) {
    std::shared_ptr<LuSlot> slot = found ? std::move(found) : placed_slot(n, std::move(formed));
    st.chol_pattern = slot->pattern;
    st.chol_off = false;
    st.lu.hold(std::move(slot));
    return st;
  }
  st.lu.set(found ? lu_of_hit(*found) : cached_sparse_lu(n, pairs));
  if (symmetric) {
    st.chol_pattern = found ? found->pattern : std::make_shared<const std::vector<Position>>(std::move(formed));
    st.chol_off = false;
  }
  return st;
}

namespace {

std::string tf(bool b) { return b ? "true" : "false"; }

// Whether every diagonal value is positive, a later triplet at a position
// replacing an earlier one as in the factorisation's load.
bool positive_diagonal(std::size_t n, std::span<const Triplet> triplets, std::vector<double>& diag) {
  diag.assign(n, 0.0);
  for (const Triplet& t : triplets)
    if (t.row == t.col && t.row < n) diag[t.row] = t.value;
  return std::all_of(diag.begin(), diag.end(), [](double d) { return d > 0.0; });
}

// The Cholesky branch closed for the rest of the solve: the pattern that
// only it reads is released.
void close_cholesky(LinearState& st) {
  st.chol_off = true;
  st.chol_pattern.reset();
}

// Cholesky attempt; nullopt when it gives no step.
std::optional<std::vector<double>> cholesky_step(std::size_t n, std::span<const double> f,
                                                 std::span<const Triplet> triplets, LinearState& st) {
  // A positive-definite matrix has a positive diagonal (a_ii = sum_k l_ik^2
  // with l_ii > 0): with a diagonal entry that is not positive, or missing,
  // the factorisation fails, so it is neither analysed nor attempted. The
  // diagonal is tested first, being the cheaper test; the symmetry test is
  // then needed only for the profile's line.
  const bool diagonal = st.no_llt || positive_diagonal(n, triplets, st.work);
  // With a positive diagonal the Cholesky branch goes on to test and
  // factor the matrix: an LU analysis started ahead on a helper thread is
  // not held meanwhile (a step that needs the LU later runs it again).
  if (diagonal && !st.no_llt) st.lu.release_unused_analysis();
  const bool sym = (diagonal || st.profile) && kivo_numeric::spd::is_symmetric(triplets, 1e-9);
  if (st.profile)
    kivo_core::sink::linef("[prof]   newton spd_available=1 symmetric={} built={} (KIVO_NO_LLT={})", tf(sym),
                           tf(st.chol != nullptr), tf(st.no_llt));
  if (!sym) {
    close_cholesky(st);
    return std::nullopt;
  }
  if (st.no_llt) return std::nullopt;
  if (!diagonal) {
    close_cholesky(st);
    return std::nullopt;
  }
  if (!st.chol) {
    // The analysis takes the pattern's upper triangle, formed here only
    // when the pattern has entries below the diagonal.
    const std::vector<Position>& full = *st.chol_pattern;
    const auto above = [](const Position& p) { return p.second >= p.first; };
    std::vector<Position> upper;
    if (!std::all_of(full.begin(), full.end(), above)) {
      upper.reserve((full.size() + n) / 2);
      std::copy_if(full.begin(), full.end(), std::back_inserter(upper), above);
    }
    auto made = SparseSpd::create(n, upper.empty() ? std::span<const Position>(full) : std::span<const Position>(upper));
    if (!made) {
      close_cholesky(st);
      return std::nullopt;
    }
    st.chol = std::make_unique<SparseSpd>(std::move(made).value());
    // The analysis keeps what it needs of the pattern.
    st.chol_pattern.reset();
  }
  const auto t0 = Clock::now();
  // The system is solved for F, not −F: every operation of the solve and of
  // the residual is odd in the right-hand side (rounding to nearest is
  // symmetric), so the solution and the residual are those for −F with
  // their signs flipped, bit for bit, and no vector of −F is formed.
  std::optional<std::vector<double>> step;
  auto x = st.chol->solve(triplets, f);
  if (!x || !all_finite(*x)) {
    close_cholesky(st);
  } else {
    const auto r = kivo_numeric::equilibrate::sparse_residual(n, triplets, *x, f);
    for (double& v : *x) v = -v;
    auto abs_of = [](double v) { return v; };
    const double jmax = max_abs(triplets.begin(), triplets.end(), [](const Triplet& t) { return t.value; });
    const double xmax = max_abs(x->begin(), x->end(), abs_of);
    const double bmax = max_abs(f.begin(), f.end(), abs_of);
    const double rmax = max_abs(r.begin(), r.end(), abs_of);
    if (rmax <= 1e-10 * std::max(jmax * xmax + bmax, 1.0)) step = std::move(x).value();
  }
  if (st.profile) st.lu_time += seconds_since(t0);
  return step;
}

Result<std::vector<double>, SolveError> sparse_lu_step(std::size_t n, std::span<const double> f,
                                                       std::span<const Triplet> triplets, bool ill,
                                                       LinearState& st) {
  const auto t0 = Clock::now();
  // The step is solved for in place of its right-hand side, in the storage
  // the last sparse step handed back.
  std::vector<double> x = std::exchange(st.rhs, {});
  const auto negated_f = [&] {
    x.resize(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) x[i] = -f[i];
  };
  negated_f();
  SparseLu& lu = *st.lu;
  bool spread = false;
  const std::optional<bool> known = std::exchange(st.row_spread, std::nullopt);
  if (!ill && known) {
    spread = *known;
  } else if (!ill) {
    std::vector<double>& w = st.work;
    w.assign(n, 0.0);
    for (const Triplet& t : triplets) {
      const double a = std::abs(t.value);
      if (t.row < n && a > w[t.row]) w[t.row] = a;
    }
    spread = spread_exceeds(w, 1e4);
  }
  const auto solved = [&]() -> Result<void, std::string> {
    st.last_branch = StepBranch::SparseLuEquilibrated;
    const auto equilibrated = [&]() -> Result<void, std::string> {
      KIVO_TRY_ASSIGN(auto y, lu.solve_equilibrated(triplets, x, 3));
      x = std::move(y);
      return {};
    };
    // A list the LU last loaded and factored plainly, with the very same
    // values, is solved with those factors.
    const bool refactor = !(st.plain_factors && lu.loaded_values_are(triplets));
    st.plain_factors = false;
    if (ill || spread) return equilibrated();
    auto plain = refactor ? lu.solve_into(triplets, x) : lu.solve_factored_into(x);
    if (plain && all_finite(x)) {
      st.last_branch = StepBranch::SparseLu;
      st.plain_factors = true;
      return {};
    }
    // A failed solve leaves x as it was; a step that is not finite does not.
    negated_f();
    return equilibrated();
  }();
  if (st.profile) st.lu_time += seconds_since(t0);
  if (!solved) return std::vector<double>{};
  if (!all_finite(x))
    return err(SolveError(
        SolveError::Structure{"sparse LU returned a non-finite step (a NaN or Inf entered the Jacobian)"}));
  return x;
}

}  // namespace

Result<std::vector<double>, SolveError> newton_solve_step(std::size_t n, std::span<const double> f,
                                                          std::span<const Triplet> triplets,
                                                          std::span<const std::vector<double>> dense,
                                                          bool ill_conditioned, LinearState& st) {
  if (!ill_conditioned && !st.chol_off && (st.chol || st.chol_pattern)) {
    if (auto x = cholesky_step(n, f, triplets, st)) {
      st.last_branch = StepBranch::Cholesky;
      return std::move(*x);
    }
  }
  // Asking for a deferred LU runs its symbolic analysis, which the profile
  // counts as sparse LU time.
  const auto t0 = Clock::now();
  const bool have_lu = static_cast<bool>(st.lu);
  if (st.profile) st.lu_time += seconds_since(t0);
  if (have_lu) return sparse_lu_step(n, f, triplets, ill_conditioned, st);

  st.last_branch = StepBranch::Dense;
  std::vector<std::vector<double>> a;
  if (!dense.empty()) {
    a.assign(dense.begin(), dense.end());
  } else {
    a.assign(n, std::vector<double>(n, 0.0));
    for (const Triplet& t : triplets)
      if (t.row < n && t.col < n) a[t.row][t.col] = t.value;
  }
  std::vector<double> rhs(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) rhs[i] = -f[i];
  auto x = linear::solve_dense(std::move(a), std::move(rhs));
  if (!x) return x;
  if (!all_finite(*x))
    return err(SolveError(
        SolveError::Structure{"dense LU returned a non-finite step (a NaN or Inf entered the Jacobian)"}));
  return x;
}

// ---------------------------------------------------------------- the method

namespace {

// The column colouring of a pattern and the positions each colour determines;
// it depends only on the pattern, so it is built once per solve.
struct Colouring {
  std::size_t count = 0;
  std::vector<std::vector<std::size_t>> groups;   // columns of each colour
  std::vector<std::vector<Position>> entries;     // (row, column) each colour determines
  std::size_t nnz = 0;                            // entries over all colours
};

Colouring make_colouring(PatternRows pattern, std::size_t n) {
  Colouring c;
  const auto colours = linear::color_columns(pattern, n);
  for (uint32_t k : colours) c.count = std::max<std::size_t>(c.count, std::size_t(k) + 1);
  c.groups.resize(c.count);
  c.entries.resize(c.count);
  for (std::size_t j = 0; j < n; ++j) c.groups[colours[j]].push_back(j);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    for (std::size_t j : pattern[i])
      if (j < n) {
        c.entries[colours[j]].emplace_back(i, j);
        ++c.nnz;
      }
  return c;
}

// Forward differences over the colour groups, appended to `triplets` by
// colour, then row, then the pattern's column order; exact zeros are dropped.
template <class Eval>
Result<void, SolveError> coloured_differences(std::span<const double> x, std::span<const double> f0,
                                              const Colouring& colouring, const Eval& eval,
                                              std::vector<Triplet>& triplets) {
  const std::size_t n = x.size();
  std::vector<double> xp(x.begin(), x.end());
  triplets.reserve(triplets.size() + colouring.nnz);
  for (std::size_t c = 0; c < colouring.count; ++c) {
    for (std::size_t j : colouring.groups[c]) xp[j] += (std::abs(x[j]) + 1.0) * FD_STEP_REL;
    auto r = eval(std::span<const double>(xp));
    // Only this colour's columns were moved.
    for (std::size_t j : colouring.groups[c]) xp[j] = x[j];
    if (!r) return err(std::move(r).error());
    const std::vector<double>& f1 = *r;
    if (f1.size() != f0.size()) return err(SolveError(SolveError::NotSquare{f1.size(), n}));
    for (const auto& [i, j] : colouring.entries[c]) {
      if (i >= f0.size()) continue;
      const double d = (f1[i] - f0[i]) / ((std::abs(x[j]) + 1.0) * FD_STEP_REL);
      if (d != 0.0) triplets.push_back({i, j, d});
    }
  }
  return {};
}

// Triplet storage a Newton solve on this thread no longer needs; the solve
// that filled it releases it when it ends.
thread_local std::vector<Triplet> SPARE_TRIPLETS;
thread_local std::vector<double> SPARE_RESIDUAL;

struct SpareRelease {
  ~SpareRelease() {
    std::vector<Triplet>().swap(SPARE_TRIPLETS);
    std::vector<double>().swap(SPARE_RESIDUAL);
  }
};

// Keeps the storage of a residual the method is done with for the next
// residual evaluation, unless a larger one is kept already.
void give_back_residual(std::vector<double>& f) {
  if (f.capacity() > SPARE_RESIDUAL.capacity()) SPARE_RESIDUAL = std::exchange(f, {});
}

struct Counters {
  uint64_t res_evals = 0;
  double t_residual = 0.0;
  double t_jac = 0.0;
};

SolveError not_square(std::size_t eqs, std::size_t n) { return SolveError(SolveError::NotSquare{eqs, n}); }

// Forms the Jacobian at x (F its residual) into triplets and/or dense rows.
Result<void, SolveError> form_jacobian(std::span<const double> x, std::span<const double> f,
                                       const NewtonResidualFn& residual_fn, const NewtonJacobianFn& jacobian_fn,
                                       const std::function<const Colouring*()>& get_colouring,
                                       std::vector<Triplet>& triplets,
                                       std::vector<std::vector<double>>& dense, Counters& cnt) {
  const std::size_t n = x.size();
  dense.clear();
  if (jacobian_fn) {
    // The last iteration's entries are done with: their storage goes to the
    // Jacobian function, which may fill it again instead of allocating (and
    // write over them where it writes every entry again).
    if (triplets.capacity() > SPARE_TRIPLETS.capacity()) SPARE_TRIPLETS = std::exchange(triplets, {});
  }
  triplets.clear();
  if (jacobian_fn) {
    const auto t0 = Clock::now();
    auto jr = jacobian_fn(x);
    cnt.t_jac += seconds_since(t0);
    if (!jr) return err(std::move(jr).error());
    if (jr->has_value()) {
      triplets = std::move(**jr);
      for (const Triplet& t : triplets)
        if (t.row >= n || t.col >= n)
          return err(SolveError(SolveError::Structure{
              fmt::format("newton: Jacobian entry ({},{}) outside the {}x{} system", t.row, t.col, n, n)}));
      return {};
    }
  }
  if (const Colouring* colouring = get_colouring()) {
    cnt.res_evals += colouring->count;
    // A declined Jacobian function left the storage it was lent unused.
    if (triplets.capacity() < SPARE_TRIPLETS.capacity()) {
      triplets.swap(SPARE_TRIPLETS);
      triplets.clear();
    }
    auto eval = [&residual_fn](std::span<const double> xp) -> Result<std::vector<double>, SolveError> {
      auto r = residual_fn(xp);
      if (!r) return err(std::move(r).error());
      return std::move(r->second);
    };
    return coloured_differences(x, f, *colouring, eval, triplets);
  }
  std::vector<double> h(n);
  for (std::size_t j = 0; j < n; ++j) h[j] = (std::abs(x[j]) + 1.0) * FD_STEP_REL;
  std::vector<double> xp(x.begin(), x.end());
  cnt.res_evals += n;
  dense.assign(n, std::vector<double>(n, 0.0));
  for (std::size_t j = 0; j < n; ++j) {
    xp[j] = x[j] + h[j];
    auto r = residual_fn(xp);
    xp[j] = x[j];
    if (!r) return err(std::move(r).error());
    const auto& fp = r->second;
    if (fp.size() != n) return err(not_square(fp.size(), n));
    for (std::size_t i = 0; i < n; ++i) dense[i][j] = (fp[i] - f[i]) / h[j];
  }
  if (n >= SPARSE_LU_MIN)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (dense[i][j] != 0.0) triplets.push_back({i, j, dense[i][j]});
  return {};
}

// The trial point and the remembered full-step and best points of a line
// search; kept across the iterations of a solve.
struct LineSearchWork {
  std::vector<double> y, full, best;
};

// The halving line search along dx; replaces x and sets last_norm.
Result<void, SolveError> line_search(std::vector<double>& x, double norm, std::span<const double> dx,
                                     std::optional<Bounds> bounds, const NewtonResidualFn& residual_fn,
                                     bool trace, double& last_norm, Counters& cnt, LineSearchWork& w) {
  const std::size_t len = std::min(x.size(), dx.size());
  const bool clamp = bounds && bounds->size() == x.size();
  bool have_full = false, have_best = false;
  double best_norm = kInf;
  double lambda = 1.0;
  std::vector<double>& y = w.y;
  for (std::size_t t = 0; t < LINE_SEARCH_TRIALS; ++t, lambda *= LINE_SEARCH_BACKTRACK) {
    y.resize(len);
    for (std::size_t i = 0; i < len; ++i) {
      double v = x[i] + lambda * dx[i];
      if (clamp) {
        const auto& [lo, hi] = (*bounds)[i];
        if (lo && *lo > v) v = *lo;
        if (hi && *hi < v) v = *hi;
      }
      y[i] = v;
    }
    ++cnt.res_evals;
    const auto t0 = Clock::now();
    auto r = residual_fn(y);
    cnt.t_residual += seconds_since(t0);
    bool bad = false;
    std::optional<double> trial_norm;
    if (!r) {
      const SolveError& e = r.error();
      if (!e.is<SolveError::NonFiniteResidual>() && !e.is<SolveError::Eval>()) return err(std::move(r).error());
      bad = true;
    } else if (trial_norm = finite_max_abs(r->second); !trial_norm) {
      bad = true;
    }
    if (bad) {
      if (trace) kivo_core::sink::linef("[line]   step={} -> non-finite/eval-err, backtracking", Sci{lambda, 3});
      continue;
    }
    const double nt = *trial_norm;
    give_back_residual(r->second);
    if (nt < norm) {
      if (trace) kivo_core::sink::linef("[line]   step={} -> |F|={}", Sci{lambda, 3}, Sci{nt, 3});
      std::swap(x, y);
      last_norm = nt;
      return {};
    }
    // Only a trial that is not accepted may be needed afterwards.
    if (t == 0) {
      w.full.assign(y.begin(), y.end());
      have_full = true;
    }
    if (!have_best || nt < best_norm) {
      w.best.assign(y.begin(), y.end());
      have_best = true;
      best_norm = nt;
    }
  }
  if (have_full) {
    if (trace) kivo_core::sink::line("[line]   NO DECREASE -> full step");
    std::swap(x, w.full);
    last_norm = norm;
    return {};
  }
  if (have_best) {
    if (trace)
      kivo_core::sink::linef("[line]   NO DECREASE (full step non-finite) -> best finite damped step |F|={}",
                             Sci{best_norm, 3});
    std::swap(x, w.best);
    last_norm = best_norm;
    return {};
  }
  return err(SolveError(SolveError::NonFiniteResidual{0, {}, {}}));
}

// The stopping test. Row i's scale is sum_j |J_ij|·(|x_j| + 1), the size its
// terms have at x; an unknown's scale is |x_j| + 1. A point is a root when
// every residual is small against its own row's scale and the Newton step
// from the point is small against the unknowns it moves. The residual test
// alone accepts residuals that merely decay without a root (exp(x) = 0) or
// that start below an absolute threshold (1e-12·(x - 5) = 0); an absolute
// threshold refuses rows with large terms at their round-off floor.
void row_scales(std::span<const double> x, std::span<const Triplet> triplets,
                std::span<const std::vector<double>> dense, std::vector<double>& scale) {
  const std::size_t n = x.size();
  scale.assign(n, 0.0);
  auto add = [&](std::size_t i, std::size_t j, double v) {
    const double a = std::abs(v) * (std::abs(x[j]) + 1.0);
    if (std::isfinite(a)) scale[i] += a;
  };
  if (!dense.empty()) {
    for (std::size_t i = 0; i < dense.size() && i < n; ++i)
      for (std::size_t j = 0; j < dense[i].size() && j < n; ++j) add(i, j, dense[i][j]);
    return;
  }
  for (const Triplet& t : triplets)
    if (t.row < n && t.col < n) add(t.row, t.col, t.value);
}

// row_scales of a triplet Jacobian and is_ill_conditioned_triplets of it
// with the threshold, in one pass over its entries: rmax and cmax receive
// the row and column maxima. `whole` tells whether rmax came to hold every
// row's largest |value| (every value finite, every position inside); a
// value that is not finite makes the test false, as it does alone.
bool scales_and_conditioning(std::span<const double> x, std::span<const Triplet> triplets, double threshold,
                             std::vector<double>& scale, std::vector<double>& rmax, std::vector<double>& cmax,
                             bool& whole) {
  const std::size_t n = x.size();
  scale.assign(n, 0.0);
  rmax.assign(n, 0.0);
  cmax.assign(n, 0.0);
  bool finite = true, inside = true;
  for (const Triplet& t : triplets) {
    if (t.row >= n || t.col >= n) {
      inside = false;
      finite = finite && std::isfinite(t.value);
      continue;
    }
    const double a = std::abs(t.value);
    const double term = a * (std::abs(x[t.col]) + 1.0);
    if (std::isfinite(term)) scale[t.row] += term;
    if (!std::isfinite(t.value)) {
      finite = false;
      continue;
    }
    rmax[t.row] = std::max(rmax[t.row], a);
    cmax[t.col] = std::max(cmax[t.col], a);
  }
  whole = finite && inside;
  return finite && (spread_exceeds(rmax, threshold) || spread_exceeds(cmax, threshold));
}

// The threshold the largest residual met when every row passes the residual
// test (an exact zero always passes); nullopt otherwise.
std::optional<double> residual_threshold(std::span<const double> f, std::span<const double> scale) {
  double worst = -1.0, worst_tol = 0.0, widest = 0.0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double tol = NEWTON_TOL_REL * (i < scale.size() ? scale[i] : 0.0);
    widest = std::max(widest, tol);
    const double a = std::abs(f[i]);
    if (a != 0.0 && !(a < tol)) return std::nullopt;
    if (a > worst) {
      worst = a;
      worst_tol = tol;
    }
  }
  return worst > 0.0 ? worst_tol : std::max(widest, NEWTON_TOL_REL);
}

bool step_small(std::span<const double> x, std::span<const double> dx) {
  for (std::size_t j = 0; j < x.size() && j < dx.size(); ++j)
    if (!(std::abs(dx[j]) < NEWTON_TOL_REL * (std::abs(x[j]) + 1.0))) return false;
  return true;
}

}  // namespace

Result<std::pair<std::vector<double>, uint32_t>, SolveError> newton_with_iters_bounded(
    std::vector<double> x0, const NewtonResidualFn& residual_fn, std::optional<PatternRows> pattern, bool scaled,
    const NewtonJacobianFn& jacobian_fn, bool with_diagonal, uint64_t max_iters, std::optional<Bounds> bounds) {
  const bool profile = env_on("KIVO_PROFILE");
  const bool trace = env_on("KIVO_NEWTON_TRACE");
  const bool no_llt = env_on("KIVO_NO_LLT");
  const auto start = Clock::now();
  const std::size_t n = x0.size();
  std::vector<double> x = std::move(x0);

  const SpareRelease release_spare;
  LinearState lin = prepare_linear_state(n, pattern, with_diagonal, profile, no_llt);
  std::vector<Triplet> triplets;
  if (profile)
    kivo_core::sink::linef("[prof]   newton/setup {}s (pattern+symbolic LU; LLT lazy)",
                           Fixed{seconds_since(start), 3});
  const bool coloured = pattern && n >= SPARSE_LU_MIN && pattern->size() == n;
  std::optional<Colouring> colouring;  // built on the first coloured Jacobian

  Counters cnt;
  double f0 = kNaN;
  double last_norm = kInf;
  auto profile_line = [&](const char* head, uint64_t iters) {
    if (profile)
      kivo_core::sink::linef("[prof]   {} m={} iters={} residual={}s jac={}s lu={}s res_evals={}", head, n, iters,
                             Fixed{cnt.t_residual, 3}, Fixed{cnt.t_jac, 3}, Fixed{lin.lu_time, 3}, cnt.res_evals);
  };

  std::vector<std::vector<double>> dense;
  // Work vectors of model size, allocated once per solve.
  // The row scales are read only by the residual test, so the conditioning
  // test then takes their vector for its row maxima; its column maxima go
  // to the linear state's work vector, which the step fills anew.
  std::vector<double> scale, rhs;
  LineSearchWork search;
  for (uint64_t k = 0; k < max_iters; ++k) {
    const uint32_t iter32 = static_cast<uint32_t>(std::min<uint64_t>(k, UINT32_MAX));
    ++cnt.res_evals;
    const auto t0 = Clock::now();
    auto r = residual_fn(x);
    cnt.t_residual += seconds_since(t0);
    if (!r) return err(std::move(r).error());
    // Named references, not a structured binding: the lambdas below capture
    // `state`, which clang 14 refuses for a binding.
    std::vector<double>& state = r->first;
    std::vector<double>& f = r->second;

    // |F|max, formed in the pass that tells whether every row is finite;
    // the rows that are not are listed only when there are some.
    const std::optional<double> finite_norm = finite_max_abs(f);
    if (!finite_norm) {
      SolveError::NonFiniteResidual bad{iter32, {}, {}};
      for (std::size_t i = 0; i < f.size(); ++i)
        if (!std::isfinite(f[i])) bad.rows.emplace_back(i, f[i]);
      return err(SolveError(std::move(bad)));
    }
    const double norm = *finite_norm;

    if (k == 0) f0 = norm;
    if (trace) kivo_core::sink::linef("[newton] iter {} |F|={}", k, Sci{norm, 3});
    // An empty state stands for x itself.
    const double state_norm = max_norm(state.empty() ? std::span<const double>(x) : std::span<const double>(state));
    // A state holding NaN or infinity is no solution, whatever the residual.
    if (!std::isfinite(state_norm)) return err(SolveError(SolveError::NonFiniteResidual{iter32, {}, {}}));
    if (f.size() != n) return err(not_square(f.size(), n));
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(k + 1, UINT32_MAX));
    auto converged = [&](double tol) -> Result<std::pair<std::vector<double>, uint32_t>, SolveError> {
      stats::record(count, norm, tol);
      profile_line("newton", k + 1);
      return std::pair{state.empty() ? std::move(x) : std::move(state), count};
    };
    if (n == 0) return converged(NEWTON_TOL_REL);

    auto get_colouring = [&]() -> const Colouring* {
      if (!coloured) return nullptr;
      if (!colouring) colouring = make_colouring(*pattern, n);
      return &*colouring;
    };
    auto jr = form_jacobian(x, f, residual_fn, jacobian_fn, get_colouring, triplets, dense, cnt);
    if (!jr) {
      // An exact zero residual needs no scale to be a root; only the step
      // test, which needs the Jacobian, could refuse it.
      if (norm == 0.0) return converged(NEWTON_TOL_REL);
      return err(std::move(jr).error());
    }
    // Once a sparse LU step has sized its right-hand side, that vector
    // holds the row maxima of the conditioning test between steps, and the
    // test is formed in the pass of the row scales.
    bool row_maxima = false;
    std::optional<bool> ill_tested;
    if (dense.empty() && !triplets.empty() && lin.rhs.capacity() >= n)
      ill_tested = scales_and_conditioning(x, triplets, 1e6, scale, lin.rhs, lin.work, row_maxima);
    else
      row_scales(x, triplets, dense, scale);
    const std::optional<double> res_tol = residual_threshold(f, scale);
    // A point whose Newton step cannot be formed, after the iteration has
    // moved or with a residual already small, is not known to be a root:
    // the iteration has stalled there (a singular start stays `Singular`).
    auto stalled = [&]() -> Result<std::pair<std::vector<double>, uint32_t>, SolveError> {
      profile_line("newton(NC)", k + 1);
      return err(SolveError(SolveError::NoConvergence{k + 1, norm, n, f0}));
    };

    const bool ill = (ill_tested             ? *ill_tested
                      : triplets.empty() ? is_ill_conditioned_dense(dense, 1e6)
                                         : ill_conditioned_triplets(n, triplets, 1e6, scale, lin.work, &row_maxima)) ||
                     scaled;
    // The row maxima just formed are those the sparse LU step tests for a
    // spread of the rows: it takes the test's answer rather than form them
    // again.
    const std::vector<double>& row_max = ill_tested ? lin.rhs : scale;
    lin.row_spread = row_maxima ? std::optional<bool>(spread_exceeds(row_max, 1e4)) : std::nullopt;
    // The step reads the residual itself; only equilibrated rows need a
    // scaled copy of it.
    std::span<const double> step_f = f;
    std::optional<std::vector<double>> col_scale;
    const auto equilibrate_rows = [&] {
      auto [rs, cs] = equilibrate(n, true, triplets, dense);
      rhs.assign(f.begin(), f.end());
      for (std::size_t i = 0; i < n; ++i) rhs[i] *= rs[i];
      col_scale = std::move(cs);
      step_f = rhs;
    };
    if (ill && !lin.lu) equilibrate_rows();
    auto step = newton_solve_step(n, step_f, triplets, dense, ill, lin);
    if (!step && step.error().is<SolveError::Singular>() && !col_scale && !lin.lu) {
      // The dense pivot threshold is absolute: a Jacobian whose entries are
      // all tiny (exp(x) far left) looks singular until it is equilibrated.
      equilibrate_rows();
      step = newton_solve_step(n, step_f, triplets, dense, true, lin);
    }
    if (!step) {
      if ((res_tol || k > 0) && step.error().is<SolveError::Singular>()) return stalled();
      return err(std::move(step).error());
    }
    std::vector<double> dx = std::move(step).value();
    if (dx.empty() || !all_finite(dx)) {
      if (res_tol || k > 0) return stalled();
      return err(SolveError(SolveError::Singular{}));
    }
    if (col_scale)
      for (std::size_t j = 0; j < n; ++j) dx[j] *= (*col_scale)[j];
    if (res_tol && step_small(x, dx)) return converged(*res_tol);

    // The step is formed: the residual's storage serves the trials.
    give_back_residual(f);
    auto ls = line_search(x, norm, dx, bounds, residual_fn, trace, last_norm, cnt, search);
    if (!ls) return err(std::move(ls).error());
    // A sparse LU step's storage serves the next one, which would take as
    // much again.
    if (lin.last_branch == StepBranch::SparseLu || lin.last_branch == StepBranch::SparseLuEquilibrated)
      lin.rhs = std::move(dx);
  }
  profile_line("newton(NC)", max_iters);
  return err(SolveError(SolveError::NoConvergence{max_iters, last_norm, n, f0}));
}

std::vector<Triplet> reusable_triplets() {
  std::vector<Triplet> out = std::exchange(SPARE_TRIPLETS, {});
  out.clear();
  return out;
}

std::vector<Triplet> reusable_triplet_entries() { return std::exchange(SPARE_TRIPLETS, {}); }

std::vector<double> reusable_residual() {
  std::vector<double> out = std::exchange(SPARE_RESIDUAL, {});
  out.clear();
  return out;
}

Result<std::vector<double>, SolveError> newton_with(std::vector<double> x0, const NewtonResidualFn& residual_fn,
                                                    std::optional<PatternRows> pattern, bool scaled,
                                                    const NewtonJacobianFn& jacobian_fn, bool with_diagonal) {
  return newton_with_bounds(std::move(x0), residual_fn, pattern, scaled, jacobian_fn, with_diagonal, std::nullopt);
}

Result<std::pair<std::vector<double>, uint32_t>, SolveError> newton_with_iters(
    std::vector<double> x0, const NewtonResidualFn& residual_fn, std::optional<PatternRows> pattern, bool scaled,
    const NewtonJacobianFn& jacobian_fn, bool with_diagonal, uint64_t max_iters) {
  return newton_with_iters_bounded(std::move(x0), residual_fn, pattern, scaled, jacobian_fn, with_diagonal,
                                   max_iters, std::nullopt);
}

Result<std::vector<double>, SolveError> newton_with_bounds(
    std::vector<double> x0, const NewtonResidualFn& residual_fn, std::optional<PatternRows> pattern, bool scaled,
    const NewtonJacobianFn& jacobian_fn, bool with_diagonal, std::optional<Bounds> bounds) {
  auto r = newton_with_iters_bounded(std::move(x0), residual_fn, pattern, scaled, jacobian_fn, with_diagonal,
                                     NEWTON_MAX_ITERS, bounds);
  if (!r) return err(std::move(r).error());
  return std::move(r->first);
}

Result<std::vector<Triplet>, SolveError> colored_fd_jacobian_adaptive(
    std::size_t n, std::span<const double> x, std::span<const double> f0, PatternRows pattern,
    const std::function<Result<std::vector<double>, SolveError>(std::span<const double>)>& residual) {
  if (x.size() != n) return err(SolveError(SolveError::NotSquare{x.size(), n}));
  const Colouring colouring = make_colouring(pattern, n);
  std::vector<Triplet> triplets;
  auto r = coloured_differences(x, f0, colouring, residual, triplets);
  if (!r) return err(std::move(r).error());
  return triplets;
}

}  // namespace kivo_solve::solve::newton
