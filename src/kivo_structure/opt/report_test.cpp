#include "kivo_structure/opt/report.hpp"

#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>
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

// fill on a solution whose entries outside solution_entries are NaN gives
// the same values: the listed entries are all it reads.
void expect_reads_only_listed(Reconstructor& prepared, std::vector<double> solution, const Point& point,
                              const std::vector<double>& want) {
  const std::vector<std::size_t> entries = prepared.solution_entries();
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
  for (std::size_t i = 0; i < solution.size(); ++i)
    if (!std::binary_search(entries.begin(), entries.end(), i)) solution[i] = std::nan("");
  std::vector<double> out(want.size());
  ASSERT_TRUE(prepared.fill(solution, point, out).ok());
  EXPECT_THAT(out, testing::Pointwise(testing::NanSensitiveDoubleEq(), want));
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

// The prepared reconstruction gives reconstruct's values for any subset of
// the wanted unknowns, in any order, point after point with its tables
// reused: a chain through an unwanted definition, time, a parameter,
// derivatives with and without values, a definition that never evaluates
// and values that are not numbers at some points.
TEST_F(ReconstructFixture, PreparedReconstructionMatchesReconstruct) {
  report.eliminated.emplace(a, RExpr::call("no_such_function", {S(c)}));                 // never evaluates
  const SymId k = simplified.symbols.intern("k");
  simplified.params.insert_or_assign(k, 3.0);
  report.eliminated.emplace(b, RExpr::mul(RExpr::mul(S(*simplified.time), RExpr::call("sqrt", {S(c)})), S(k)));  // t·√c·k
  report.eliminated.emplace(d, RExpr::add(RExpr::der(s), S(b)));                             // d := s' + b
  const std::vector<std::vector<std::size_t>> subsets = {{0, 1, 2, 3, 4}, {0}, {3}, {4, 0}, {2, 2, 3}, {}};
  const std::vector<double> derivs = {0, 4};
  struct PointCase {
    std::vector<double> solution;
    Point point;
  };
  const std::vector<PointCase> points = {
      {{3, 5}, Point{}},
      {{3, 5}, Point{2.0, derivs}},
      {{3, 5}, Point{2.0, std::nullopt}},
      {{-4, 5}, Point{1.0, derivs}},  // √c is not a number
      {{9, 1}, Point{0.5, derivs}},
  };
  for (const auto& subset : subsets) {
    std::vector<VarInfo> wanted;
    for (std::size_t i : subset) wanted.push_back(before.vars[i]);
    Reconstructor prepared(wanted, simplified, report);
    std::vector<double> out(wanted.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "subset of " << subset.size() << ", point " << k);
      const auto full = reconstruct(wanted, simplified, report, points[k].solution, points[k].point);
      ASSERT_TRUE(full.ok());
      ASSERT_TRUE(prepared.fill(points[k].solution, points[k].point, out).ok());
      EXPECT_THAT(out, testing::Pointwise(testing::NanSensitiveDoubleEq(), full->values));
      expect_reads_only_listed(prepared, points[k].solution, points[k].point, full->values);
    }
  }
  // The same refusals as reconstruct.
  Reconstructor prepared(before.vars, simplified, report);
  std::vector<double> out(before.vars.size());
  const std::vector<double> one = {1};
  const auto short_solution = prepared.fill(one, Point{}, out);
  ASSERT_FALSE(short_solution.ok());
  EXPECT_EQ(short_solution.error(), reconstruct(before.vars, simplified, report, one).error());
  const std::vector<double> two = {1, 2};
  const auto short_derivs = prepared.fill(two, Point{0.0, one}, out);
  ASSERT_FALSE(short_derivs.ok());
  EXPECT_EQ(short_derivs.error(), "reconstruct: the point has 1 derivative value(s) but the simplified model has 2 unknown(s)");
}

// Wanted unknowns that need no definition take their values straight from
// their bases: kept unknowns from the solution, a parameter its value, the
// time the point's time, an unknown the simplified model lost (and a symbol
// beyond its table) the start value; the same as reconstruct at every point,
// also beside definitions that the wanted unknowns do not read.
TEST_F(ReconstructFixture, PreparedReconstructionWithoutDefinitionsMatchesReconstruct) {
  const SymId k = simplified.symbols.intern("k");
  simplified.params.insert_or_assign(k, 3.0);
  const VarInfo as_param{k, VarRole::Algebraic, 4.0};
  const VarInfo as_time{*simplified.time, VarRole::Algebraic, 5.0};
  const VarInfo beyond{SymId{static_cast<uint32_t>(simplified.symbols.size() + 7)}, VarRole::Algebraic, 6.0};
  struct Case {
    std::vector<VarInfo> wanted;
    bool unread_definition;
  };
  const std::vector<Case> cases = {
      {{before.vars[2], before.vars[4]}, false},
      {{before.vars[4], before.vars[0], before.vars[2], before.vars[4]}, false},
      {{as_param, as_time, beyond, before.vars[1]}, false},
      {{before.vars[2], as_time}, true},
  };
  const std::vector<double> derivs = {0, 4};
  const std::vector<std::pair<std::vector<double>, Point>> points = {
      {{3, 5}, Point{}}, {{-4, 2}, Point{1.5, std::nullopt}}, {{9, 1}, Point{0.25, derivs}}};
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    OptReport r;
    if (cases[ci].unread_definition) r.eliminated.emplace(b, RExpr::add(S(c), C(1)));
    Reconstructor prepared(cases[ci].wanted, simplified, r);
    std::vector<double> out(cases[ci].wanted.size());
    for (std::size_t p = 0; p < points.size(); ++p) {
      SCOPED_TRACE(testing::Message() << "case " << ci << ", point " << p);
      const auto full = reconstruct(cases[ci].wanted, simplified, r, points[p].first, points[p].second);
      ASSERT_TRUE(full.ok());
      ASSERT_TRUE(prepared.fill(points[p].first, points[p].second, out).ok());
      EXPECT_EQ(out, full->values);
      expect_reads_only_listed(prepared, points[p].first, points[p].second, full->values);
    }
  }
}

}  // namespace
}  // namespace kivo_structure::opt::report
