// Tests of the sparse Cholesky (messages, upper-triangle placement,
// indefinite matrices, silence of the library) and of the symmetry test.
#include "kivo_numeric/spd.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_numeric::spd {
namespace {

using Vec = std::vector<double>;
using Trips = std::vector<Triplet>;
using Pattern = std::vector<Position>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

Pattern pattern_of(const Trips& t) {
  Pattern p;
  for (const Triplet& e : t) p.emplace_back(e.row, e.col);
  return p;
}

// b = A·x for a symmetric matrix given by its upper triangle.
Vec multiply_sym_upper(std::size_t n, const Trips& upper, const Vec& x) {
  Vec b(n, 0.0);
  for (const Triplet& e : upper) {
    b[e.row] += e.value * x[e.col];
    if (e.row != e.col) b[e.col] += e.value * x[e.row];
  }
  return b;
}

void expect_vec_near(const Vec& got, const Vec& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_NEAR(got[i], want[i], tol);
  }
}

// Upper triangle of the five-point Laplacian on a k × k grid plus shift·I.
Trips grid_upper(std::size_t k, double shift) {
  Trips t;
  for (std::size_t r = 0; r < k; ++r)
    for (std::size_t c = 0; c < k; ++c) {
      const std::size_t i = r * k + c;
      t.push_back({i, i, 4.0 + shift});
      if (c + 1 < k) t.push_back({i, i + 1, -1.0});
      if (r + 1 < k) t.push_back({i, i + k, -1.0});
    }
  return t;
}

// [[4,1,0],[1,3,1],[0,1,2]] as its upper triangle; x = (1,2,3) gives b = (6,10,8).
const Trips kUpper3 = {{0, 0, 4}, {0, 1, 1}, {1, 1, 3}, {1, 2, 1}, {2, 2, 2}};
const Vec kB3 = {6, 10, 8};
const Vec kX3 = {1, 2, 3};

TEST(SparseSpd, Messages) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::string got, std::string want) {
    cases.push_back({std::move(name), std::move(got), std::move(want)});
  };
  add("pattern index outside the matrix", error_text(SparseSpd::create(2, Pattern{{0, 0}, {2, 1}})),
      "spd build: entry (2,1) outside the 2 x 2 matrix");

  auto s = SparseSpd::create(3, pattern_of(kUpper3));
  ASSERT_TRUE(s.ok());
  add("NaN entry", error_text(s->solve(Trips{{0, 0, 1}, {1, 2, kNaN}}, kB3)),
      "spd: non-finite entry at (1,2) = NaN");
  add("infinite entry, reported before a bad rhs", error_text(s->solve(Trips{{2, 1, -kInf}}, Vec{kNaN, 0, 0})),
      "spd: non-finite entry at (2,1) = -inf");
  add("non-finite rhs", error_text(s->solve(kUpper3, Vec{1, kInf, 1})), "spd: non-finite rhs at index 1");
  add("short rhs is refused", error_text(s->solve(kUpper3, Vec{6, 10})), "spd: rhs length 2 != 3");
  add("long rhs is refused", error_text(s->solve(kUpper3, Vec{6, 10, 8, 1})), "spd: rhs length 4 != 3");
  add("rhs length is checked before its values", error_text(s->solve(kUpper3, Vec{kNaN})),
      "spd: rhs length 1 != 3");
  add("upper position not stored", error_text(s->solve(Trips{{0, 0, 1}, {0, 2, 1}}, kB3)),
      "spd: (0,2) outside the pattern");
  add("lower entry whose upper position is not stored, named as passed",
      error_text(s->solve(Trips{{0, 0, 1}, {2, 0, 1}}, kB3)), "spd: (2,0) outside the pattern");
  add("index outside the matrix", error_text(s->solve(Trips{{0, 3, 1}}, kB3)),
      "spd: (0,3) outside the pattern");
  add("indefinite matrix", error_text(s->solve(Trips{{0, 0, 1}, {0, 1, 2}, {1, 1, 1}, {2, 2, 1}}, kB3)),
      "spd llt: matrix not positive definite");
  add("negative definite matrix", error_text(s->solve(Trips{{0, 0, -1}, {1, 1, -1}, {2, 2, -1}}, kB3)),
      "spd llt: matrix not positive definite");
  add("singular (zero pivot)", error_text(s->solve(Trips{{0, 0, 1}, {1, 1, 0}, {2, 2, 1}}, kB3)),
      "spd llt: matrix not positive definite");

  // A full matrix whose pattern holds only the lower triangle.
  const Pattern lower = {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}};
  auto l = SparseSpd::create(3, lower);
  ASSERT_TRUE(l.ok());
  add("full matrix over a lower-triangle pattern",
      error_text(l->solve(Trips{{0, 0, 4}, {1, 0, 1}, {0, 1, 1}, {1, 1, 3}, {2, 2, 2}}, kB3)),
      "spd: (1,0) outside the pattern");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(SparseSpd, SolvesKnownSystems) {
  struct Case {
    std::string name;
    Pattern pattern;
    Trips trips;
  };
  const Pattern full = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 1}, {2, 2}};
  const std::vector<Case> cases = {
      {"upper triangle only", pattern_of(kUpper3), kUpper3},
      {"full pattern, full matrix", full, {{0, 0, 4}, {0, 1, 1}, {1, 0, 1}, {1, 1, 3}, {1, 2, 1}, {2, 1, 1}, {2, 2, 2}}},
      {"full pattern, lower triangle given", full, {{0, 0, 4}, {1, 0, 1}, {1, 1, 3}, {2, 1, 1}, {2, 2, 2}}},
      // The later of (i, j) and (j, i) is the one stored.
      {"a later transposed entry replaces the earlier",
       full,
       {{0, 0, 4}, {0, 1, 9}, {1, 0, 1}, {1, 1, 3}, {1, 2, 1}, {2, 2, 2}}},
      {"repeated pattern positions", {{0, 0}, {0, 1}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {0, 0}}, kUpper3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SparseSpd::create(3, c.pattern);
    ASSERT_TRUE(s.ok()) << s.error();
    auto x = s->solve(c.trips, kB3);
    ASSERT_TRUE(x.ok()) << x.error();
    expect_vec_near(*x, kX3, 1e-14);
  }
}

// Upper triangle of the dense matrix d·I + 0.5·ones(n): eigenvalues d
// (n − 1 times) and d + 0.5·n.
Trips dense_upper(std::size_t n, double d) {
  Trips t;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) t.push_back({i, j, (i == j ? d : 0.0) + 0.5});
  return t;
}

// Indefinite matrices are detected by the simplicial and the supernodal
// factorisation alike, the library prints nothing, and the object solves
// again once it is given positive-definite values.
TEST(SparseSpd, DetectsIndefiniteMatrices) {
  struct Case {
    std::string name;
    std::size_t n;
    Trips good, bad;
  };
  // The grid Laplacian's eigenvalues lie in [2, 6] for the 2 x 2 grid and in
  // (0, 8) for all: a shift of -3 makes each indefinite. A dense matrix of
  // order 80 is factored supernodally, the sparse ones simplicially.
  const std::vector<Case> cases = {
      {"2 x 2 grid", 4, grid_upper(2, 0.5), grid_upper(2, -3.0)},
      {"6 x 6 grid", 36, grid_upper(6, 0.5), grid_upper(6, -3.0)},
      {"dense 80 x 80", 80, dense_upper(80, 1.0), dense_upper(80, -1.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.n;
    auto s = SparseSpd::create(n, pattern_of(c.good));
    ASSERT_TRUE(s.ok());
    Vec x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(0.3 * static_cast<double>(i));
    const Vec b = multiply_sym_upper(n, c.good, x);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string failed = error_text(s->solve(c.bad, b));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string errs = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed, "spd llt: matrix not positive definite");
    EXPECT_EQ(out, "") << "the library must print nothing";
    EXPECT_EQ(errs, "") << "the library must print nothing";

    auto solved = s->solve(c.good, b);
    ASSERT_TRUE(solved.ok()) << solved.error();
    expect_vec_near(*solved, x, 1e-12);
    // And once more, reusing the factor storage.
    auto again = s->solve(c.good, b);
    ASSERT_TRUE(again.ok());
    expect_vec_near(*again, x, 1e-12);
  }
}

// A pattern of diagonal positions only is factored without the library; its
// steps must be the library's bit for bit, and its failures the same. The
// library's reference is the same matrix over a pattern with one more
// (zero-valued) off-diagonal position, which sends it through the library.
TEST(SparseSpd, DiagonalPatternMatchesTheLibrary) {
  constexpr std::size_t n = 2000;
  Pattern diag;
  for (std::size_t i = 0; i < n; ++i) diag.emplace_back(i, i);
  Pattern wider = diag;
  wider.emplace_back(0, 1);
  auto own = SparseSpd::create(n, diag);
  auto lib = SparseSpd::create(n, wider);
  ASSERT_TRUE(own.ok() && lib.ok());

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-150, 150);
  std::uniform_int_distribution<int> sign(0, 1);
  for (int round = 0; round < 3; ++round) {
    Trips t;
    Vec b(n);
    for (std::size_t i = 0; i < n; ++i) {
      t.push_back({i, i, mantissa(rng) * std::pow(10.0, exponent(rng))});
      b[i] = (sign(rng) ? -1.0 : 1.0) * mantissa(rng) * std::pow(10.0, exponent(rng));
    }
    auto x = own->solve(t, b);
    auto y = lib->solve(t, b);
    ASSERT_TRUE(x.ok() && y.ok());
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<uint64_t>((*x)[i]), std::bit_cast<uint64_t>((*y)[i])) << "entry " << i;
  }

  struct Case {
    std::string name;
    Trips trips;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"off-diagonal entry", {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {2, 2, 1}}, "spd: (1,0) outside the pattern"},
      {"diagonal position missing from the pattern", {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}},
       "spd: (2,2) outside the pattern"},
      {"a diagonal value never given", {{0, 0, 1}, {1, 1, 1}}, "spd llt: matrix not positive definite"},
      {"zero pivot", {{0, 0, 1}, {1, 1, 0}}, "spd llt: matrix not positive definite"},
      {"negative pivot", {{0, 0, 4}, {1, 1, -1}}, "spd llt: matrix not positive definite"},
  };
  auto part = SparseSpd::create(3, Pattern{{0, 0}, {1, 1}});
  ASSERT_TRUE(part.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(part->solve(c.trips, Vec{8, 3, 1})), c.want);
  }
  // A later value replaces an earlier, negative one.
  auto two = SparseSpd::create(2, Pattern{{0, 0}, {1, 1}});
  ASSERT_TRUE(two.ok());
  auto x = two->solve(Trips{{0, 0, -1}, {0, 0, 4}, {1, 1, 9}}, Vec{8, 3});
  ASSERT_TRUE(x.ok()) << x.error();
  EXPECT_EQ(*x, (Vec{2, 1.0 / 3.0}));
}

TEST(SparseSpd, EmptySystem) {
  auto s = SparseSpd::create(0, Pattern{});
  ASSERT_TRUE(s.ok());
  auto x = s->solve(Trips{}, Vec{});
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(x->empty());
  EXPECT_EQ(error_text(s->solve(Trips{}, Vec{1})), "spd: rhs length 1 != 0");
  EXPECT_EQ(error_text(s->solve(Trips{{0, 0, 1}}, Vec{})), "spd: (0,0) outside the pattern");
}

TEST(IsSymmetric, Cases) {
  struct Case {
    std::string name;
    Trips trips;
    double tol;
    bool want;
  };
  const std::vector<Case> cases = {
      {"absolute difference below magnitude 1", {{0, 1, 1.0}, {1, 0, 1.0 + 5e-10}}, 1e-9, true},
      {"absolute difference too large", {{0, 1, 1.0}, {1, 0, 1.0 + 5e-9}}, 1e-9, false},
      {"small values compare absolutely", {{0, 1, 1e-12}, {1, 0, 5e-10}}, 1e-9, true},
      {"missing partner", {{0, 1, 1.0}}, 1e-9, false},
      {"missing partner beside the diagonal", {{0, 0, 1.0}, {0, 1, 1.0}, {1, 1, 1.0}}, 1e-9, false},
      {"relative tolerance above magnitude 1", {{0, 1, 1000.0}, {1, 0, 1000.0 + 5e-7}}, 1e-9, true},
      {"relative difference too large", {{0, 1, 1000.0}, {1, 0, 1000.0 + 5e-6}}, 1e-9, false},
      {"only diagonal entries", {{0, 0, 1.0}, {1, 1, -3.0}, {5, 5, 2.0}}, 1e-9, true},
      {"empty list", {}, 1e-9, true},
      {"one NaN", {{0, 0, kNaN}}, 1e-9, false},
      {"an infinity", {{0, 1, kInf}, {1, 0, kInf}}, 1e-9, false},
      {"NaN tolerance with an off-diagonal pair", {{0, 1, 1.0}, {1, 0, 1.0}}, kNaN, false},
      {"zero tolerance, exact pair", {{0, 1, 2.5}, {1, 0, 2.5}, {2, 2, 1.0}}, 0.0, true},
      {"a larger tridiagonal matrix",
       {{0, 0, 2}, {0, 1, -1}, {1, 0, -1}, {1, 1, 2}, {1, 2, -1}, {2, 1, -1}, {2, 2, 2}},
       1e-9,
       true},
      {"unsymmetric values", {{0, 0, 2}, {0, 1, -1}, {1, 0, -1}, {1, 2, -1}, {2, 1, -2}}, 1e-9, false},
      // Repeats go to the map path: the map keeps the last value at a
      // position, and every triplet, repeats included, is compared with it.
      {"repeat: every copy matches the partner", {{0, 1, 1.0}, {1, 0, 1.0}, {0, 1, 1.0}}, 1e-9, true},
      {"repeat: an earlier copy differs from the partner", {{0, 1, 5.0}, {1, 0, 1.0}, {0, 1, 1.0}}, 1e-9, false},
  };
  // Each case is also tested unsorted (reversed) and with indices shifted
  // past 1,000,000, which take the other way of finding partners.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_symmetric(c.trips, c.tol), c.want) << "as listed";
    Trips reversed(c.trips.rbegin(), c.trips.rend());
    EXPECT_EQ(is_symmetric(reversed, c.tol), c.want) << "reversed";
    Trips shifted = c.trips;
    for (Triplet& t : shifted) {
      t.row += 1'000'000;
      t.col += 1'000'000;
    }
    EXPECT_EQ(is_symmetric(shifted, c.tol), c.want) << "indices of 1,000,000 and more";
    Trips sorted = c.trips;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Triplet& a, const Triplet& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    EXPECT_EQ(is_symmetric(sorted, c.tol), c.want) << "sorted";
  }
}

// The answer by definition: a map from position to its last value in the
// list, and every off-diagonal triplet, repeats included, compared with the
// value at its transposed position.
bool symmetric_by_definition(const Trips& trips, double tol) {
  std::map<std::pair<std::size_t, std::size_t>, double> last;
  for (const Triplet& t : trips) {
    if (!std::isfinite(t.value)) return false;
    last[{t.row, t.col}] = t.value;
  }
  for (const Triplet& t : trips) {
    if (t.row == t.col) continue;
    auto it = last.find({t.col, t.row});
    if (it == last.end()) return false;
    const double v = t.value, w = it->second;
    if (!(std::fabs(v - w) <= tol * std::max({std::fabs(v), std::fabs(w), 1.0}))) return false;
  }
  return true;
}

// Shuffled lists built from symmetric pairs, with partner values on both
// sides of the tolerance, repeated positions (equal and differing), missing
// partners and diagonal entries; small and shifted indices take the two ways
// of ordering an unsorted list.
TEST(IsSymmetric, UnsortedListsMatchTheDefinition) {
  std::mt19937_64 rng(20261219);
  const double tol = 1e-9;
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Partner offsets in units of the allowed difference.
  const double near[] = {0.0, 0.5, 0.999, 1.001, 2.0};
  int answers[2] = {0, 0};
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = std::size_t{2} + pick(30);
    const std::size_t offset = round % 3 == 0 ? 5'000'000 : 0;
    const double scale = round % 2 == 0 ? 1e3 : 0.5;
    Trips trips;
    const std::size_t pairs = 1 + pick(3 * n);
    for (std::size_t k = 0; k < pairs; ++k) {
      const std::size_t i = pick(n), j = pick(n);
      const double v = uniform(-scale, scale);
      trips.push_back({i + offset, j + offset, v});
      if (i == j) continue;
      // Most partners match within a quarter of the tolerance; a few sit
      // near or past the edge, repeat a position or are left out.
      double w = v + 0.25 * tol * std::max(std::fabs(v), 1.0) * uniform(-1, 1);
      switch (pick(40)) {
        case 0: w = v + near[pick(5)] * tol * std::max(std::fabs(v), 1.0); break;
        case 1: w = v - near[pick(5)] * tol * std::max(std::fabs(v), 1.0); break;
        case 2:  // repeats on both sides, near the edge of the tolerance
          trips.push_back({i + offset, j + offset, v + near[pick(5)] * tol * std::max(std::fabs(v), 1.0)});
          trips.push_back({j + offset, i + offset, v - near[pick(5)] * tol * std::max(std::fabs(v), 1.0)});
          break;
        case 3: trips.push_back({i + offset, j + offset, v * 1.5}); break;
        case 4: continue;
        default: break;
      }
      trips.push_back({j + offset, i + offset, w});
    }
    std::shuffle(trips.begin(), trips.end(), rng);
    const bool want = symmetric_by_definition(trips, tol);
    ++answers[want];
    ASSERT_EQ(is_symmetric(trips, tol), want) << "round " << round;
  }
  // With repeats the tolerance is not transitive, so the answer depends on
  // which repeat is last: here each copy matches the other side's last one,
  // but the first copies differ by more than the tolerance.
  for (const std::size_t offset : {std::size_t{0}, std::size_t{5'000'000}}) {
    const Trips repeats = {{offset, offset + 1, 0.0},
                           {offset + 1, offset, 1.6e-9},
                           {offset, offset + 1, 1.5e-9},
                           {offset + 1, offset, 0.9e-9}};
    EXPECT_TRUE(is_symmetric(repeats, tol));
    EXPECT_FALSE(is_symmetric(Trips(repeats.rbegin(), repeats.rend()), tol));
  }
  // Both answers must be common for the comparison to mean anything.
  EXPECT_GT(answers[0], 300);
  EXPECT_GT(answers[1], 300);
}

// Boundary of the sorted way: the largest index 999,999 still uses it and
// must give the same answer.
TEST(IsSymmetric, SortedBoundaryIndex) {
  const std::size_t big = 999'999;
  EXPECT_TRUE(is_symmetric(Trips{{0, big, 3.0}, {big, 0, 3.0}}, 1e-9));
  EXPECT_FALSE(is_symmetric(Trips{{0, big, 3.0}, {big, 1, 3.0}}, 1e-9));
  EXPECT_TRUE(is_symmetric(Trips{{0, big + 1, 3.0}, {big + 1, 0, 3.0}}, 1e-9));
}

}  // namespace
}  // namespace kivo_numeric::spd
