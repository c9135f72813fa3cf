// Tests of the causal state-Jacobian pattern and the coloured differences:
// exact patterns against the union over shared algebraic unknowns, the
// models that have none, and difference quotients against known Jacobians.
#include "kivo_solve/solve/integrator/state_jac.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_solve/solve/integrator/radau_dae.hpp"
#include "kivo_solve/solve/integrator/radau_dae_fixture.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::integrator::state_jac {
namespace {

using namespace kivo_structure::test_support;
using P = std::pair<std::size_t, std::size_t>;

std::vector<std::size_t> state_positions(const Flat& f) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < f.vars.size(); ++i)
    if (f.vars[i].role == VarRole::State) out.push_back(i);
  return out;
}

// The tridiagonal pattern of n states.
std::vector<P> tridiagonal(std::size_t n) {
  std::vector<P> out;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t c = k == 0 ? 0 : k - 1; c <= k + 1 && c < n; ++c) out.emplace_back(k, c);
  return out;
}

// Every derivative equals the sum of all states through one algebraic s.
Flat summed(std::size_t n) {
  Flat f;
  std::vector<SymId> x;
  for (std::size_t i = 0; i < n; ++i) x.push_back(var(f, "x" + std::to_string(i), VarRole::State));
  const SymId s = var(f, "s", VarRole::Algebraic);
  RExpr sum = S(x[0]);
  for (std::size_t i = 1; i < n; ++i) sum = RExpr::add(sum, S(x[i]));
  f.push_eq(eq(S(s), sum));
  for (std::size_t i = 0; i < n; ++i) f.push_eq(eq(RExpr::der(x[i]), S(s)));
  return f;
}

// x0' = a with a = x1 + b and b = x2; x1' = -x1; x2' = b - x2: the
// derivative of x0 reaches x2 through a block that another block feeds.
Flat fed_chain() {
  Flat f;
  const SymId x0 = var(f, "x0", VarRole::State);
  const SymId x1 = var(f, "x1", VarRole::State);
  const SymId x2 = var(f, "x2", VarRole::State);
  const SymId a = var(f, "a", VarRole::Algebraic);
  const SymId b = var(f, "b", VarRole::Algebraic);
  f.push_eq(eq(S(a), RExpr::add(S(x1), S(b))));
  f.push_eq(eq(S(b), S(x2)));
  f.push_eq(eq(RExpr::der(x0), S(a)));
  f.push_eq(eq(RExpr::der(x1), RExpr::neg(S(x1))));
  f.push_eq(eq(RExpr::der(x2), RExpr::sub(S(b), S(x2))));
  return f;
}

TEST(CausalStateJacobian, PatternFollowsTheCausalOrder) {
  struct Case {
    std::string name;
    Flat model;
    std::vector<P> pattern;
    std::size_t colors;
    std::size_t union_colors;  // the union over shared algebraic unknowns
  };
  std::vector<Case> cases;
  cases.push_back({"shared algebraic", radau_dae::fixture::shared_algebraic(), {{0, 0}, {0, 2}, {1, 1}, {1, 2}, {2, 2}}, 2, 3});
  cases.push_back({"fed chain", fed_chain(), {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 2}}, 3, 3});
  cases.push_back({"alias chain of 12", radau_dae::fixture::AliasLadder(12).f, tridiagonal(12), 3, 12});
  cases.push_back({"alias chain of 40", radau_dae::fixture::AliasLadder(40).f, tridiagonal(40), 3, 40});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto states = state_positions(c.model);
    const std::size_t n = states.size();
    auto got = causal_state_jac_coloring(c.model, states, n);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->pattern, c.pattern);
    EXPECT_EQ(got->ncolors, c.colors);
    // Columns of one colour never share a row.
    for (std::size_t colour = 0; colour < got->ncolors; ++colour) {
      std::vector<int> rows(n, 0);
      for (const auto& [r, col] : got->color_entries[colour]) EXPECT_EQ(++rows[r], 1) << "row " << r;
    }
    EXPECT_EQ(radau_dae::infer_state_jac_coloring(c.model, states, n).ncolors, c.union_colors);
    // The right-hand side's incidence and causal order give the same.
    auto rhs = rhs::ExplicitRhs::create(c.model);
    ASSERT_TRUE(rhs.ok());
    auto lent = causal_state_jac_coloring(c.model, states, n, &*rhs);
    ASSERT_TRUE(lent.has_value());
    EXPECT_EQ(lent->pattern, c.pattern);
    EXPECT_EQ(lent->color_groups, got->color_groups);
  }
}

TEST(CausalStateJacobian, NothingWithoutAMatchingOrPastAThirdOfTheMatrix) {
  struct Case {
    std::string name;
    Flat model;
  };
  std::vector<Case> cases;
  // x0's derivative occurs in no row: the rows cannot be matched.
  Flat unmatched = radau_dae::fixture::AliasLadder(12).f;
  for (auto& row : unmatched.eqs) {
    bool has_x0 = false;
    row.for_each_deriv([&](SymId s, uint32_t) { has_x0 = has_x0 || s == unmatched.vars[0].sym; });
    if (has_x0) row = eq(S(unmatched.vars[1].sym), S(unmatched.vars[1].sym));
  }
  cases.push_back({"unmatched derivative", std::move(unmatched)});
  cases.push_back({"every state in every row", summed(100)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto states = state_positions(c.model);
    EXPECT_FALSE(causal_state_jac_coloring(c.model, states, states.size()).has_value());
    auto rhs = rhs::ExplicitRhs::create(c.model);
    ASSERT_TRUE(rhs.ok());
    EXPECT_FALSE(causal_state_jac_coloring(c.model, states, states.size(), &*rhs).has_value());
  }
}

TEST(ColoredDifferences, QuotientsOfALinearRightHandSide) {
  // f(x) = A·x on the tridiagonal pattern, A_kc = 10·k + c + 1, with an
  // entry of exactly zero at (2, 3) that the pattern still lists.
  const std::size_t n = 6;
  std::vector<std::vector<std::size_t>> rows(n);
  for (const auto& [r, c] : tridiagonal(n)) rows[r].push_back(c);
  const StateJacColoring coloring = coloring_of_rows(rows, n);
  ASSERT_EQ(coloring.ncolors, 3u);
  auto a = [](std::size_t r, std::size_t c) { return r == 2 && c == 3 ? 0.0 : 10.0 * double(r) + double(c) + 1.0; };
  const RhsFn f = [&](double, std::span<const double> x) -> kivo_core::Result<std::vector<double>, std::string> {
    std::vector<double> y(n, 0.0);
    for (const auto& [r, c] : coloring.pattern) y[r] += a(r, c) * x[c];
    return y;
  };
  struct Case {
    std::vector<double> x;
    double floor;
  };
  for (const Case& c : {Case{{0, 0, 0, 0, 0, 0}, 1.0}, Case{{3, -2, 0.5, 0, 7, 1e-3}, 1e-2}}) {
    ColoredDifferences differences(coloring, n, c.floor);
    uint64_t calls = 0;
    auto got = differences(f, 0.0, c.x, calls);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(calls, coloring.ncolors + 1);
    ASSERT_EQ(got->size(), coloring.pattern.size());
    for (const Triplet& e : *got) {
      if (e.row == 2 && e.col == 3) {
        EXPECT_EQ(e.value, 0.0);  // kept, and exactly zero
      } else {
        EXPECT_NEAR(e.value, a(e.row, e.col), 1e-5) << e.row << "," << e.col;
      }
    }
  }
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::state_jac
