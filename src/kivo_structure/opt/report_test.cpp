#include "kivo_structure/opt/report.hpp"

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_structure::opt::report {
namespace {

using namespace kivo_structure::test_support;
using kivo_core::rexpr::RExpr;

TEST(Explain, HeaderEliminatedDeadAndNotes) {
  Flat f;
  OptReport r;
  r.vars_before = r.vars_after = 2;
  r.eqs_before = r.eqs_after = 3;
  EXPECT_EQ(explain(r, f), "[opt] KIVO_OPT=none  vars 2 -> 2  eqs 3 -> 3\n");

  const SymId x = var(f, "x"), y = var(f, "m.y");
  r.level = OptLevel{4};
  r.passes = {"O1 alias: 1 alias(es) eliminated (vars 1)"};
  r.eliminated.emplace(y, RExpr::add(S(x), C(1)));
  r.dead = {{x, 2.0}, {x, 0.5}, {x, 1e-7}};
  r.notes = {"a note"};
  EXPECT_EQ(explain(r, f),
            "[opt] KIVO_OPT=all  vars 2 -> 2  eqs 3 -> 3\n"
            "[opt] O1 alias: 1 alias(es) eliminated (vars 1)\n"
            "[opt]   eliminated `m.y` := (x + 1)\n"
            "[opt]   dead `x` (init 2)\n"
            "[opt]   dead `x` (init 0.5)\n"
            "[opt]   dead `x` (init 0.0000001)\n"
            "[opt]   note: a note\n");

  kivo_core::sink::Capture cap;
  emit(r, f);
  ASSERT_EQ(cap.lines().size(), 7u);
  EXPECT_EQ(cap.lines()[2], "[opt]   eliminated `m.y` := (x + 1)");
}

TEST(Explain, AtMostHundredEliminatedLines) {
  for (int n : {100, 101}) {
    SCOPED_TRACE(n);
    Flat f;
    OptReport r;
    for (int i = 0; i < n; ++i) r.eliminated.emplace(f.symbols.intern("v" + std::to_string(i)), C(i));
    const std::string text = explain(r, f);
    std::size_t lines = 0, eliminated = 0;
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
    for (std::size_t at = 0; (at = text.find("eliminated `", at)) != std::string::npos; ++at) ++eliminated;
    EXPECT_EQ(eliminated, 100u);
    EXPECT_EQ(lines, n == 100 ? 101u : 102u);
    EXPECT_EQ(text.find("[opt]   ... (+1 more eliminated)\n") != std::string::npos, n == 101);
    // Ascending symbol order: v0 first.
    EXPECT_NE(text.find("[opt]   eliminated `v0` := 0\n[opt]   eliminated `v1` := 1\n"), std::string::npos);
  }
}

struct ReconstructFixture : ::testing::Test {
  Flat before;  // unknowns a, b, c, d, s before optimisation
  SymId a = var(before, "a", VarRole::Algebraic, 7);
  SymId b = var(before, "b", VarRole::Algebraic, 8);
  SymId c = var(before, "c", VarRole::Algebraic, 9);
  SymId d = var(before, "d", VarRole::Algebraic, 10);
  SymId s = var(before, "s", VarRole::State, 11);
  Flat simplified;
  OptReport report;

  void SetUp() override {
    simplified = before;
    simplified.time = simplified.symbols.intern("time");
    simplified.vars = {before.vars[2], before.vars[4]};  // c and s stay
  }
  Reconstruction run(std::vector<double> solution, const Point& point = {}) {
    auto r = reconstruct(before.vars, simplified, report, solution, point);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : Reconstruction{};
  }
};

TEST_F(ReconstructFixture, AliasesChainsAndStartValues) {
  // a := b (O1), b := 2·c (O2), d removed by O4.
  report.eliminated.emplace(a, S(b));
  report.eliminated.emplace(b, RExpr::mul(C(2), S(c)));
  report.dead = {{d, 10}};
  const auto r = run({1.75, 0.0});
  EXPECT_EQ(r.values, (std::vector<double>{3.5, 3.5, 1.75, 10, 0.0}));
  EXPECT_TRUE(r.unresolved.empty());
}

TEST_F(ReconstructFixture, TimeAndDerivatives) {
  report.eliminated.emplace(a, RExpr::mul(S(*simplified.time), S(c)));
  report.eliminated.emplace(b, RExpr::add(RExpr::der(s), C(1)));
  // A steady point: time 0, derivatives 0.
  EXPECT_EQ(run({3, 5}).values, (std::vector<double>{0, 1, 3, 10, 5}));
  // A stored point at t = 2 with derivative values.
  const std::vector<double> derivs = {0, 4};
  EXPECT_EQ(run({3, 5}, Point{2.0, derivs}).values, (std::vector<double>{6, 5, 3, 10, 5}));
  // At t = 2 without derivatives the derivative definition is not evaluated.
  const auto r = run({3, 5}, Point{2.0, std::nullopt});
  EXPECT_EQ(r.values, (std::vector<double>{6, 8, 3, 10, 5}));
  EXPECT_EQ(r.unresolved, (std::vector<Unresolved>{
                              {b, "its definition reads a derivative and the point carries no derivative values"}}));
}

TEST_F(ReconstructFixture, FailuresKeepStartValuesAndAreListed) {
  report.eliminated.emplace(a, RExpr::call("no_such_function", {S(c)}));
  const auto r = run({3, 5});
  EXPECT_EQ(r.values[0], 7);
  ASSERT_EQ(r.unresolved.size(), 1u);
  EXPECT_EQ(r.unresolved[0].sym, a);

  const std::vector<double> short_solution = {1};
  const auto err = reconstruct(before.vars, simplified, report, short_solution);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "reconstruct: the solution has 1 value(s) but the simplified model has 2 unknown(s)");
}

}  // namespace
}  // namespace kivo_structure::opt::report
