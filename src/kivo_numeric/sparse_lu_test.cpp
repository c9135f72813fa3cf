// Tests of the sparse LU: every message, value placement, the explicit
// ordering, refactorisation, failure handling and the equilibrated solve.
#include "kivo_numeric/sparse_lu.hpp"

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <klu.h>

#include "kivo_core/sink.hpp"

namespace kivo_numeric::sparse_lu {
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

Vec multiply(std::size_t n, const Trips& t, const Vec& x) {
  Vec b(n, 0.0);
  for (const Triplet& e : t) b[e.row] += e.value * x[e.col];
  return b;
}

void expect_vec_near(const Vec& got, const Vec& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_NEAR(got[i], want[i], tol);
  }
}

// An unsymmetric, diagonally dominant operator on a k × k grid: the
// five-point Laplacian with a convection term, so the ordering matters and
// the matrix is not symmetric.
Trips grid_matrix(std::size_t k) {
  Trips t;
  auto id = [k](std::size_t r, std::size_t c) { return r * k + c; };
  for (std::size_t r = 0; r < k; ++r)
    for (std::size_t c = 0; c < k; ++c) {
      const std::size_t i = id(r, c);
      t.push_back({i, i, 4.5});
      if (c + 1 < k) t.push_back({i, id(r, c + 1), -1.2});
      if (c > 0) t.push_back({i, id(r, c - 1), -0.8});
      if (r + 1 < k) t.push_back({i, id(r + 1, c), -1.0});
      if (r > 0) t.push_back({i, id(r - 1, c), -1.0});
    }
  return t;
}

// A 3 × 3 pattern with a zero-free diagonal and two off-diagonal entries.
const Pattern kPattern3 = {{0, 0}, {1, 1}, {2, 2}, {0, 2}, {2, 1}};
const Trips kValues3 = {{0, 0, 2}, {1, 1, 3}, {2, 2, 4}, {0, 2, 1}, {2, 1, -1}};

TEST(SparseLu, Messages) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::string got, std::string want) {
    cases.push_back({std::move(name), std::move(got), std::move(want)});
  };

  add("build with ordering rejects an index outside the matrix",
      error_text(SparseLu::new_with_ordering(3, Pattern{{0, 0}, {3, 1}}, true)),
      "sparse build (amd): entry (3,1) outside the 3 x 3 matrix");
  add("build rejects an index outside the matrix", error_text(SparseLu::create(2, Pattern{{0, 0}, {1, 2}})),
      "sparse build: entry (1,2) outside the 2 x 2 matrix");

  {
    auto lu = SparseLu::create(3, kPattern3);
    ASSERT_TRUE(lu.ok());
    add("solve_factored before any factorisation", error_text(lu->solve_factored(Vec{1, 2, 3})),
        "sparse: solve_factored called before factor");
    add("NaN entry", error_text(lu->load_and_factor(Trips{{0, 0, 1}, {2, 1, kNaN}})),
        "sparse: non-finite entry at (2,1) = NaN");
    add("infinite entry", error_text(lu->load_and_factor(Trips{{1, 1, kInf}})),
        "sparse: non-finite entry at (1,1) = inf");
    add("negative infinite entry, first in list order wins",
        error_text(lu->load_and_factor(Trips{{0, 2, -kInf}, {1, 1, kNaN}})),
        "sparse: non-finite entry at (0,2) = -inf");
    add("non-finite check precedes the pattern check",
        error_text(lu->load_and_factor(Trips{{1, 0, 1}, {1, 1, kNaN}})),
        "sparse: non-finite entry at (1,1) = NaN");
    add("position not in the pattern", error_text(lu->load_and_factor(Trips{{0, 0, 1}, {1, 0, 1}})),
        "sparse: (1,0) outside the pattern");
    add("index outside the matrix", error_text(lu->load_and_factor(Trips{{7, 0, 1}})),
        "sparse: (7,0) outside the pattern");
    add("numeric failure of a singular matrix", error_text(lu->load_and_factor(Trips{{0, 0, 1}, {2, 2, 1}})),
        "sparse numeric: singular matrix");
    ASSERT_TRUE(lu->load_and_factor(kValues3).ok());
    add("rhs too long", error_text(lu->solve_factored(Vec{1, 2, 3, 4})), "sparse: rhs length 4 != 3");
    add("rhs too short", error_text(lu->solve_factored(Vec{1})), "sparse: rhs length 1 != 3");
    add("non-finite rhs", error_text(lu->solve_factored(Vec{1, kInf, kNaN})),
        "sparse: non-finite rhs at index 1");
    add("solve checks the rhs before loading", error_text(lu->solve(Trips{{1, 0, kNaN}}, Vec{0, 0, kNaN})),
        "sparse: non-finite rhs at index 2");
    add("solve passes load errors through", error_text(lu->solve(Trips{{1, 0, 1}}, Vec{1, 2, 3})),
        "sparse: (1,0) outside the pattern");
    add("solve passes the rhs length error through", error_text(lu->solve(kValues3, Vec{1, 2})),
        "sparse: rhs length 2 != 3");
    add("equilibrated solve: non-finite rhs", error_text(lu->solve_equilibrated(kValues3, Vec{1, kNaN, 3}, 3)),
        "sparse: non-finite rhs at index 1");
    add("equilibrated solve: short rhs", error_text(lu->solve_equilibrated(kValues3, Vec{1, 2}, 3)),
        "sparse: rhs length 2 != 3");
    add("equilibrated solve: long rhs is not cut silently",
        error_text(lu->solve_equilibrated(kValues3, Vec{1, 2, 3, 4}, 3)), "sparse: rhs length 4 != 3");
    add("equilibrated solve: load errors pass through",
        error_text(lu->solve_equilibrated(Trips{{0, 1, 2}}, Vec{1, 2, 3}, 3)), "sparse: (0,1) outside the pattern");
  }
  {
    auto lu = SparseLu::new_with_ordering(3, kPattern3, true);
    ASSERT_TRUE(lu.ok());
    add("ordering: index outside the matrix keeps the caller's indices",
        error_text(lu->load_and_factor(Trips{{0, 5, 1}})), "sparse: (0,5) outside the pattern");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// With an ordering, a missing position is reported in the stored numbering
// (q(i), q(j)), and the solution is mapped back to the caller's numbering.
TEST(SparseLu, OrderingReportsMissingPositionsInStoredNumbering) {
  // An arrow matrix: node 0 couples to every other node, so AMD moves it to
  // the end and the ordering is not the identity.
  const std::size_t n = 5;
  Pattern p;
  for (std::size_t i = 0; i < n; ++i) p.emplace_back(i, i);
  for (std::size_t i = 1; i < n; ++i) {
    p.emplace_back(0, i);
    p.emplace_back(i, 0);
  }
  auto lu = SparseLu::new_with_ordering(n, p, true);
  ASSERT_TRUE(lu.ok());
  const auto perm = lu->permutation();
  ASSERT_EQ(perm.size(), n);
  EXPECT_EQ(perm[n - 1], 0u) << "the dense node is eliminated last";
  std::vector<std::size_t> q(n);
  for (std::size_t k = 0; k < n; ++k) q[perm[k]] = k;

  struct Case {
    std::size_t row, col;
  };
  for (const Case& c : {Case{1, 2}, Case{3, 1}, Case{4, 2}}) {
    SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.col));
    EXPECT_EQ(error_text(lu->load_and_factor(Trips{{0, 0, 1}, {c.row, c.col, 1}})),
              "sparse: (" + std::to_string(q[c.row]) + "," + std::to_string(q[c.col]) + ") outside the pattern");
  }

  Trips t;
  for (std::size_t i = 0; i < n; ++i) t.push_back({i, i, 10.0 + i});
  for (std::size_t i = 1; i < n; ++i) {
    t.push_back({0, i, 1.0});
    t.push_back({i, 0, 2.0});
  }
  const Vec x = {1, -1, 2, -2, 3};
  auto s = lu->solve(t, multiply(n, t, x));
  ASSERT_TRUE(s.ok()) << s.error();
  expect_vec_near(*s, x, 1e-12);
  auto plain = SparseLu::create(n, p);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->permutation().empty());
}

TEST(SparseLu, ValuePlacement) {
  struct Case {
    std::string name;
    Trips trips;
    Vec x;  // the solution of the matrix the triplets are meant to load
  };
  // Matrix [[2,0,1],[0,3,0],[0,-1,4]] with x = (1,2,3): b = (5, 6, 10).
  const Vec b = {5, 6, 10};
  const std::vector<Case> cases = {
      {"all positions named once", kValues3, {1, 2, 3}},
      {"a repeated position loads only the later value",
       {{0, 0, 100}, {1, 1, 3}, {2, 2, 4}, {0, 2, 1}, {2, 1, -1}, {0, 0, 2}},
       {1, 2, 3}},
      // Without (0,2) the matrix is [[2,0,0],[0,3,0],[0,-1,4]]: x = (2.5, 2, 3).
      {"an unnamed pattern position stays 0", {{0, 0, 2}, {1, 1, 3}, {2, 2, 4}, {2, 1, -1}}, {2.5, 2, 3}},
  };
  for (bool ordered : {false, true}) {
    auto lu = SparseLu::new_with_ordering(3, kPattern3, ordered);
    ASSERT_TRUE(lu.ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (ordered ? " (ordered)" : ""));
      auto s = lu->solve(c.trips, b);
      ASSERT_TRUE(s.ok()) << s.error();
      expect_vec_near(*s, c.x, 1e-14);
    }
  }
}

// The explicit ordering changes the stored matrix but not the solution.
TEST(SparseLu, OrderingGivesTheSameSolution) {
  const std::size_t k = 12, n = k * k;
  const Trips t = grid_matrix(k);
  Vec x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37 * static_cast<double>(i)) + 0.1 * i;
  const Vec b = multiply(n, t, x);

  auto plain = SparseLu::create(n, pattern_of(t));
  auto ordered = SparseLu::new_with_ordering(n, pattern_of(t), true);
  ASSERT_TRUE(plain.ok() && ordered.ok());
  EXPECT_FALSE(plain->has_ordering());
  EXPECT_TRUE(ordered->has_ordering());
  EXPECT_EQ(plain->stored_entries(), t.size());
  auto xp = plain->solve(t, b);
  auto xo = ordered->solve(t, b);
  ASSERT_TRUE(xp.ok() && xo.ok());
  {
    SCOPED_TRACE("plain against the known solution");
    expect_vec_near(*xp, x, 1e-11);
  }
  {
    SCOPED_TRACE("ordered against plain");
    expect_vec_near(*xo, *xp, 1e-11);
  }
  auto xe = ordered->solve_equilibrated(t, b, 3);
  ASSERT_TRUE(xe.ok());
  {
    SCOPED_TRACE("ordered, equilibrated");
    expect_vec_near(*xe, x, 1e-11);
  }
}

TEST(SparseLu, RepeatedPatternPositionsAreMerged) {
  auto lu = SparseLu::create(2, Pattern{{0, 0}, {1, 1}, {0, 0}, {1, 0}, {1, 0}});
  ASSERT_TRUE(lu.ok());
  EXPECT_EQ(lu->stored_entries(), 3u);
  auto s = lu->solve(Trips{{0, 0, 2}, {1, 1, 4}, {1, 0, 2}}, Vec{2, 6});
  ASSERT_TRUE(s.ok());
  expect_vec_near(*s, Vec{1, 1}, 1e-15);
}

// New values for the same pattern; solve_factored keeps using the last
// factorisation for any number of right-hand sides.
TEST(SparseLu, RefactorisationWithNewValues) {
  auto lu = SparseLu::create(3, kPattern3);
  ASSERT_TRUE(lu.ok());
  ASSERT_TRUE(lu->load_and_factor(kValues3).ok());
  EXPECT_TRUE(lu->factored());
  auto a = lu->solve_factored(Vec{5, 6, 10});
  ASSERT_TRUE(a.ok());
  expect_vec_near(*a, Vec{1, 2, 3}, 1e-14);
  // Doubled matrix: the same rhs gives half the solution.
  Trips doubled = kValues3;
  for (Triplet& t : doubled) t.value *= 2;
  ASSERT_TRUE(lu->factor(doubled).ok());
  auto h = lu->solve_factored(Vec{5, 6, 10});
  ASSERT_TRUE(h.ok());
  expect_vec_near(*h, Vec{0.5, 1, 1.5}, 1e-14);
  auto again = lu->solve_factored(Vec{10, 12, 20});
  ASSERT_TRUE(again.ok());
  expect_vec_near(*again, Vec{1, 2, 3}, 1e-14);
}

// Loads on one object in sequence: a repeated triplet order with new values,
// a changed order, a list cut short by an error after a changed order, and
// the earlier order again. Each load must give the solution of its own values,
// and the object tells which positions it last loaded in full, and whether a
// list is that one with its very values.
TEST(SparseLu, ReloadsInRepeatedAndChangedOrders) {
  const Vec b = {5, 6, 10};
  Trips doubled = kValues3;
  for (Triplet& t : doubled) t.value *= 2;
  const Trips reversed(kValues3.rbegin(), kValues3.rend());
  // Same length as `reversed`, its third entry outside the pattern.
  Trips stray = reversed;
  stray[2] = {1, 0, 7};
  struct Step {
    std::string name;
    const Trips* trips;
    std::string error;  // empty: solves to x
    Vec x;
  };
  const std::vector<Step> steps = {
      {"first load", &kValues3, "", {1, 2, 3}},
      {"same order, new values", &doubled, "", {0.5, 1, 1.5}},
      {"same order, first values", &kValues3, "", {1, 2, 3}},
      {"reversed order", &reversed, "", {1, 2, 3}},
      {"stray position", &stray, "sparse: (1,0) outside the pattern", {}},
      {"reversed order after the error", &reversed, "", {1, 2, 3}},
      {"first order again, new values", &doubled, "", {0.5, 1, 1.5}},
  };
  for (bool ordered : {false, true}) {
    auto lu = SparseLu::new_with_ordering(3, kPattern3, ordered);
    ASSERT_TRUE(lu.ok());
    for (const Step& st : steps) {
      SCOPED_TRACE(st.name + (ordered ? " (ordered)" : ""));
      auto s = lu->solve(*st.trips, b);
      if (!st.error.empty()) {
        // With the ordering the position is reported in the stored numbering.
        if (!ordered) {
          EXPECT_EQ(error_text(s), st.error);
        }
        EXPECT_FALSE(s.ok());
        // A load cut short by the error matches no list.
        for (const Trips* t : {&kValues3, static_cast<const Trips*>(&reversed), static_cast<const Trips*>(&stray)}) {
          EXPECT_FALSE(lu->loaded_positions_are(*t));
          EXPECT_FALSE(lu->loaded_values_are(*t));
        }
        continue;
      }
      ASSERT_TRUE(s.ok()) << s.error();
      expect_vec_near(*s, st.x, 1e-14);
      // The positions are those of the list just loaded, whatever its values.
      EXPECT_TRUE(lu->loaded_positions_are(*st.trips));
      EXPECT_EQ(lu->loaded_positions_are(reversed), st.trips == &reversed);
      EXPECT_EQ(lu->loaded_positions_are(doubled), st.trips != &reversed);
      EXPECT_FALSE(lu->loaded_positions_are(std::span<const Triplet>(*st.trips).first(2)));
      // The very list again; the same values in another order, or other
      // values in the same order, are other lists.
      EXPECT_TRUE(lu->loaded_values_are(*st.trips));
      EXPECT_EQ(lu->loaded_values_are(kValues3), st.trips == &kValues3);
      EXPECT_EQ(lu->loaded_values_are(doubled), st.trips == &doubled);
      EXPECT_EQ(lu->loaded_values_are(reversed), st.trips == &reversed);
      EXPECT_FALSE(lu->loaded_values_are(std::span<const Triplet>(*st.trips).first(2)));
    }
    // A list that names a position twice (the later value counts) is never
    // taken for the one loaded, not even right after its own load.
    Trips twice = kValues3;
    twice.push_back(kValues3.front());
    twice.front().value = 9.0;
    ASSERT_TRUE(lu->solve(twice, b).ok());
    EXPECT_TRUE(lu->loaded_positions_are(twice));
    EXPECT_FALSE(lu->loaded_values_are(twice));
  }
}

// A list in the order of the last one that named every stored value once
// writes each value over its predecessor without clearing them first; any
// other list clears the values it leaves unnamed to zero. Each load solves
// as a load of its list alone would, whatever lists, failed or not, came
// before.
TEST(SparseLu, EveryLoadLeavesOnlyItsOwnValues) {
  const std::size_t n = 9;
  const Trips full = grid_matrix(3);
  Trips scaled = full;
  for (Triplet& t : scaled) t.value *= 1.5;
  // The full list but its last entry, whose position then holds zero.
  const Trips short_list(full.begin(), full.end() - 1);
  // The full list with its last position outside the pattern.
  Trips stray = full;
  stray.back() = {0, 8, 1.0};
  // Scaled values with a NaN half way.
  Trips broken = scaled;
  broken[broken.size() / 2].value = kNaN;
  // The full list with its first position named again at the end (the later
  // value counts) in place of the last one, which is then unnamed.
  Trips repeated = full;
  repeated.back() = {0, 0, 6.0};
  Vec x_true(n);
  for (std::size_t i = 0; i < n; ++i) x_true[i] = 1.0 + 0.25 * double(i);
  struct Step {
    const char* name;
    const Trips* trips;
    bool fails;
  };
  const Step steps[] = {
      {"full list", &full, false},
      {"same order, new values", &scaled, false},
      {"non-finite value half way", &broken, true},
      {"full list after the failure", &full, false},
      {"stray last position", &stray, true},
      {"the positions the failed load placed", &short_list, false},
      {"short list again", &short_list, false},
      {"full list after the short one", &full, false},
      {"a position twice, one unnamed", &repeated, false},
      {"scaled after the repeat", &scaled, false},
  };
  for (bool ordered : {false, true}) {
    auto lu = SparseLu::new_with_ordering(n, pattern_of(full), ordered);
    ASSERT_TRUE(lu.ok());
    for (const Step& st : steps) {
      SCOPED_TRACE(std::string(st.name) + (ordered ? " (ordered)" : ""));
      // The matrix the list stands for: a later entry replaces an earlier
      // one, unnamed positions are zero.
      Trips matrix;
      for (const Triplet& t : *st.trips) {
        auto same = std::find_if(matrix.begin(), matrix.end(),
                                 [&](const Triplet& m) { return m.row == t.row && m.col == t.col; });
        if (same != matrix.end()) same->value = t.value;
        else matrix.push_back(t);
      }
      auto x = lu->solve(*st.trips, multiply(n, matrix, x_true));
      if (st.fails) {
        EXPECT_FALSE(x.ok());
        continue;
      }
      ASSERT_TRUE(x.ok()) << x.error();
      expect_vec_near(*x, x_true, 1e-12);
    }
  }
  auto lu = SparseLu::create(n, pattern_of(full));
  ASSERT_TRUE(lu.ok());
  // Values written into the stored ones directly are cleared too where a
  // list that leaves them unnamed loads in the order of the last load,
  // whether that one went through or stopped at a stray position.
  for (const Trips* before : {&short_list, static_cast<const Trips*>(&stray)}) {
    SCOPED_TRACE(before == &stray ? "after a stray position" : "after the short list");
    ASSERT_TRUE(lu->solve(full, Vec(n, 1.0)).ok());
    EXPECT_EQ(lu->solve(*before, Vec(n, 1.0)).ok(), before == &short_list);
    for (double& v : lu->stored_values()) v += 0.5;
    ASSERT_TRUE(lu->factor_stored().ok());
    auto again = lu->solve(short_list, multiply(n, short_list, x_true));
    ASSERT_TRUE(again.ok()) << again.error();
    expect_vec_near(*again, x_true, 1e-12);
  }
  ASSERT_TRUE(lu->solve(full, Vec(n, 1.0)).ok());
  EXPECT_EQ(error_text(lu->solve(broken, Vec(n, 1.0))),
            fmt::format("sparse: non-finite entry at ({},{}) = NaN", broken[broken.size() / 2].row,
                        broken[broken.size() / 2].col));
}

// Positions expected ahead are those the first load of a list naming them in
// that order finds: before any load the object tells that list's positions
// (and no others), and the load solves bit for bit as on an object that
// expected nothing. An expectation naming a position outside the pattern, or
// listing a position twice, leaves no list that passes for the one loaded.
TEST(SparseLu, ExpectedPositionsServeTheFirstLoad) {
  const Vec b = {5, 6, 10};
  const Trips reversed(kValues3.rbegin(), kValues3.rend());
  Pattern in_order, twice = kPattern3;
  for (const Triplet& t : kValues3) in_order.emplace_back(t.row, t.col);
  twice.push_back(kPattern3.front());
  struct Case {
    const char* name;
    Pattern expected;
    bool known;  // whether kValues3's positions are told before its load
  };
  const Case cases[] = {{"in the list's order", in_order, true},
                        {"in another order", Pattern(in_order.rbegin(), in_order.rend()), false},
                        {"a position outside the pattern", {{0, 0}, {1, 0}}, false},
                        {"a position outside the matrix", {{0, 0}, {3, 3}}, false}};
  for (bool ordered : {false, true}) {
    auto plain = SparseLu::new_with_ordering(3, kPattern3, ordered);
    ASSERT_TRUE(plain.ok());
    const auto want = plain->solve(kValues3, b);
    ASSERT_TRUE(want.ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ordered ? " (ordered)" : ""));
      auto lu = SparseLu::new_with_ordering(3, kPattern3, ordered);
      ASSERT_TRUE(lu.ok());
      lu->expect_positions(c.expected);
      EXPECT_EQ(lu->loaded_positions_are(kValues3), c.known);
      EXPECT_FALSE(lu->loaded_positions_are(std::span<const Triplet>(kValues3).first(2)));
      auto x = lu->solve(kValues3, b);
      ASSERT_TRUE(x.ok());
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<uint64_t>((*x)[i]), std::bit_cast<uint64_t>((*want)[i]));
      EXPECT_TRUE(lu->loaded_values_are(kValues3));
      EXPECT_FALSE(lu->loaded_positions_are(reversed));
    }
    auto lu = SparseLu::new_with_ordering(3, kPattern3, ordered);
    ASSERT_TRUE(lu.ok());
    lu->expect_positions(twice);
    Trips twice_values = kValues3;
    twice_values.push_back(kValues3.front());
    ASSERT_TRUE(lu->solve(twice_values, b).ok());
    EXPECT_TRUE(lu->loaded_positions_are(twice_values));
    EXPECT_FALSE(lu->loaded_values_are(twice_values));
  }
}

// After the first factorisation the pivot order is kept for new values only
// while it holds up. Each case factors [[2,1],[1,2]] first, then solves new
// values on the same object and must match a fresh object's solution.
TEST(SparseLu, NewValuesThatBreakTheKeptPivotsAreFactoredAfresh) {
  const Pattern full = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  const Trips first = {{0, 0, 2}, {0, 1, 1}, {1, 0, 1}, {1, 1, 2}};
  struct Case {
    std::string name;
    Trips values;
    Vec b;
    Vec x;
  };
  const std::vector<Case> cases = {
      // A zero pivot in the kept order: singular for it, not for pivoting.
      {"zero diagonal", {{0, 0, 0}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}}, {3, 5}, {5, 3}},
      // The kept order divides by 1e-20 and loses x0 entirely (it comes out
      // 0); row pivoting keeps it.
      {"tiny diagonal pivot", {{0, 0, 1e-20}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}}, {1, 2}, {1, 1}},
      {"values the kept order suits", {{0, 0, 4}, {0, 1, 1}, {1, 0, 1}, {1, 1, 3}}, {5, 4}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lu = SparseLu::create(2, full);
    ASSERT_TRUE(lu.ok());
    ASSERT_TRUE(lu->load_and_factor(first).ok());
    auto s = lu->solve(c.values, c.b);
    ASSERT_TRUE(s.ok()) << s.error();
    expect_vec_near(*s, c.x, 1e-14);
    // The factors kept for solve_factored are those of the new values.
    auto again = lu->solve_factored(c.b);
    ASSERT_TRUE(again.ok());
    expect_vec_near(*again, c.x, 1e-14);
  }
}

// Refactoring a grid operator with new values gives the solution a fresh
// object gives for those values.
TEST(SparseLu, RefactorisationMatchesAFreshFactorisation) {
  const std::size_t k = 10, n = k * k;
  const Trips t = grid_matrix(k);
  Trips shifted = t;
  for (Triplet& e : shifted) e.value = e.row == e.col ? e.value + 0.7 * std::cos(0.3 * e.row) : 1.1 * e.value;
  Vec b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + 0.01 * static_cast<double>(i);
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "ordered" : "plain");
    auto reused = SparseLu::new_with_ordering(n, pattern_of(t), ordered);
    auto fresh = SparseLu::new_with_ordering(n, pattern_of(t), ordered);
    ASSERT_TRUE(reused.ok() && fresh.ok());
    ASSERT_TRUE(reused->load_and_factor(t).ok());
    auto xr = reused->solve(shifted, b);
    auto xf = fresh->solve(shifted, b);
    ASSERT_TRUE(xr.ok() && xf.ok());
    expect_vec_near(*xr, *xf, 1e-13);
    expect_vec_near(multiply(n, shifted, *xr), b, 1e-12);
  }
}

// An object over a shared analysis factors and solves as an object with an
// analysis of its own, bit for bit, over a run of value sets one of which
// breaks the kept pivots, while the object it was made from keeps its own
// factors; the analysis outlives the object it came from.
TEST(SparseLu, ASharedAnalysisServesAsAnAnalysisOfItsOwn) {
  const std::size_t k = 8, n = k * k;
  const Trips t = grid_matrix(k);
  std::vector<Trips> sets = {t, t, t};
  for (Triplet& e : sets[1]) e.value = e.row == e.col ? e.value + 0.4 * std::sin(0.2 * e.row) : 0.9 * e.value;
  // A zero on the diagonal breaks the first set's pivot order.
  for (Triplet& e : sets[2])
    if (e.row == e.col && e.row % 3 == 0) e.value = 0.0;
  Vec b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + 0.37 * static_cast<double>(i % 5);
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "ordered" : "plain");
    auto made = SparseLu::new_with_ordering(n, pattern_of(t), ordered);
    auto own = SparseLu::new_with_ordering(n, pattern_of(t), ordered);
    ASSERT_TRUE(made.ok() && own.ok());
    std::optional<SparseLu> first(std::move(made).value());
    ASSERT_TRUE(first->load_and_factor(sets[1]).ok());
    auto before = first->solve_factored(b);
    ASSERT_TRUE(before.ok());
    SparseLu shared = first->with_shared_analysis();
    EXPECT_FALSE(shared.factored());
    EXPECT_EQ(shared.stored_entries(), own->stored_entries());
    EXPECT_EQ(shared.has_ordering(), ordered);
    first.reset();  // the analysis stays with the shared object
    for (const Trips& values : sets) {
      auto xs = shared.solve(values, b);
      auto xo = own->solve(values, b);
      ASSERT_TRUE(xs.ok() && xo.ok());
      EXPECT_EQ(*xs, *xo);
      EXPECT_EQ(shared.fresh_factorizations(), own->fresh_factorizations());
    }
    EXPECT_GT(own->fresh_factorizations(), 1u);
    expect_vec_near(multiply(n, sets[1], *before), b, 1e-12);
  }
}

// Factors taken from an object over the same analysis solve as that
// object's do, and the later refactorisations keep its pivot order and
// judge the pivots against its fresh factorisation: every solution and
// every fresh factorisation follows as on the object itself.
TEST(SparseLu, TakenFactorsCarryOnAsTheObjectTheyCameFrom) {
  const std::size_t k = 8, n = k * k;
  const Trips t = grid_matrix(k);
  std::vector<Trips> sets = {t, t, t, t};
  for (Triplet& e : sets[0]) e.value = e.row == e.col ? e.value + 0.3 * std::cos(0.5 * e.row) : 1.2 * e.value;
  // Pivots that shrink far below the fresh factorisation's, then a zero one.
  for (Triplet& e : sets[1])
    if (e.row == e.col && e.row % 3 == 0) e.value = 1e-9;
  for (Triplet& e : sets[3])
    if (e.row == e.col && e.row % 3 == 0) e.value = 0.0;
  Vec b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = 2.0 - 0.13 * static_cast<double>(i % 7);
  auto source = SparseLu::new_with_ordering(n, pattern_of(t), false);
  ASSERT_TRUE(source.ok());
  SparseLu taker = source->with_shared_analysis();
  EXPECT_EQ(error_text(taker.take_factors_of(*source)), "sparse: take_factors_of called before factor");
  auto stranger = SparseLu::new_with_ordering(n, pattern_of(t), false);
  ASSERT_TRUE(stranger.ok() && stranger->load_and_factor(t).ok());
  EXPECT_EQ(error_text(taker.take_factors_of(*stranger)), "sparse: factors are taken only over a shared analysis");

  // In-place row scaling, so that the factors hold a row scale of their own.
  auto place = [](SparseLu& lu, const Trips& values) {
    const std::span<double> stored = lu.stored_values();
    std::fill(stored.begin(), stored.end(), 0.0);
    for (const Triplet& e : values) stored[static_cast<std::size_t>(lu.slot_of(e.row, e.col))] = e.value;
    return lu.refactor_stored_overwritten();
  };
  ASSERT_TRUE(place(*source, t).ok());
  ASSERT_TRUE(taker.take_factors_of(*source).ok());
  EXPECT_TRUE(taker.factored());
  Vec xs = b, xt = b;
  ASSERT_TRUE(source->solve_in_place(xs).ok() && taker.solve_in_place(xt).ok());
  EXPECT_EQ(xt, xs);
  const uint64_t taker_fresh = taker.fresh_factorizations(), source_fresh = source->fresh_factorizations();
  for (const Trips& values : sets) {
    ASSERT_TRUE(place(*source, values).ok() && place(taker, values).ok());
    xs = b, xt = b;
    ASSERT_TRUE(source->solve_in_place(xs).ok() && taker.solve_in_place(xt).ok());
    EXPECT_EQ(xt, xs);
    EXPECT_EQ(taker.fresh_factorizations() - taker_fresh, source->fresh_factorizations() - source_fresh);
  }
  EXPECT_GT(source->fresh_factorizations(), source_fresh);
}

// Row scaling applied to the stored values in place, or by the caller
// before, gives the factors and solutions of the library's own scaling bit
// for bit: over a run of value sets with rows of very different sizes, one
// of which breaks the kept pivots (a fresh factorisation), and with the
// ways mixed on one object.
TEST(SparseLu, InPlaceRowScalingMatchesTheLibrarysScalingBitForBit) {
  const std::size_t k = 6, n = k * k;
  const Trips t = grid_matrix(k);
  auto values_of = [&](int set) {
    Trips v = t;
    for (Triplet& e : v) {
      const double row_size = std::pow(10.0, static_cast<double>((e.row * 7 + set) % 9) - 4.0);
      e.value *= row_size * (1.0 + 0.1 * std::sin(0.37 * static_cast<double>(e.col + set)));
      // The fourth set makes the kept pivot of row 0 tiny.
      if (set == 3 && e.row == 0 && e.col == 0) e.value = 1e-30;
    }
    return v;
  };
  Vec b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::cos(0.5 * static_cast<double>(i)) * std::pow(3.0, i % 5);
  auto same_bits = [](const Vec& x, const Vec& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
  };
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "ordered" : "plain");
    auto library = SparseLu::new_with_ordering(n, pattern_of(t), ordered);
    auto here = SparseLu::new_with_ordering(n, pattern_of(t), ordered);
    auto caller = SparseLu::new_with_ordering(n, pattern_of(t), ordered);
    ASSERT_TRUE(library.ok() && here.ok() && caller.ok());
    for (int set = 0; set < 6; ++set) {
      SCOPED_TRACE("set " + std::to_string(set));
      const Trips v = values_of(set);
      for (SparseLu* lu : {&*library, &*here}) {
        std::span<double> stored = lu->stored_values();
        std::fill(stored.begin(), stored.end(), 0.0);
        for (const Triplet& e : v) stored[static_cast<std::size_t>(lu->slot_of(e.row, e.col))] = e.value;
      }
      {
        // The caller's scaling: each row's largest magnitude, then the
        // quotients; the fifth set is scaled in place instead.
        const std::span<double> scale = caller->row_scale();
        ASSERT_EQ(scale.size(), n);
        std::fill(scale.begin(), scale.end(), 1.0);
        if (set != 4) {
          std::fill(scale.begin(), scale.end(), 0.0);
          for (const Triplet& e : v) scale[e.row] = std::max(scale[e.row], std::abs(e.value));
        }
        std::span<double> stored = caller->stored_values();
        for (const Triplet& e : v)
          stored[static_cast<std::size_t>(caller->slot_of(e.row, e.col))] = e.value / scale[e.row];
        ASSERT_TRUE((set == 4 ? caller->refactor_stored_overwritten() : caller->refactor_stored_prescaled()).ok());
      }
      ASSERT_TRUE(library->refactor_stored_finite().ok());
      // The fifth set goes the library's way on both objects.
      ASSERT_TRUE((set == 4 ? here->refactor_stored_finite() : here->refactor_stored_overwritten()).ok());
      auto xl = library->solve_factored(b);
      auto xh = here->solve_factored(b);
      auto xc = caller->solve_factored(b);
      ASSERT_TRUE(xl.ok() && xh.ok() && xc.ok());
      EXPECT_TRUE(same_bits(*xl, *xh));
      EXPECT_TRUE(same_bits(*xl, *xc));
      // And it is a solution: each residual small against its row's terms.
      const Vec ax = multiply(n, v, *xh);
      Vec size(n, 0.0);
      for (const Triplet& e : v) size[e.row] += std::abs(e.value * (*xh)[e.col]);
      for (std::size_t i = 0; i < n; ++i) EXPECT_LE(std::abs(ax[i] - b[i]), 1e-12 * (size[i] + std::abs(b[i])));
      if (!ordered) {
        Vec il = b, ih = b;
        ASSERT_TRUE(library->solve_in_place(il).ok());
        ASSERT_TRUE(here->solve_in_place(ih).ok());
        EXPECT_TRUE(same_bits(il, ih));
        EXPECT_TRUE(same_bits(il, *xl));
      }
    }
  }
}

// A sparse unsymmetric matrix whose block triangular form has blocks of
// many sizes, singletons and entries between blocks: a diagonal of `diag`
// and, from a fixed pseudo-random sequence, about `per_row` entries per row.
Trips scattered_matrix(std::size_t n, std::size_t per_row, double diag, uint64_t seed) {
  uint64_t state = seed;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  Trips t;
  for (std::size_t i = 0; i < n; ++i) {
    t.push_back({i, i, diag + static_cast<double>(next() % 1000) / 1000.0});
    for (std::size_t q = 0; q < per_row; ++q) {
      const std::size_t j = next() % n;
      if (j != i) t.push_back({i, j, static_cast<double>(next() % 2001) / 1000.0 - 1.0});
    }
  }
  // Each position once.
  std::sort(t.begin(), t.end(), [](const Triplet& a, const Triplet& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  t.erase(std::unique(t.begin(), t.end(),
                      [](const Triplet& a, const Triplet& b) { return a.row == b.row && a.col == b.col; }),
          t.end());
  return t;
}

// Whether two vectors hold the same doubles bit for bit.
bool same_bits(const Vec& x, const Vec& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

// The values of `v` written into lu's stored values (repeated positions
// added) and refactored as overwritten ones: the error text, none when the
// refactorisation succeeds.
std::optional<std::string> refactor_overwritten(SparseLu& lu, const Trips& v) {
  std::span<double> stored = lu.stored_values();
  std::fill(stored.begin(), stored.end(), 0.0);
  for (const Triplet& e : v) stored[static_cast<std::size_t>(lu.slot_of(e.row, e.col))] += e.value;
  auto f = lu.refactor_stored_overwritten();
  return f.ok() ? std::nullopt : std::optional<std::string>(f.error());
}

// b solved in place by two objects without an explicit ordering, whose
// solutions must be the same bit for bit; the first object's solution.
Vec expect_same_in_place(const SparseLu& first, const SparseLu& second, const Vec& b) {
  Vec x1 = b, x2 = b;
  EXPECT_TRUE(first.solve_in_place(x1).ok());
  EXPECT_TRUE(second.solve_in_place(x2).ok());
  EXPECT_TRUE(same_bits(x1, x2));
  return x1;
}

// A matrix for the row-ordered copy's checks.
struct RowCopyCase {
  const char* name;
  std::size_t n;
  Trips t;
};

// Calls check(c, ordered, rows, library) for each case, without and with an
// explicit ordering, on two new objects over its pattern: one to keep a
// row-ordered copy of its factors, one to solve with the library's own.
template <class Check>
void on_object_pairs(const std::vector<RowCopyCase>& cases, Check&& check) {
  for (const RowCopyCase& c : cases) {
    for (bool ordered : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ordered ? " ordered" : " plain"));
      auto rows = SparseLu::new_with_ordering(c.n, pattern_of(c.t), ordered);
      auto library = SparseLu::new_with_ordering(c.n, pattern_of(c.t), ordered);
      ASSERT_TRUE(rows.ok() && library.ok());
      check(c, ordered, *rows, *library);
    }
  }
}

// Solves from the row-ordered copy of the factors are the library's bit for
// bit: over one block with fill, over block triangular forms with singletons
// and entries between blocks, with the library's row scaling and with the
// scaling done here, with and without an explicit ordering, after
// refactorisations and after fresh factorisations with pivoting. A copy is
// dropped when the factors change, so a solve never uses factors of values
// that are gone.
TEST(SparseLu, RowFactorsSolveAsTheLibraryBitForBit) {
  const std::vector<RowCopyCase> cases = {
      {"grid", 64, grid_matrix(8)},
      {"blocks", 300, scattered_matrix(300, 1, 2.0, 7)},
      {"pivoting", 120, scattered_matrix(120, 3, 0.0, 11)},
      {"triangular", 50, [] {
         Trips t;
         for (std::size_t i = 0; i < 50; ++i) {
           t.push_back({i, i, 2.0 + static_cast<double>(i % 3)});
           if (i + 3 < 50) t.push_back({i, i + 3, -1.0});
         }
         return t;
       }()},
  };
  on_object_pairs(cases, [&](const RowCopyCase& c, bool ordered, SparseLu& rows_lu,
                             SparseLu& library_lu) {
    SparseLu* rows = &rows_lu;
    SparseLu* library = &library_lu;
    Vec b(c.n);
    for (std::size_t i = 0; i < c.n; ++i) b[i] = std::sin(0.7 * static_cast<double>(i) + 0.2);
    // Sets factored with the kept pivot order: their copies take only the
    // values again into the structure of the one before.
    int kept_order = 0;
    for (int set = 0; set < 5; ++set) {
      SCOPED_TRACE("set " + std::to_string(set));
      const uint64_t fresh_before = rows->fresh_factorizations();
      Trips v = c.t;
      for (Triplet& e : v) {
        e.value *= 1.0 + 0.25 * std::cos(0.31 * static_cast<double>(e.row * 3 + e.col + 5 * set));
        // The third set breaks the kept pivots of the first rows.
        if (set == 2 && e.row == e.col && e.row < 5) e.value = 1e-14;
      }
      // The fourth set is row-scaled here, without the library's scaling.
      for (SparseLu* lu : {&*rows, &*library}) {
        if (set == 3) {
          std::span<double> stored = lu->stored_values();
          std::fill(stored.begin(), stored.end(), 0.0);
          for (const Triplet& e : v) stored[static_cast<std::size_t>(lu->slot_of(e.row, e.col))] += e.value;
          ASSERT_TRUE(lu->refactor_stored_overwritten().ok());
        } else {
          ASSERT_TRUE(lu->load_and_factor(v).ok());
        }
      }
      // A copy kept of the last values must not serve these.
      auto xl = library->solve_factored(b);
      auto stale = rows->solve_factored(b);
      ASSERT_TRUE(xl.ok() && stale.ok());
      EXPECT_TRUE(same_bits(*xl, *stale));
      if (set > 0 && rows->fresh_factorizations() == fresh_before) ++kept_order;
      ASSERT_TRUE(rows->keep_row_factors());
      for (int again = 0; again < 2; ++again) {
        auto xr = rows->solve_factored(b);
        ASSERT_TRUE(xr.ok());
        EXPECT_TRUE(same_bits(*xl, *xr));
      }
      if (!ordered) expect_same_in_place(*library, *rows, b);
      // And the answer is a solution: each residual small against its
      // row's terms.
      const Vec ax = multiply(c.n, v, *xl);
      Vec size(c.n, 0.0);
      for (const Triplet& e : v) size[e.row] += std::abs(e.value * (*xl)[e.col]);
      for (std::size_t i = 0; i < c.n; ++i) EXPECT_LE(std::abs(ax[i] - b[i]), 1e-10 * (size[i] + std::abs(b[i])));
    }
    EXPECT_GE(kept_order, 2);
    rows->discard_factors();
    EXPECT_FALSE(rows->keep_row_factors());
    EXPECT_FALSE(rows->solve_factored(b).ok());
  });
}

// The object's refactorisations and solves are the library's own bit for
// bit: the library factors and refactors the same stored columns alongside
// (afresh whenever the object pivots afresh) and solves with its own
// routine. Over one block with fill, a band whose substitutions run along
// the diagonal, block triangular forms with singletons and entries between
// blocks, and fresh factorisations with pivoting.
TEST(SparseLu, RefactorisationsAndSolvesAreTheLibrarysBitForBit) {
  const std::vector<RowCopyCase> cases = {
      {"grid", 64, grid_matrix(8)},
      {"band", 200, [] {
         Trips t;
         for (std::size_t i = 0; i < 200; ++i) {
           if (i > 0) t.push_back({i, i - 1, 1.0 + 0.01 * static_cast<double>(i % 7)});
           t.push_back({i, i, -2.0 - 0.003 * static_cast<double>(i)});
           if (i + 1 < 200) t.push_back({i, i + 1, 0.9});
           if (i + 2 < 200) t.push_back({i, i + 2, -0.1});
         }
         return t;
       }()},
      {"blocks", 300, scattered_matrix(300, 1, 2.0, 7)},
      {"pivoting", 120, scattered_matrix(120, 3, 0.0, 11)},
  };
  for (const RowCopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto lu = SparseLu::create(c.n, pattern_of(c.t));
    ASSERT_TRUE(lu.ok());
    std::vector<SparseLu::Index> ap(lu->stored_col_starts().begin(), lu->stored_col_starts().end());
    std::vector<SparseLu::Index> ai(lu->stored_rows().begin(), lu->stored_rows().end());
    klu_l_common common;
    klu_l_defaults(&common);
    klu_l_symbolic* symbolic = klu_l_analyze(static_cast<SparseLu::Index>(c.n), ap.data(), ai.data(), &common);
    ASSERT_NE(symbolic, nullptr);
    klu_l_numeric* numeric = nullptr;
    Vec b(c.n);
    for (std::size_t i = 0; i < c.n; ++i) b[i] = std::sin(0.7 * static_cast<double>(i) + 0.2);
    int refactored = 0;
    for (int set = 0; set < 4; ++set) {
      SCOPED_TRACE("set " + std::to_string(set));
      Trips v = c.t;
      for (Triplet& e : v) {
        e.value *= 1.0 + 0.25 * std::cos(0.31 * static_cast<double>(e.row * 3 + e.col + 5 * set));
        // The third set breaks the kept pivots of the first rows.
        if (set == 2 && e.row == e.col && e.row < 5) e.value = 1e-14;
      }
      const uint64_t fresh_before = lu->fresh_factorizations();
      ASSERT_TRUE(lu->load_and_factor(v).ok());
      Vec values(lu->stored_values().begin(), lu->stored_values().end());
      if (numeric != nullptr && lu->fresh_factorizations() == fresh_before) {
        ASSERT_TRUE(klu_l_refactor(ap.data(), ai.data(), values.data(), symbolic, numeric, &common));
        ++refactored;
      } else {
        if (numeric != nullptr) klu_l_free_numeric(&numeric, &common);
        numeric = klu_l_factor(ap.data(), ai.data(), values.data(), symbolic, &common);
        ASSERT_NE(numeric, nullptr);
      }
      Vec want = b;
      ASSERT_TRUE(klu_l_solve(symbolic, numeric, static_cast<SparseLu::Index>(c.n), 1, want.data(), &common));
      auto got = lu->solve_factored(b);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(same_bits(*got, want));
      Vec in_place = b;
      ASSERT_TRUE(lu->solve_in_place(in_place).ok());
      EXPECT_TRUE(same_bits(in_place, want));
    }
    EXPECT_GE(refactored, 1);
    klu_l_free_numeric(&numeric, &common);
    klu_l_free_symbolic(&symbolic, &common);
  }
}

// The solves in place of b give the copying solves' solutions bit for bit
// and their errors, and leave b as it was when they fail: on two objects
// with the same history, without and with an explicit ordering.
TEST(SparseLu, InPlaceSolvesAreTheCopyingOnes) {
  struct Call {
    const char* name;
    std::optional<Trips> load;  // solve (and solve_into) with these; else the factored solves
    Vec b;
  };
  const Call calls[] = {
      {"factored solve before any factorisation", std::nullopt, {1, 2, 3}},
      {"solve", kValues3, {1, 2, 3}},
      {"factored solve", std::nullopt, {-1, 0.5, 4}},
      {"factored solve of a short rhs", std::nullopt, {1, 2}},
      {"factored solve of a non-finite rhs", std::nullopt, {1, kNaN, 3}},
      {"solve of a non-finite rhs", kValues3, {kInf, 2, 3}},
      {"solve with a position outside the pattern", Trips{{1, 0, 1}}, {1, 2, 3}},
      {"solve of a long rhs", kValues3, {1, 2, 3, 4}},
      {"solve with new values", Trips{{0, 0, 5}, {1, 1, -3}, {2, 2, 4}, {0, 2, 2}, {2, 1, 1}}, {3, 1, 2}},
  };
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "ordered" : "plain");
    auto copying = SparseLu::new_with_ordering(3, kPattern3, ordered);
    auto in_place = SparseLu::new_with_ordering(3, kPattern3, ordered);
    ASSERT_TRUE(copying.ok() && in_place.ok());
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      auto want = c.load ? copying->solve(*c.load, c.b) : copying->solve_factored(c.b);
      Vec x = c.b;
      auto got = c.load ? in_place->solve_into(*c.load, x) : in_place->solve_factored_into(x);
      ASSERT_EQ(got.ok(), want.ok());
      if (want.ok()) {
        EXPECT_TRUE(same_bits(x, *want));
      } else {
        EXPECT_EQ(got.error(), want.error());
        EXPECT_TRUE(same_bits(x, c.b));
      }
    }
  }
}

// Refactorisations of values scaled here, on an object that keeps a
// row-ordered copy, give the library's factors bit for bit: after each set
// of values its solutions are those of an object that never kept a copy,
// also when the copy is not asked for again, and both objects keep or give
// up the pivot order together: at a zero pivot of the kept order, at a
// degraded pivot ratio and at a matrix that is singular in any order.
TEST(SparseLu, RefactorisationsOfARowCopyAreTheLibrarysBitForBit) {
  // A 2 x 2 block ahead of a chain, so that one set can zero its kept
  // pivots exactly: [[0, 1], [1, 0]] has none on its diagonal.
  Trips chain = {{0, 0, 2.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 2.0}};
  for (std::size_t i = 2; i < 40; ++i) {
    chain.push_back({i, i, 3.0});
    chain.push_back({i, i - 1, -1.0});
    if (i + 1 < 40) chain.push_back({i, i + 1, -1.0});
  }
  chain.push_back({1, 2, 0.5});
  chain.push_back({2, 1, 0.5});
  const std::vector<RowCopyCase> cases = {
      {"grid", 64, grid_matrix(8)},
      {"blocks", 300, scattered_matrix(300, 1, 2.0, 7)},
      {"pivoting", 120, scattered_matrix(120, 3, 0.0, 11)},
      {"chain", 40, chain},
  };
  enum class Set { Plain, ZeroPivot, Degraded, Singular };
  const Set sets[] = {Set::Plain, Set::Plain,    Set::ZeroPivot, Set::Plain,
                      Set::Degraded, Set::Plain, Set::Singular,  Set::Plain};
  on_object_pairs(cases, [&](const RowCopyCase& c, bool, SparseLu& rows_lu, SparseLu& library_lu) {
    SparseLu* rows = &rows_lu;
    SparseLu* library = &library_lu;
    Vec b(c.n);
    for (std::size_t i = 0; i < c.n; ++i) b[i] = std::cos(0.3 * static_cast<double>(i) - 0.4);
    int kept = 0;
    for (std::size_t set = 0; set < std::size(sets); ++set) {
      SCOPED_TRACE("set " + std::to_string(set));
      Trips v = c.t;
      for (Triplet& e : v)
        e.value *= 1.0 + 0.2 * std::sin(0.17 * static_cast<double>(e.row * 5 + e.col + 7 * set));
      const bool chain_block = std::string(c.name) == "chain";
      for (Triplet& e : v) {
        if (sets[set] == Set::ZeroPivot && chain_block && e.row < 2 && e.col < 2)
          e.value = e.row == e.col ? 0.0 : 1.0;
        if (sets[set] == Set::Degraded && e.row == e.col && e.row % 7 == 0) e.value *= 1e-12;
        if (sets[set] == Set::Singular && e.row == 0) e.value = 0.0;
      }
      const uint64_t fresh_before = rows->fresh_factorizations();
      std::optional<std::string> errors[2];
      int o = 0;
      for (SparseLu* lu : {&*rows, &*library}) errors[o++] = refactor_overwritten(*lu, v);
      EXPECT_EQ(errors[0], errors[1]);
      EXPECT_EQ(rows->fresh_factorizations(), library->fresh_factorizations());
      EXPECT_EQ(rows->factored(), library->factored());
      if (sets[set] == Set::Singular) {
        EXPECT_TRUE(errors[0].has_value());
        continue;
      }
      ASSERT_FALSE(errors[0].has_value()) << *errors[0];
      if (set > 0 && rows->fresh_factorizations() == fresh_before) ++kept;
      // The zeroed pivots cannot be kept.
      if (sets[set] == Set::ZeroPivot && std::string(c.name) == "chain") {
        EXPECT_EQ(rows->fresh_factorizations(), fresh_before + 1);
      }
      // The copy is asked for only after the first set and after fresh
      // factorisations; the refactorisations between keep it themselves.
      if (set == 0 || rows->fresh_factorizations() != fresh_before) {
        ASSERT_TRUE(rows->keep_row_factors());
      }
      auto xl = library->solve_factored(b);
      auto xr = rows->solve_factored(b);
      ASSERT_TRUE(xl.ok() && xr.ok());
      EXPECT_TRUE(same_bits(*xl, *xr));
      const Vec ax = multiply(c.n, v, *xl);
      Vec size(c.n, 0.0);
      for (const Triplet& e : v) size[e.row] += std::abs(e.value * (*xl)[e.col]);
      for (std::size_t i = 0; i < c.n; ++i) EXPECT_LE(std::abs(ax[i] - b[i]), 1e-9 * (size[i] + std::abs(b[i])));
    }
    EXPECT_GE(kept, 2);
  });
}

// A row-ordered copy refactored on one thread and solved with on another,
// as a helper that factors ahead of the steps that solve leaves it: each
// refactorisation takes over lines the other thread has read, on its own or
// after claim_row_factors, and the solutions stay the library's bit for
// bit, whether the thread that refactors changes from set to set or stays
// the solves' own.
TEST(SparseLu, RowCopyRefactoredOnAnotherThreadSolvesAsTheLibrary) {
  const std::vector<RowCopyCase> cases = {
      {"grid", 64, grid_matrix(8)},
      {"blocks", 300, scattered_matrix(300, 1, 2.0, 7)},
      {"pivoting", 120, scattered_matrix(120, 3, 0.0, 11)},
  };
  // Per set, where its refactorisation runs: on the solves' thread, on a
  // thread of its own, or there after the copy was claimed (twice, as a
  // caller may).
  enum class At { Here, Elsewhere, Claimed };
  const At sets[] = {At::Here, At::Elsewhere, At::Claimed, At::Here, At::Elsewhere, At::Claimed, At::Here, At::Here};
  on_object_pairs(cases, [&](const RowCopyCase& c, bool, SparseLu& rows, SparseLu& library) {
    Vec b(c.n);
    for (std::size_t i = 0; i < c.n; ++i) b[i] = std::cos(0.45 * static_cast<double>(i) + 0.3);
    int kept = 0;
    for (std::size_t set = 0; set < std::size(sets); ++set) {
      SCOPED_TRACE("set " + std::to_string(set));
      Trips v = c.t;
      for (Triplet& e : v)
        e.value *= 1.0 + 0.15 * std::sin(0.29 * static_cast<double>(e.row * 3 + e.col + 11 * set));
      const uint64_t fresh_before = rows.fresh_factorizations();
      std::optional<std::string> failed;
      if (sets[set] == At::Here) {
        failed = refactor_overwritten(rows, v);
      } else {
        std::thread helper([&] {
          if (sets[set] == At::Claimed) {
            rows.claim_row_factors();
            rows.claim_row_factors();
          }
          failed = refactor_overwritten(rows, v);
        });
        helper.join();
      }
      ASSERT_FALSE(failed.has_value()) << *failed;
      ASSERT_FALSE(refactor_overwritten(library, v).has_value());
      if (set > 0 && rows.fresh_factorizations() == fresh_before) ++kept;
      if (set == 0) {
        ASSERT_TRUE(rows.keep_row_factors());
      }
      for (int again = 0; again < 2; ++again) {
        auto xl = library.solve_factored(b);
        auto xr = rows.solve_factored(b);
        ASSERT_TRUE(xl.ok() && xr.ok());
        EXPECT_TRUE(same_bits(*xl, *xr));
      }
    }
    // Every set after the first kept the pivot order, so each was a
    // refactorisation of the copy.
    EXPECT_EQ(kept, static_cast<int>(std::size(sets)) - 1);
  });
}

// Values the caller scaled itself, factored and then solved from the
// row-ordered copy, which divides each entry of b by its row's scale as it
// reads it: the solutions are those of the library's own scaling and solve
// bit for bit, for rows of very different sizes, through row permutations
// (the scale goes with the row of b, not with its pivot position) and over
// block triangular forms, after fresh factorisations and refactorisations.
TEST(SparseLu, RowCopySolvesOfPrescaledValuesAreTheLibrarysBitForBit) {
  const std::vector<RowCopyCase> cases = {
      {"grid", 64, grid_matrix(8)},
      {"blocks", 300, scattered_matrix(300, 1, 2.0, 7)},
      {"pivoting", 120, scattered_matrix(120, 3, 0.0, 11)},
  };
  on_object_pairs(cases, [&](const RowCopyCase& c, bool ordered, SparseLu& caller_lu, SparseLu& library_lu) {
    SparseLu* caller = &caller_lu;
    SparseLu* library = &library_lu;
    Vec b(c.n);
    for (std::size_t i = 0; i < c.n; ++i) b[i] = std::sin(0.9 * static_cast<double>(i) + 0.1) * std::pow(7.0, i % 4);
    for (int set = 0; set < 4; ++set) {
      SCOPED_TRACE("set " + std::to_string(set));
      Trips v = c.t;
      for (Triplet& e : v)
        e.value *= std::pow(10.0, static_cast<double>((e.row * 5 + set) % 7) - 3.0) *
                   (1.0 + 0.2 * std::cos(0.23 * static_cast<double>(e.row + 3 * e.col + set)));
      std::span<double> stored = library->stored_values();
      std::fill(stored.begin(), stored.end(), 0.0);
      for (const Triplet& e : v) stored[static_cast<std::size_t>(library->slot_of(e.row, e.col))] = e.value;
      ASSERT_TRUE(library->refactor_stored_finite().ok());
      const std::span<double> scale = caller->row_scale();
      std::fill(scale.begin(), scale.end(), 0.0);
      for (const Triplet& e : v) scale[e.row] = std::max(scale[e.row], std::abs(e.value));
      std::span<double> own = caller->stored_values();
      for (const Triplet& e : v)
        own[static_cast<std::size_t>(caller->slot_of(e.row, e.col))] = e.value / scale[e.row];
      ASSERT_TRUE(caller->refactor_stored_prescaled().ok());
      ASSERT_TRUE(caller->keep_row_factors());
      auto xl = library->solve_factored(b);
      auto xc = caller->solve_factored(b);
      ASSERT_TRUE(xl.ok() && xc.ok());
      EXPECT_TRUE(same_bits(*xl, *xc));
      if (!ordered) {
        EXPECT_TRUE(same_bits(expect_same_in_place(*library, *caller, b), *xl));
      }
    }
  });
}

// A failed numeric factorisation discards the factors: solving afterwards
// must not return the solution of the previous matrix.
TEST(SparseLu, FailedFactorisationClearsFactored) {
  struct Case {
    std::string name;
    Trips bad;
  };
  const std::vector<Case> cases = {
      {"numerically singular", {{0, 0, 1}, {2, 2, 1}, {2, 1, -1}}},
      {"a zero column", {{0, 0, 1}, {2, 2, 1}, {0, 2, 1}}},
  };
  for (bool ordered : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (ordered ? " (ordered)" : ""));
      auto lu = SparseLu::new_with_ordering(3, kPattern3, ordered);
      ASSERT_TRUE(lu.ok());
      ASSERT_TRUE(lu->load_and_factor(kValues3).ok());
      EXPECT_EQ(error_text(lu->load_and_factor(c.bad)), "sparse numeric: singular matrix");
      EXPECT_FALSE(lu->factored());
      EXPECT_EQ(error_text(lu->solve_factored(Vec{5, 6, 10})), "sparse: solve_factored called before factor");
      // A later successful factorisation works again.
      ASSERT_TRUE(lu->load_and_factor(kValues3).ok());
      auto s = lu->solve_factored(Vec{5, 6, 10});
      ASSERT_TRUE(s.ok());
      expect_vec_near(*s, Vec{1, 2, 3}, 1e-14);
    }
  }
  // Errors found before the numeric step leave the previous factors in use.
  auto lu = SparseLu::create(3, kPattern3);
  ASSERT_TRUE(lu.ok());
  ASSERT_TRUE(lu->load_and_factor(kValues3).ok());
  EXPECT_FALSE(lu->load_and_factor(Trips{{0, 0, kNaN}}).ok());
  EXPECT_TRUE(lu->factored());
  auto s = lu->solve_factored(Vec{5, 6, 10});
  ASSERT_TRUE(s.ok());
  expect_vec_near(*s, Vec{1, 2, 3}, 1e-14);
}

TEST(SparseLu, StructurallySingularPattern) {
  // Column 1 holds no entry: analysis succeeds, every factorisation fails.
  auto lu = SparseLu::create(2, Pattern{{0, 0}, {1, 0}});
  ASSERT_TRUE(lu.ok());
  EXPECT_EQ(error_text(lu->solve(Trips{{0, 0, 1}, {1, 0, 1}}, Vec{1, 1})), "sparse numeric: singular matrix");
}

// A pattern given column by column solves as the same positions do, and a
// column form that is not one is refused before the analysis.
TEST(SparseLu, ColumnFormAnalysis) {
  using Cols = std::vector<SparseLu::Index>;
  // [[4, 1, 0], [0, 3, 2], [1, 0, 5]] by columns.
  auto lu = SparseLu::new_from_columns(3, Cols{0, 2, 4, 6}, Cols{0, 2, 0, 1, 1, 2});
  ASSERT_TRUE(lu.ok()) << lu.error();
  const Trips a = {{0, 0, 4}, {0, 1, 1}, {1, 1, 3}, {1, 2, 2}, {2, 0, 1}, {2, 2, 5}};
  auto x = lu->solve(a, Vec{5, 5, 6});
  ASSERT_TRUE(x.ok()) << x.error();
  for (double v : *x) EXPECT_NEAR(v, 1.0, 1e-14);
  struct Case {
    std::size_t n;
    Cols starts, rows;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2, {0, 1}, {0}, "sparse build: 2 column starts for 2 columns and 1 entries"},
      {2, {0, 1, 3}, {0}, "sparse build: 3 column starts for 2 columns and 1 entries"},
      {2, {0, 2, 1}, {0}, "sparse build: column 1 starts after its end"},
      {2, {0, 1, 2}, {0, 2}, "sparse build: entry (2,1) outside the 2 x 2 matrix"},
      {2, {0, 2, 2}, {1, 1}, "sparse build: rows of column 0 not ascending"},
      {2, {0, 2, 2}, {1, 0}, "sparse build: rows of column 0 not ascending"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(SparseLu::new_from_columns(c.n, c.starts, c.rows)), c.text);
}

TEST(SparseLu, EmptySystem) {
  auto lu = SparseLu::create(0, Pattern{});
  ASSERT_TRUE(lu.ok());
  EXPECT_EQ(error_text(lu->solve_factored(Vec{})), "sparse: solve_factored called before factor");
  auto s = lu->solve(Trips{}, Vec{});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->empty());
  EXPECT_EQ(error_text(lu->solve(Trips{{0, 0, 1}}, Vec{})), "sparse: (0,0) outside the pattern");
  // The equilibrated solve of order 0 does not look at its inputs.
  auto e = lu->solve_equilibrated(Trips{{0, 0, kNaN}}, Vec{kNaN, 1}, 3);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
}

// Rows scaled by 1e8 and 1e-8: the equilibrated solve recovers the solution.
TEST(SparseLu, EquilibratedSolveOfABadlyScaledSystem) {
  const std::size_t k = 6, n = k * k;
  Trips t = grid_matrix(k);
  for (Triplet& e : t) e.value *= (e.row % 2 == 0) ? 1e8 : 1e-8;
  Vec x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 1.0 + 0.25 * static_cast<double>(i % 7);
  const Vec b = multiply(n, t, x);
  auto lu = SparseLu::create(n, pattern_of(t));
  ASSERT_TRUE(lu.ok());
  auto s = lu->solve_equilibrated(t, b, 3);
  ASSERT_TRUE(s.ok()) << s.error();
  expect_vec_near(*s, x, 1e-12);
}

// A first solution that meets the residual bound is returned as it is.
TEST(SparseLu, RefinementLeavesAnAccurateSolutionUnchanged) {
  auto lu = SparseLu::create(3, kPattern3);
  ASSERT_TRUE(lu.ok());
  const Vec b = {5, 6, 10};
  auto none = lu->solve_equilibrated(kValues3, b, 0);
  auto three = lu->solve_equilibrated(kValues3, b, 3);
  ASSERT_TRUE(none.ok() && three.ok());
  EXPECT_EQ(*three, *none);
  expect_vec_near(*three, Vec{1, 2, 3}, 1e-15);
}

// The load keeps the later of two values at one position while the residual
// subtracts every triplet, so the factors belong to a matrix different from
// the one the residual measures. That makes the outcome of each correction
// exact and predictable: with values (v, 1) at the 1 × 1 position, the
// factored matrix is 1, the residual's matrix is 1 + v, b = 1 and x0 = 1;
// a correction is x' = x + (1 − (1 + v)·x).
TEST(SparseLu, RefinementAcceptsOnlyCorrectionsThatReduceTheResidual) {
  struct Case {
    std::string name;
    double v;
    std::size_t steps;
    double x;
  };
  const std::vector<Case> cases = {
      // v = 1.5: x' = 1 − 1.5 = −0.5 with residual 2.25 > 1.5: rejected.
      {"non-reducing correction rejected", 1.5, 3, 1.0},
      // v = 1.0: x' = 0 with residual 1, equal to the first: rejected.
      {"equal residual rejected", 1.0, 3, 1.0},
      // v = 0.5: residuals halve, each correction is accepted:
      // x = 1 → 0.5 → 0.75 → 0.625.
      {"reducing corrections accepted, one step", 0.5, 1, 0.5},
      {"reducing corrections accepted, three steps", 0.5, 3, 0.625},
      {"no refinement", 1.5, 0, 1.0},
  };
  auto lu = SparseLu::create(1, Pattern{{0, 0}});
  ASSERT_TRUE(lu.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = lu->solve_equilibrated(Trips{{0, 0, c.v}, {0, 0, 1.0}}, Vec{1.0}, c.steps);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s->size(), 1u);
    EXPECT_NEAR((*s)[0], c.x, 1e-15);
  }
}

// The diagnostic lines, whole, and the switch looked up at every construction
// and every solve: switching it while the process runs takes effect at once.
TEST(SparseLu, DebugLinesFollowTheSwitch) {
  const char* old = std::getenv("KIVO_SPARSE_DEBUG");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const std::regex construction(R"(\[sparse\] n=3 nnz=4 threads=1 symbolic=[0-9]+\.[0-9]{3}s)");
  const std::regex timing(R"(\[sparse\]   numeric\+solve=[0-9]+\.[0-9]{3}s)");
  const Pattern pattern = {{0, 0}, {1, 1}, {2, 2}, {0, 0}};
  const Trips diagonal = {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}};
  std::vector<std::string> lines;
  {
    kivo_core::sink::Capture cap;
    unsetenv("KIVO_SPARSE_DEBUG");
    auto quiet = SparseLu::create(3, pattern);
    ASSERT_TRUE(quiet.ok());
    setenv("KIVO_SPARSE_DEBUG", "", 1);
    ASSERT_TRUE(quiet->solve(diagonal, Vec{1, 1, 1}).ok());  // line 1: set since construction
    auto lu = SparseLu::create(3, pattern);                  // line 2
    ASSERT_TRUE(lu.ok());
    ASSERT_TRUE(lu->solve(diagonal, Vec{1, 1, 1}).ok());     // line 3
    // A failed solve prints no timing line.
    EXPECT_FALSE(lu->solve(Trips{{0, 0, 1}}, Vec{1, 1, 1}).ok());
    unsetenv("KIVO_SPARSE_DEBUG");
    ASSERT_TRUE(lu->solve(diagonal, Vec{1, 1, 1}).ok());
    lines = cap.lines();
  }
  if (saved) setenv("KIVO_SPARSE_DEBUG", saved->c_str(), 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], timing)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], construction)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], timing)) << lines[2];
}

// The readable factors satisfy P·A·Q = L·U entry by entry, and the
// in-place solve agrees with the copying one.
TEST(SparseLu, ExtractedFactorsReproduceTheMatrix) {
  const std::size_t n = 4;
  // Row pivoting is needed: a(0,0) = 0.
  const Trips a = {{0, 1, 2}, {0, 3, 1}, {1, 0, 1}, {1, 1, 1}, {2, 0, 3}, {2, 2, 1},
                   {3, 2, -2}, {3, 3, 4}, {1, 2, 0.5}, {2, 3, -1}};
  Pattern p;
  for (const Triplet& t : a) p.push_back({t.row, t.col});
  auto lu = SparseLu::new_for_factors(n, p);
  ASSERT_TRUE(lu.ok()) << lu.error();
  auto values = lu->stored_values();
  const auto cols = lu->stored_col_starts();
  const auto rows = lu->stored_rows();
  std::vector<std::vector<double>> dense(n, std::vector<double>(n, 0.0));
  for (const Triplet& t : a) dense[t.row][t.col] = t.value;
  for (std::size_t j = 0; j < n; ++j)
    for (auto k = cols[j]; k < cols[j + 1]; ++k) values[k] = dense[rows[k]][j];
  ASSERT_TRUE(lu->factor_stored().ok());
  SparseLu::Factors f;
  ASSERT_TRUE(lu->extract_factors(f).ok());
  EXPECT_EQ(f.col_perm, lu->analysis_column_order());
  std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0)), u = l;
  for (std::size_t j = 0; j < n; ++j) {
    EXPECT_EQ(f.l_rows[f.l_col_start[j]], static_cast<SparseLu::Index>(j));  // unit diagonal first
    EXPECT_EQ(f.u_rows[f.u_col_start[j + 1] - 1], static_cast<SparseLu::Index>(j));  // diagonal last
    for (auto k = f.l_col_start[j]; k < f.l_col_start[j + 1]; ++k) l[f.l_rows[k]][j] = f.l_vals[k];
    for (auto k = f.u_col_start[j]; k < f.u_col_start[j + 1]; ++k) u[f.u_rows[k]][j] = f.u_vals[k];
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double lu_ij = 0.0;
      for (std::size_t k = 0; k < n; ++k) lu_ij += l[i][k] * u[k][j];
      EXPECT_NEAR(lu_ij, dense[f.row_perm[i]][f.col_perm[j]], 1e-14) << i << "," << j;
    }
  Vec b = {1, 2, 3, 4};
  auto plain = SparseLu::create(n, p);
  auto x = plain->solve(a, b);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(lu->solve_in_place(b).ok());
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(b[i], (*x)[i], 1e-13);

  // A zero column is singular, reported as an error.
  for (std::size_t k = cols[0]; k < static_cast<std::size_t>(cols[1]); ++k) values[k] = 0.0;
  EXPECT_EQ(lu->factor_stored().error(), "singular matrix");
  EXPECT_FALSE(lu->factored());
  EXPECT_EQ(lu->solve_in_place(b).error(), "sparse: solve_in_place called before factor");
}

}  // namespace
}  // namespace kivo_numeric::sparse_lu
