/*
 * Checks the numerical pieces the variable-order BDF integrator is built from, one group of tests
 * per piece. Residual evaluation and the coloured iteration matrix run on small tape models whose
 * derivatives are known by hand. The predictor is checked against polynomials, and then serves as
 * the reference for the kept difference table; in the same way the triplet form of the matrix is
 * the reference for the form that reuses storage, and the scalar norm terms for the two-lane ones.
 * Where two forms must be interchangeable the comparison is exact, elsewhere it allows a small
 * tolerance.
 */
#include "kivo_solve/solve/integrator/bdf.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_solve/solve/integrator/bdf_lanes.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::integrator::bdf {
namespace {

using namespace kivo_structure::test_support;
using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// x' + x·z = 0 and z − x² = 0 over tapes, x a state and z algebraic, with a
// parameter p read from the base table and the time symbol.
struct TwoRowModel {
  Flat f;
  SymId t, x, z, p;
  // One tape per residual row, in row order; tests append further rows here after construction.
  std::vector<EvalTape> tapes;
  // Holds one value per symbol, addressed by symbol index, and supplies whatever is not an
  // unknown, such as p.
  Vec base;
  // Position i of y and yp belongs to the symbol slots[i], and is_diff runs in the same order, so
  // a new unknown has to extend both.
  std::vector<std::size_t> slots;
  bool is_diff[2] = {true, false};
  // Scratch tables as long as base. They are members, so successive evaluations share them and
  // leftovers from one call could reach the next.
  Vec values, derivs;
  TwoRowModel() {
    t = f.symbols.intern("time");
    x = var(f, "x", VarRole::State, 1.0);
    z = var(f, "z", VarRole::Algebraic, 0.0);
    p = param(f, "p", 3.0);
    // Row 0: x' + x·z + p·t, row 1: z − x².
    f.eqs = {RExpr::add(RExpr::add(RExpr::der(x), RExpr::mul(S(x), S(z))), RExpr::mul(S(p), S(t))),
             eq(S(z), RExpr::mul(S(x), S(x)))};
    for (const auto& row : f.eqs) tapes.push_back(EvalTape::compile(row));
    // Sized once the four symbols exist, because p and the slots index into it. A symbol added to
    // the model later needs base, values and derivs resized.
    base.assign(f.symbols.size(), 0.0);
    base[p.index()] = 3.0;
    slots = {x.index(), z.index()};
    values.assign(base.size(), 0.0);
    derivs.assign(base.size(), 0.0);
  }
  kivo_core::Result<Vec, std::string> eval(double time, const Vec& y, const Vec& yp) {
    return eval_bdf_tapes({}, time, y, yp, base, slots, is_diff, t.index(), tapes, values, derivs);
  }
};

// The point gives every term of row 0 its own size: x' = 4, x·z = 1.5·0.5 = 0.75 and p·t = 3·2 =
// 6, so a term that is missing or read from the wrong table shows in the sum. The 100 is a
// derivative for the algebraic z and must have no effect.
TEST(EvalBdfTapes, ReadsTimeStatesDerivativesAndBase) {
  TwoRowModel m;
  auto r = m.eval(2.0, {1.5, 0.5}, {4.0, 100.0});
  ASSERT_TRUE(r.ok()) << r.error();
  // The algebraic unknown's derivative is never written: row 1 has none to read.
  EXPECT_DOUBLE_EQ((*r)[0], 4.0 + 0.75 + 6.0);
  EXPECT_DOUBLE_EQ((*r)[1], 0.5 - 2.25);
  // Scratch from a previous call does not leak into the next one.
  auto again = m.eval(0.0, {0.0, 0.0}, {0.0, 0.0});
  ASSERT_TRUE(again.ok());
  // With time, states and derivatives all zero, p = 3 is multiplied by t = 0, so a time, state or
  // derivative left from the first call is what could make a row non-zero.
  EXPECT_EQ(*again, (Vec{0.0, 0.0}));
}

TEST(EvalBdfTapes, FirstEvaluationErrorIsItsText) {
  TwoRowModel m;
  // The two model rows before it evaluate without trouble at this point, so the error must come
  // from the third tape and end the whole evaluation.
  m.tapes.push_back(EvalTape::compile(RExpr::call("no_such_function", {S(m.x)})));
  auto r = m.eval(0.0, {1.0, 1.0}, {0.0, 0.0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kivo_eval::render(kivo_eval::EvalError{kivo_eval::EvalError::Kind::UnknownFunction,
                                                               "no_such_function"}));
}

TEST(BuildPredictor, StartPathExtrapolatesStatesAndHoldsAlgebraics) {
  const Vec t_hist = {1.0};
  const std::vector<Vec> y_hist = {{2.0, 5.0}};
  const bool is_diff[] = {true, false};
  // The step is h = 1.5 − 1.0 = 0.5. The state moves along its slope to 2 + 0.5·3 = 3.5, while the
  // algebraic unknown stays at 5 with slope 0 although yp holds 7 for it.
  const BdfPredictor p = build_predictor(t_hist, y_hist, Vec{3.0, 7.0}, is_diff, 1, 1.5);
  EXPECT_EQ(p.y_pred, (Vec{3.5, 5.0}));
  EXPECT_EQ(p.yp_pred, (Vec{3.0, 0.0}));
  EXPECT_EQ(p.top_difference, (Vec{0.0, 0.0}));
  // With a single accepted point there is no second distance to measure, so psi[1] is twice the
  // step, 2·0.5 = 1. The leading coefficient is alpha = 1/0.5 = 2.
  EXPECT_EQ(p.psi, (Vec{0.5, 1.0}));
  EXPECT_DOUBLE_EQ(p.alpha, 2.0);
}

TEST(BuildPredictor, DividedDifferencesReproduceAPolynomialOfTheOrder) {
  // y = t² − 3t on unequal steps: order 2 predicts value and slope exactly,
  // algebraic components included.
  auto y_of = [](double t) { return t * t - 3.0 * t; };
  const Vec t_hist = {0.0, 0.3, 1.0};
  std::vector<Vec> y_hist;
  for (double t : t_hist) y_hist.push_back({y_of(t), 2.0 * y_of(t)});
  const bool is_diff[] = {true, false};
  const double t_new = 1.4;
  // Order 5 is asked for, but three points carry at most order 2. The derivatives passed in are
  // zero, so the slope expected below, 2·1.4 − 3 = −0.2, has to come from the history.
  const BdfPredictor p = build_predictor(t_hist, y_hist, Vec{0.0, 0.0}, is_diff, 5, t_new);  // cut to 2
  ASSERT_EQ(p.psi.size(), 3u);
  EXPECT_NEAR(p.psi[0], 0.4, 1e-15);
  EXPECT_NEAR(p.psi[2], 1.4, 1e-15);
  // psi[j] is the distance from t_new back to the j-th newest point: 0.4, 1.1 and 1.4. At order 2
  // alpha sums the reciprocals of the first two.
  EXPECT_NEAR(p.alpha, 1.0 / 0.4 + 1.0 / 1.1, 1e-12);
  EXPECT_NEAR(p.y_pred[0], y_of(t_new), 1e-12);
  EXPECT_NEAR(p.y_pred[1], 2.0 * y_of(t_new), 1e-12);
  EXPECT_NEAR(p.yp_pred[0], 2.0 * t_new - 3.0, 1e-12);
  EXPECT_NEAR(p.top_difference[0], 1.0, 1e-12);  // the second divided difference of t²

  // Equal steps h at order 2: alpha = 1.5/h.
  const Vec eq_t = {0.0, 0.1, 0.2};
  const std::vector<Vec> eq_y = {{0.0}, {1.0}, {2.0}};
  const bool one[] = {true};
  // The distances are 0.1 and 0.2, so alpha = 10 + 5 = 15.
  EXPECT_NEAR(build_predictor(eq_t, eq_y, Vec{0.0}, one, 2, 0.3).alpha, 1.5 / 0.1, 1e-9);
}

TEST(BdfDifferences, KeptDifferencesPredictAsTheWholeTriangle) {
  // Uneven steps over more points than the table keeps, every order: the
  // kept table and the predictor rebuilt from the history agree bit for bit.
  const Vec steps = {0.1, 0.25, 0.05, 0.3, 0.2, 0.15, 0.4, 0.1, 0.35, 0.22};
  // The middle component is algebraic, yet both predictors must treat it as they do the states
  // once there are two or more points.
  const bool is_diff[] = {true, false, true};
  std::vector<double> t_hist = {0.0};
  std::vector<Vec> y_hist = {{1.0, -2.0, 0.5}};
  BdfDifferences kept;
  kept.reset(t_hist[0], y_hist[0]);
  // Reused for every order and step, so values or sizes left by an earlier, higher order would
  // show up as a mismatch.
  BdfPredictor got;
  for (double h : steps) {
    const double t = t_hist.back() + h;
    y_hist.push_back({std::sin(3.0 * t), std::exp(-t) * 2.0, t * t * t - t});
    t_hist.push_back(t);
    // The table gets the same points in the same order as the history; it has no other source for
    // its differences.
    kept.push(t, y_hist.back());
    // Early on the order exceeds what the points allow, for example order 5 with two points, so
    // both sides also have to cut it alike.
    for (std::size_t order = 1; order <= 5; ++order) {
      SCOPED_TRACE(testing::Message() << "points " << t_hist.size() << ", order " << order);
      const double t_new = t + 0.7 * h;
      const BdfPredictor want = build_predictor(t_hist, y_hist, Vec{0.0, 0.0, 0.0}, is_diff, order, t_new);
      Vec y_copy, yp_copy;
      // The optional outputs receive the predicted values and slopes; the second call without them
      // must leave the same vectors in the predictor itself.
      kept.predict(order, t_new, got, &y_copy, &yp_copy);
      EXPECT_EQ(y_copy, want.y_pred);
      EXPECT_EQ(yp_copy, want.yp_pred);
      kept.predict(order, t_new, got);
      EXPECT_EQ(got.y_pred, want.y_pred);
      EXPECT_EQ(got.yp_pred, want.yp_pred);
      EXPECT_EQ(got.top_difference, want.top_difference);
      EXPECT_EQ(got.psi, want.psi);
      EXPECT_EQ(got.alpha, want.alpha);
    }
  }
}

TEST(ColouredJacobian, MatchesTheIterationMatrixByColour) {
  TwoRowModel m;
  const std::vector<std::vector<std::size_t>> rows = {{0, 1}, {0, 1}};
  // Columns that occur in a common row need different colours. Both rows hold x and z, so each
  // column gets its own.
  const std::vector<uint32_t> colors = {0, 1};
  const auto entries = build_color_entries(rows, colors, 2);
  ASSERT_EQ(entries.size(), 2u);
  // Each colour lists its (row, column) positions, which tell the assembly which column a change
  // in a row belongs to.
  EXPECT_EQ(entries[0], (std::vector<Position>{{0, 0}, {1, 0}}));
  EXPECT_EQ(entries[1], (std::vector<Position>{{0, 1}, {1, 1}}));
  const std::vector<std::vector<std::size_t>> groups = {{0}, {1}};

  const Vec y = {1.5, 0.5}, yp = {0.2, 0.0};
  Vec yw(2), ypw(2);
  auto j = assemble_bdf_colored_jacobian({}, 0.0, y, yp, 2.0, m.base, m.slots, m.is_diff, m.t.index(), m.tapes,
                                         groups, entries, 4, m.values, m.derivs, yw, ypw);
  ASSERT_TRUE(j.ok()) << j.error();
  // dF/dy + 2·dF/dy' = [[z + 2, x], [−2x, 1]].
  const double want[2][2] = {{2.5, 1.5}, {-3.0, 1.0}};
  // Checked first because the loop below would pass on an empty or shortened list.
  ASSERT_EQ(j->size(), 4u);
  for (const Triplet& e : *j) EXPECT_NEAR(e.value, want[e.row][e.col], 1e-5) << e.row << "," << e.col;

  // With no colours only the base evaluation runs.
  auto none = assemble_bdf_colored_jacobian({}, 0.0, y, yp, 2.0, m.base, m.slots, m.is_diff, m.t.index(),
                                            m.tapes, {}, {}, 0, m.values, m.derivs, yw, ypw);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Row 0 is a·0, whose derivative is exactly zero, so its entry is left out. Row 1 is sqrt(b) at b
// = −1, which gives NaN; that entry must stay, so that a bad matrix is not mistaken for a sparse
// one.
TEST(ColouredJacobian, DropsExactZerosKeepsNaNAndPassesErrors) {
  Flat f;
  SymId a = var(f, "a", VarRole::Algebraic, 0.0);
  SymId b = var(f, "b", VarRole::Algebraic, 0.0);
  std::vector<EvalTape> tapes = {EvalTape::compile(RExpr::mul(S(a), C(0.0))),
                                 EvalTape::compile(RExpr::call("sqrt", {S(b)}))};
  const Vec base(f.symbols.size(), 0.0);
  const std::vector<std::size_t> slots = {a.index(), b.index()};
  const bool is_diff[] = {false, false};
  const std::vector<std::vector<std::size_t>> rows = {{0}, {1}};
  const std::vector<uint32_t> colors = {0, 0};  // no shared row: one colour
  const auto entries = build_color_entries(rows, colors, 1);
  const std::vector<std::vector<std::size_t>> groups = {{0, 1}};
  Vec values(base.size()), derivs(base.size()), yw(2), ypw(2);
  auto j = assemble_bdf_colored_jacobian({}, 0.0, Vec{1.0, -1.0}, Vec{0.0, 0.0}, 1.0, base, slots, is_diff,
                                         std::nullopt, tapes, groups, entries, 2, values, derivs, yw, ypw);
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ((*j)[0].row, 1u);
  EXPECT_TRUE(std::isnan((*j)[0].value));

  // The failing row has no position in entries, yet its error must still surface. b is now 1, so
  // sqrt is finite and cannot be the cause.
  tapes.push_back(EvalTape::compile(RExpr::call("no_such_function", {S(a)})));
  auto bad = assemble_bdf_colored_jacobian({}, 0.0, Vec{1.0, 1.0}, Vec{0.0, 0.0}, 1.0, base, slots, is_diff,
                                           std::nullopt, tapes, groups, entries, 2, values, derivs, yw, ypw);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("no_such_function"), std::string::npos);
}

TEST(ColouredJacobian, IntoFormMatchesTheTripletForm) {
  // The into form over one program and value tables that already hold the
  // point gives the triplet form's entries bit for bit, errors with the same
  // text (of the unperturbed rows and of a perturbed one), and leaves the
  // tables holding the point.
  TwoRowModel m;
  // Interned after the model was built, hence the resizes that follow and the local is_diff of
  // three flags in place of the model's two.
  const SymId a = var(m.f, "a", VarRole::Algebraic, 1.0);
  m.base.resize(m.f.symbols.size(), 0.0);
  m.values.resize(m.base.size());
  m.derivs.resize(m.base.size());
  m.slots.push_back(a.index());
  const bool is_diff[] = {true, false, false};
  // Row 2 calls an unknown function once `a` leaves 1.
  m.tapes.push_back(EvalTape::compile(
      RExpr::if_else(RExpr::sub(S(a), C(1.0)), RExpr::call("no_such_function", {S(a)}), RExpr::mul(S(a), S(m.x)))));
  const std::vector<std::vector<std::size_t>> rows = {{0, 1}, {0, 1}, {0, 2}};
  // z and a can share colour 1 because no row contains both: z occurs in rows 0 and 1, a in row 2.
  const std::vector<uint32_t> colors = {0, 1, 1};
  const auto entries = build_color_entries(rows, colors, 2);
  const std::vector<std::vector<std::size_t>> groups = {{0}, {1, 2}};
  // Leaves a at exactly 1 throughout, so row 2 stays on its a·x branch; with the other grouping
  // the perturbation of colour 1 moves a and triggers the unknown function.
  const std::vector<std::vector<std::size_t>> groups_without_a = {{0}, {1}};
  const std::vector<FixedEntry> fixed = {{2, 2, 0.5, 0.0}, {1, 1, 0.0, 0.0}};
  struct Case {
    const char* label;
    Vec y;
    const std::vector<std::vector<std::size_t>>* groups;
    const char* error;  // a part of the error text, or null
    const std::vector<std::vector<Position>>* entries = nullptr;  // null: every colour's
  };
  const std::vector<std::vector<std::size_t>> no_groups;
  // Two colours with nothing to fill. Those cases expect success at a = 1 even though the groups
  // contain a, so a colour without entries must not lead to a perturbed evaluation that fails.
  const std::vector<std::vector<Position>> no_entries(2);
  const std::vector<Case> cases = {
      {"entries", {1.5, 0.5, 1.0}, &groups_without_a, nullptr},
      {"a perturbed row fails", {1.5, 0.5, 1.0}, &groups, "no_such_function"},
      {"the unperturbed rows fail", {1.5, 0.5, 2.0}, &groups, "no_such_function"},
      {"fixed entries alone", {1.5, 0.5, 1.0}, &no_groups, nullptr},
      {"fixed entries alone, the rows fail", {1.5, 0.5, 2.0}, &no_groups, "no_such_function"},
      {"colours without entries", {1.5, 0.5, 1.0}, &groups, nullptr, &no_entries},
      {"colours without entries, the rows fail", {1.5, 0.5, 2.0}, &groups, "no_such_function", &no_entries},
  };
  const Vec yp = {0.2, 0.0, 0.0};
  const double time = 0.25;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Vec yw(3), ypw(3);
    const auto& colour_entries = c.entries != nullptr ? *c.entries : entries;
    auto want = assemble_bdf_colored_jacobian({}, time, c.y, yp, 2.0, m.base, m.slots, is_diff, m.t.index(),
                                              m.tapes, *c.groups, colour_entries, 8, m.values, m.derivs, yw, ypw,
                                              fixed);
    // The into form expects the point to be in the tables already, so it is loaded by hand: base
    // values first, then time, the unknowns, and derivatives for the differential ones.
    Vec values = m.base, derivs(m.base.size(), 0.0);
    values[m.t.index()] = time;
    for (std::size_t i = 0; i < 3; ++i) {
      values[m.slots[i]] = c.y[i];
      if (is_diff[i]) derivs[m.slots[i]] = yp[i];
    }
    const Vec loaded = values, loaded_derivs = derivs;
    const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture({})};
    const auto program = kivo_eval::tape::RowProgram::build(m.tapes);
    kivo_eval::tape::TapeScratch scratch;
    Vec f0, f1;
    // A list left longer by an earlier call.
    std::vector<Triplet> got(12, Triplet{9, 9, 9.0});
    auto r = assemble_bdf_colored_jacobian_into(env, program, scratch, c.y, yp, 2.0, m.slots, is_diff, values,
                                                derivs, *c.groups, colour_entries, fixed, f0, f1, got);
    // Compared ahead of the error branch, so the tables must be restored after a failed evaluation
    // as well.
    EXPECT_EQ(values, loaded);
    EXPECT_EQ(derivs, loaded_derivs);
    if (c.error != nullptr) {
      ASSERT_FALSE(want.ok());
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_EQ(r.error(), want.error());
      continue;
    }
    ASSERT_TRUE(want.ok()) << want.error();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(got.size(), want->size());
    // The first case must yield more than four entries, so agreement on a nearly empty list does
    // not count; cases with no groups or no coloured positions need at least one.
    EXPECT_GT(got.size(), c.groups->empty() || c.entries != nullptr ? 0u : 4u);
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].row, (*want)[k].row) << k;
      EXPECT_EQ(got[k].col, (*want)[k].col) << k;
      // Comparing bits tells −0.0 from 0.0, which a plain equality would not.
      EXPECT_EQ(std::bit_cast<uint64_t>(got[k].value), std::bit_cast<uint64_t>((*want)[k].value)) << k;
    }
  }
}

TEST(WrmsNorm, WeightsAndNaNFallback) {
  // An empty vector has norm 0 instead of the 0/0 a plain mean would give.
  EXPECT_EQ(wrms_norm({}, {}, {}, 1.0, 1.0), 0.0);
  // w = 1 + 1·max(|a|, |b|): (2/3, 1/1) -> sqrt((4/9 + 1)/2).
  EXPECT_NEAR(wrms_norm(Vec{2.0, 1.0}, Vec{2.0, 0.0}, Vec{-1.0, 0.0}, 1.0, 1.0), std::sqrt((4.0 / 9.0 + 1.0) / 2.0),
              1e-15);
  // A NaN in one reference vector falls back to the other's magnitude.
  EXPECT_NEAR(wrms_norm(Vec{3.0}, Vec{kNaN}, Vec{2.0}, 1.0, 1.0), 1.0, 1e-15);
  // The same 3/(1 + 2) = 1 with the NaN in the other argument, since a maximum that ignores NaN on
  // one side alone would pass just one of the two checks.
  EXPECT_NEAR(wrms_norm(Vec{3.0}, Vec{2.0}, Vec{kNaN}, 1.0, 1.0), 1.0, 1e-15);
}

TEST(BdfLanes, EveryLaneAsTheScalarForm) {
  // Every pair of special and plain values in either lane: the weighted
  // terms, the NaN-ignoring maximum and the finiteness test of two lanes
  // give the scalar forms' bits.
  const double inf = std::numeric_limits<double>::infinity();
  // Includes both zeros, both infinities, NaN, and magnitudes whose squares underflow or overflow.
  const Vec values = {0.0, -0.0, 1.5, -2.25, 1e-300, -1e300, inf, -inf, kNaN, 3e-8};
  namespace lanes = bdf_lanes;
  for (double v : values)
    for (double a : values)
      for (double b : values) {
        SCOPED_TRACE(testing::Message() << v << " " << a << " " << b);
        // v goes through lane 0 and a through lane 1, each beside an ordinary number, so a special
        // value in one lane must not disturb its neighbour.
        const lanes::Lanes vv = {v, 1.0}, aa = {2.0, a}, bb = {b, b};
        const lanes::Lanes terms = lanes::wrms_terms(vv, aa, bb, 1e-8, 1e-6);
        EXPECT_EQ(std::bit_cast<uint64_t>(terms[0]), std::bit_cast<uint64_t>(wrms_term(v, 2.0, b, 1e-8, 1e-6)));
        EXPECT_EQ(std::bit_cast<uint64_t>(terms[1]), std::bit_cast<uint64_t>(wrms_term(1.0, a, b, 1e-8, 1e-6)));
        const lanes::Lanes m = lanes::max(lanes::Lanes{a, v}, lanes::Lanes{b, a});
        EXPECT_EQ(std::bit_cast<uint64_t>(m[0]), std::bit_cast<uint64_t>(max_of(a, b)));
        EXPECT_EQ(std::bit_cast<uint64_t>(m[1]), std::bit_cast<uint64_t>(max_of(v, a)));
        // Starts with all bits set; tracking clears the lane that meets a non-finite value.
        lanes::Mask finite = {-1, -1};
        lanes::track_finite(finite, lanes::Lanes{v, a});
        EXPECT_EQ(finite[0] != 0, std::isfinite(v));
        EXPECT_EQ(finite[1] != 0, std::isfinite(a));
        EXPECT_EQ(lanes::all_set(finite), std::isfinite(v) && std::isfinite(a));
      }
}

TEST(ResidualMeasure, NaNIsInfinitelyFar) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Vec v;
    double measure, magnitude;
  };
  // The third case separates the two functions: a NaN makes the measure infinite, while the
  // magnitude skips it and reports 1.
  const Case cases[] = {
      {{}, 0.0, 0.0}, {{-3.0, 2.0}, 3.0, 3.0}, {{1.0, kNaN}, inf, 1.0}, {{-inf, 1.0}, inf, inf}};
  for (const Case& c : cases) {
    EXPECT_EQ(residual_measure(c.v), c.measure);
    EXPECT_EQ(max_magnitude(c.v), c.magnitude);
  }
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::bdf
