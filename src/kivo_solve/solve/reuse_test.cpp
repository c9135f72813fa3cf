/*
 * Checks that a reused model gives the same answers as one built afresh, and that unsuccessful
 * solves leave its stored state alone. A ten-row chain drives both rebuild paths of set_param, and
 * a one-unknown quadratic moves between solvable and unsolvable by changing its constant.
 */
#include "kivo_solve/solve/reuse.hpp"

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::reuse {
namespace {

using namespace kivo_structure::test_support;
using Vec = std::vector<double>;

TEST(ReusableSteady, RebuildRule) {
  struct Case {
    uint64_t rows, params, eqs;
    bool all;
  };
  // The first two cases sit on either side of the limit 40 (42 and 36). The last two overflow: the
  // row × parameter product in one, 4 × eqs in the other.
  for (const Case& c : {Case{7, 6, 10, true}, Case{6, 6, 10, false}, Case{0, 6, 10, false},
                        Case{UINT64_MAX, 2, 10, true}, Case{1, 1, UINT64_MAX, false}})
    EXPECT_EQ(full_rebuild(c.rows, c.params, c.eqs), c.all) << c.rows << " " << c.params << " " << c.eqs;
}

// x_i = k·x_{i-1} + c_i over ten rows: the parameter k sits in seven rows, the
// gain g (twice in one row) in one.
struct Chain {
  Flat f;
  SymId k, g;
  // There are six parameters (k, g and c0 to c3) and ten rows, so k gives 7 × 6 = 42 > 40 and a
  // full rebuild, while g gives 1 × 6 = 6 and a single-row one.
  Chain() {
    k = param(f, "k", 2.0);
    // A two-component path, reachable through set_param as "stage__g".
    g = f.symbols.intern(std::vector<std::string>{"stage", "g"});
    f.params.insert_or_assign(g, 1.0);
    std::vector<SymId> c;
    for (int i = 0; i < 4; ++i) c.push_back(param(f, "c" + std::to_string(i), 1.0));
    std::vector<SymId> x;
    for (int i = 0; i < 10; ++i) x.push_back(var(f, "x" + std::to_string(i), VarRole::Algebraic, 0.0));
    f.push_eq(eq(RExpr::mul(S(x[0]), RExpr::mul(S(g), S(g))), C(1.0)));
    for (int i = 1; i < 10; ++i) {
      RExpr prev = i <= 7 ? RExpr::mul(S(k), S(x[i - 1])) : S(x[i - 1]);
      f.push_eq(eq(S(x[i]), RExpr::add(std::move(prev), S(c[i % 4]))));
    }
  }
};

TEST(ReusableSteady, ParameterChangesMatchAFreshSolve) {
  Chain m;
  auto s = ReusableSteady::create(m.f);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->param_rows.at(m.k), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(s->param_rows.at(m.g), (std::vector<uint32_t>{0}));
  auto first = s->solve();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(s->last_solution, **first);

  EXPECT_FALSE(s->set_param("nothing", 1.0));
  EXPECT_TRUE(s->set_param("k", 0.5));         // seven rows: everything rebuilt
  EXPECT_TRUE(s->set_param("stage__g", 2.0));  // one row rebuilt
  auto again = s->solve();
  ASSERT_TRUE(again.ok() && again->has_value());

  Chain fresh;
  fresh.f.params.insert_or_assign(fresh.k, 0.5);
  fresh.f.params.insert_or_assign(fresh.g, 2.0);
  // The parameters were written directly into the map, so the folded rows are set back to the
  // unfolded ones before the model is built.
  fresh.f.folded_eqs = fresh.f.eqs;
  auto want = ReusableSteady::create(fresh.f);
  ASSERT_TRUE(want.ok());
  auto expected = want->solve();
  ASSERT_TRUE(expected.ok() && expected->has_value());
  ASSERT_EQ((*again)->size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR((**again)[i], (**expected)[i], 1e-10) << i;
  // Row 0 reads x0·g·g = 1, so g = 2 gives 1/4.
  EXPECT_NEAR((**again)[0], 0.25, 1e-12);
}

TEST(ReusableSteady, WrongLengthAndNonConvergenceKeepTheLastSolution) {
  Flat f;
  SymId p = param(f, "p", -4.0);
  SymId x = var(f, "x", VarRole::Algebraic, 1.0);
  f.push_eq(RExpr::add(RExpr::mul(S(x), S(x)), S(p)));
  auto s = ReusableSteady::create(f);
  ASSERT_TRUE(s.ok());
  auto r = s->solve();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_NEAR((**r)[0], 2.0, 1e-10);
  const auto kept = s->last_solution;
  const uint32_t iters = s->last_iters;
  EXPECT_GT(iters, 0u);

  // An empty start against one unknown is an error, unlike non-convergence, which returns no
  // solution.
  auto short_start = s->solve_from(Vec{});
  ASSERT_FALSE(short_start.ok());
  EXPECT_EQ(short_start.error().text(), "not square: 1 equations vs 0 unknowns");
  EXPECT_EQ(s->last_solution, kept);

  ASSERT_TRUE(s->set_param("p", 1.0));  // x² + 1 = 0: no real root
  auto none = s->solve();
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(s->last_solution, kept);
  EXPECT_EQ(s->last_iters, iters);

  // The start is still the kept solution 2: a full Newton step on x² - 9 goes to 2 + 5/4 = 3.25,
  // on the side of the root 3 rather than -3.
  ASSERT_TRUE(s->set_param("p", -9.0));
  auto back = s->solve();
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_NEAR((**back)[0], 3.0, 1e-10);
}

// With no symbols the name index is empty, and set_param returns before any lookup.
TEST(ReusableSteady, EmptySymbolTableKnowsNoName) {
  auto s = ReusableSteady::create(Flat{});
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->set_param("p", 1.0));
}

}  // namespace
}  // namespace kivo_solve::solve::reuse
