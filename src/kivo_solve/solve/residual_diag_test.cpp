#include "kivo_solve/solve/residual_diag.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::residual_diag {
namespace {

using namespace kivo_structure::test_support;
using Terms = std::vector<std::pair<std::string, double>>;

// Rows chosen so that every rank class and a tie of opposite signs occur.
struct Ranked {
  Flat f;
  SymId x, y, d, t, p;
  Ranked() {
    t = f.symbols.intern("t");
    f.time = t;
    x = var(f, "a.x", VarRole::State, 0.0);
    y = var(f, "y", VarRole::Algebraic, 0.0);
    d = var(f, "d", VarRole::Discrete, 0.0);
    p = param(f, "p", 4.0);
    f.eqs = {
        eq(S(y), C(1.0)),                                                  // 0: y - 1
        RExpr::sub(RExpr::der(x), RExpr::mul(S(x), S(x))),                 // 1: der(x) - x*x
        RExpr::call("no_such_function", {S(y)}),                           // 2: fails -> NaN
        RExpr::div(C(1.0), RExpr::sub(S(y), C(2.0))),                      // 3: 1/(y-2) at y=2: inf
        RExpr::add(RExpr::add(S(p), S(t)), RExpr::add(S(d), S(y))),        // 4: p + t + d + y
        RExpr::sub(C(0.0), RExpr::add(S(x), RExpr::add(S(x), S(x)))),      // 5: -(3x)
        C(0.5),                                                            // 6: no unknown
    };
  }
};

TEST(InitialResidualReport, RanksNanThenInfinityThenMagnitudeKeepingRowOrderOnTies) {
  Ranked m;
  // a.x = 2/3 makes row 5 read -2 and row 1 read -4/9; y = 2 makes row 0 read 1,
  // row 3 infinite and row 4 read p + t + d + y = 4 + 0 + 9 + 2.
  const std::vector<double> x = {2.0 / 3.0, 2.0, 9.0};
  const auto all = initial_residual_report_at(m.f, x, 100);
  ASSERT_EQ(all.size(), 7u);
  std::vector<uint64_t> order;
  for (const auto& e : all) order.push_back(e.eq_index);
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 3, 4, 5, 0, 6, 1}));
  EXPECT_TRUE(std::isnan(all[0].residual));
  EXPECT_EQ(all[0].terms, (Terms{{"y", 2.0}}));  // a failing row keeps its text and terms
  EXPECT_EQ(all[0].expr, "no_such_function(y)");
  EXPECT_TRUE(std::isinf(all[1].residual));
  EXPECT_DOUBLE_EQ(all[3].residual, -2.0);  // sign kept
  EXPECT_EQ(all[3].terms, (Terms{{"a.x", 2.0 / 3.0}}));  // mentioned three times, listed once
  // Parameters, the time and discrete unknowns are evaluated but never listed.
  EXPECT_DOUBLE_EQ(all[2].residual, 15.0);
  EXPECT_EQ(all[2].terms, (Terms{{"y", 2.0}}));
  EXPECT_TRUE(all[5].terms.empty());
  // The derivative reads 0 and shows as 0.
  EXPECT_EQ(all[6].expr, "(0 - (a.x * a.x))");
  EXPECT_DOUBLE_EQ(all[6].residual, -4.0 / 9.0);

  const auto top = initial_residual_report_at(m.f, x, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[2].eq_index, 4u);
  EXPECT_TRUE(initial_residual_report_at(m.f, x, 0).empty());
  EXPECT_TRUE(initial_residual_report_at(Flat{}, x, 8).empty());
}

TEST(InitialResidualReport, EqualMagnitudesOfEitherSignKeepRowOrder) {
  Flat f;
  SymId a = var(f, "a");
  f.eqs = {eq(S(a), C(-2.0)), eq(S(a), C(2.0)), eq(C(1.0), S(a))};
  const auto r = initial_residual_report_at(f, std::vector<double>{0.0}, 8);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].eq_index, 0u);
  EXPECT_DOUBLE_EQ(r[0].residual, 2.0);
  EXPECT_EQ(r[1].eq_index, 1u);
  EXPECT_DOUBLE_EQ(r[1].residual, -2.0);
}

TEST(InitialResidualReport, ShortPointReadsZeroAndListsOnlyCoveredUnknowns) {
  Flat f;
  SymId a = var(f, "a");
  SymId b = var(f, "b");
  f.eqs = {RExpr::add(S(a), RExpr::add(S(b), C(1.0)))};
  const auto shorter = initial_residual_report_at(f, std::vector<double>{3.0}, 8);
  ASSERT_EQ(shorter.size(), 1u);
  EXPECT_DOUBLE_EQ(shorter[0].residual, 4.0);
  EXPECT_EQ(shorter[0].terms, (Terms{{"a", 3.0}}));
  const auto longer = initial_residual_report_at(f, std::vector<double>{3.0, 5.0, 99.0}, 8);
  EXPECT_DOUBLE_EQ(longer[0].residual, 9.0);
  EXPECT_EQ(longer[0].terms, (Terms{{"a", 3.0}, {"b", 5.0}}));
}

}  // namespace
}  // namespace kivo_solve::solve::residual_diag
