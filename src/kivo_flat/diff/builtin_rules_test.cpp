// Tests of the built-in derivative rules: exact trees, cases without a rule,
// and every rule against central differences of the evaluator's built-in.
#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"
#include "kivo_flat/diff/external.hpp"

namespace kivo_flat::diff::external {
namespace {

using namespace testing;

// The comparison is on printed text, so a rule rewritten into an algebraically equal tree fails
// here too. Swapping the factors in the log10 rule, for example, would print "(1 / (ln(10) * x))"
// and break its row.
TEST(BuiltinPartial, ExactTrees) {
  Syms s;
  const std::vector<RExpr> x1{s.X()};
  // atan2 takes y first, so its rows use this list: k = 0 is then the partial by y and k = 1 the
  // partial by x.
  const std::vector<RExpr> yx{s.Y(), s.X()};
  const std::vector<RExpr> xy{s.X(), s.Y()};
  const std::vector<RExpr> xyz{s.X(), s.Y(), s.Z()};
  const std::vector<RExpr> xyzw{s.X(), s.Y(), s.Z(), s.W()};
  struct Case {
    const char* name;
    // A reference, so the named lists must outlive the table. The "sum" row with {} binds to a
    // temporary that lives as long as the table, because the braces initialise the aggregate
    // directly.
    const std::vector<RExpr>& args;
    // Zero-based index of the argument the partial is taken by.
    size_t k;
    const char* expected;
  };
  // Some rows pin how little certain rules check: "sum" answers 1 even with no arguments, and "<"
  // looks only at the argument count, so k = 2 on two arguments still answers 0. The
  // three-argument smoothUpwind rows show the default width 1e-4 printed as 0.0001, while the
  // four-argument rows carry w in its place.
  const Case cases[] = {
      {"sin", x1, 0, "cos(x)"},
      {"cos", x1, 0, "-sin(x)"},
      {"tan", x1, 0, "(1 / (cos(x)^2))"},
      {"exp", x1, 0, "exp(x)"},
      {"log", x1, 0, "(1 / x)"},
      {"ln", x1, 0, "(1 / x)"},
      {"log10", x1, 0, "(1 / (x * ln(10)))"},
      {"sqrt", x1, 0, "(0.5 / sqrt(x))"},
      {"asin", x1, 0, "(1 / sqrt((1 - (x^2))))"},
      {"acos", x1, 0, "-(1 / sqrt((1 - (x^2))))"},
      {"atan", x1, 0, "(1 / (1 + (x^2)))"},
      {"sinh", x1, 0, "cosh(x)"},
      {"cosh", x1, 0, "sinh(x)"},
      {"tanh", x1, 0, "(1 - (tanh(x)^2))"},
      {"asinh", x1, 0, "(1 / sqrt((1 + (x^2))))"},
      {"acosh", x1, 0, "(1 / sqrt(((x^2) - 1)))"},
      {"atanh", x1, 0, "(1 / (1 - (x^2)))"},
      {"abs", x1, 0, "sign(x)"},
      {"floor", x1, 0, "0"},
      {"imag", x1, 0, "0"},
      {"noEvent", x1, 0, "1"},
      {"complex", x1, 0, "1"},
      {"water_hf", x1, 0, "d_water_hf(x)"},
      {"water_hfg", x1, 0, "d_water_hfg(x)"},
      {"water_tsat", x1, 0, "d_water_tsat(x)"},
      {"water_rho_l", x1, 0, "d_water_rho_l(x)"},
      {"water_rho_v", x1, 0, "d_water_rho_v(x)"},
      {"atan2", yx, 0, "(x / ((x^2) + (y^2)))"},
      {"atan2", yx, 1, "-(y / ((x^2) + (y^2)))"},
      {"max", xy, 0, "ifelse(>=(x, y), 1, 0)"},
      {"max", xy, 1, "ifelse(>(y, x), 1, 0)"},
      {"min", xy, 0, "ifelse(<=(x, y), 1, 0)"},
      {"min", xy, 1, "ifelse(<(y, x), 1, 0)"},
      {"mod", xy, 0, "1"},
      {"mod", xy, 1, "-floor((x / y))"},
      {"homotopy", xy, 0, "1"},
      {"homotopy", xy, 1, "0"},
      {"ifelse", xyz, 0, "0"},
      {"ifelse", xyz, 1, "ifelse(x, 1, 0)"},
      {"ifelse", xyz, 2, "ifelse(x, 0, 1)"},
      {"clamp", xyz, 0, "ifelse(<(x, y), 0, ifelse(>(x, z), 0, 1))"},
      {"sat", xyz, 0, "ifelse(<(x, y), 0, ifelse(>(x, z), 0, 1))"},
      {"clamp", xyz, 1, "ifelse(<(x, y), 1, 0)"},
      {"sat", xyz, 2, "ifelse(<(x, y), 0, ifelse(>(x, z), 1, 0))"},
      {"mid", xyz, 2, "ifelse(ifelse(>=(z, min(x, y)), ifelse(<=(z, max(x, y)), 1, 0), 0), 1, 0)"},
      {"mid", xyz, 0,
       "ifelse(<(z, min(x, y)), ifelse(<=(x, y), 1, 0), ifelse(>(z, max(x, y)), ifelse(>=(x, y), 1, 0), 0))"},
      {"mid", xyz, 1,
       "ifelse(<(z, min(x, y)), ifelse(<(y, x), 1, 0), ifelse(>(z, max(x, y)), ifelse(>(y, x), 1, 0), 0))"},
      {"KF_step", xyzw, 0, "(z / (z + max((0.5 * z), 0.000000000001)))"},
      {"kf_step", xyzw, 1, "(1 - (z / (z + max((0.5 * z), 0.000000000001))))"},
      {"KF_step", xyzw, 2, "0"},
      {"KF_step", xyzw, 3, "0"},
      {"smoothUpwind", xyz, 0,
       "(((0.5 * (1 - (tanh((x / 0.0001)) * tanh((x / 0.0001))))) / 0.0001) * (y - z))"},
      {"smoothUpwind", xyz, 1, "(0.5 * (1 + tanh((x / 0.0001))))"},
      {"smoothUpwind", xyzw, 2, "(1 - (0.5 * (1 + tanh((x / w)))))"},
      {"smoothUpwind", xyzw, 3,
       "-((((0.5 * (1 - (tanh((x / w)) * tanh((x / w))))) / w) * (x / w)) * (y - z))"},
      {"sum", {}, 0, "1"},
      {"sum", xyz, 2, "1"},
      {"mean", xyz, 0, "0.3333333333333333"},
      {"mean", xyz, 2, "0.3333333333333333"},
      {"<", xy, 0, "0"},
      {"<", xy, 2, "0"},
      {"and", xy, 1, "0"},
      {"not", x1, 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} k={}", c.name, c.k));
    EXPECT_EQ(s.text(builtin_partial(c.name, c.args, c.k)), c.expected);
  }
}

// An empty optional means that there is no rule, which differs from a rule whose partial is the
// constant 0.
TEST(BuiltinPartial, AbsentWithoutARule) {
  Syms s;
  const std::vector<RExpr> x1{s.X()};
  const std::vector<RExpr> xy{s.X(), s.Y()};
  const std::vector<RExpr> xyz{s.X(), s.Y(), s.Z()};
  struct Case {
    const char* name;
    const std::vector<RExpr>& args;
    size_t k;
  };
  // Three reasons for having no rule are mixed here: an argument count the rule does not take (sin
  // with two), an index past the last argument (max with k = 2), and a name the lookup does not
  // find. Names match by exact case, so "Sin" is unknown although "sin" is not.
  const Case cases[] = {
      {"sin", xy, 0},     {"sin", x1, 1},          {"Sin", x1, 0},      {"<", xyz, 0},
      {"max", xy, 2},     {"max", xyz, 0},         {"ifelse", xyz, 3},  {"mid", xy, 0},
      {"mid", xyz, 3},    {"smoothUpwind", xy, 0}, {"KF_step", xyz, 0}, {"atan2", xy, 2},
      {"not", xy, 0},     {"myfun", x1, 0},        {"", x1, 0},         {"clamp", xy, 0},
      {"homotopy", x1, 0}, {"mod", xy, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} with {} arguments, k={}", c.name, c.args.size(), c.k));
    EXPECT_FALSE(builtin_partial(c.name, c.args, c.k).has_value());
  }
}

// Gain and posterior of the scalar Kalman step as the estimation built-in
// defines them: measurement y, prior x, prior variance P, noise max(P/2, 1e-12).
kivo_eval::registry::CallAnswer kf_step_value(std::span<const double> a) {
  if (a.size() != 4) return std::optional<double>{};
  // The floor keeps the divisor below positive when P is 0: the gain is then 0 / 1e-12 = 0 and the
  // prior comes back unchanged. For P above 2e-12 the gain is P / 1.5P = 2/3 whatever P is, which
  // is why the partial by P is 0. With y = 3, x = 1, P = 2 the noise is 1 and the result 2 * 2/3 +
  // 1 = 2.333. The fourth argument is not read, so its partial is 0 as well.
  const double r = std::max(0.5 * a[2], 1e-12);
  const double k = a[2] / (a[2] + r);
  return std::optional<double>((a[0] - a[1]) * k + a[1]);
}

TEST(BuiltinPartial, AgreesWithFiniteDifferencesOfTheEvaluator) {
  Syms s;
  // Done before the loop, since the KF_step row below is evaluated through this function.
  kivo_eval::registry::register_builtin("KF_step", &kf_step_value);
  kivo_eval::registry::register_builtin("kf_step", &kf_step_value);
  struct Case {
    const char* name;
    size_t arity;
    double lo, hi;  // every argument is drawn from [lo, hi]
    // The three-argument smoothUpwind row loosens this: with a width of 1e-4 its blend weight has
    // slope 0.5 / 1e-4 = 5000 at zero, so differences are far less accurate.
    double tol = 1e-6;
  };
  // The ranges keep arguments inside each function's domain and away from its poles: log and sqrt
  // start at 0.2, acosh at 1.1, and tan stops at 1.2, short of pi/2. For the default smoothUpwind
  // width, 0.0003 keeps v / eps within 3, where tanh is not yet flat.
  const Case cases[] = {
      {"sin", 1, -2, 2},     {"cos", 1, -2, 2},     {"tan", 1, -1.2, 1.2}, {"exp", 1, -2, 2},
      {"log", 1, 0.2, 3},    {"ln", 1, 0.2, 3},     {"log10", 1, 0.2, 3},  {"sqrt", 1, 0.2, 3},
      {"asin", 1, -0.9, 0.9}, {"acos", 1, -0.9, 0.9}, {"atan", 1, -2, 2}, {"sinh", 1, -2, 2},
      {"cosh", 1, -2, 2},    {"tanh", 1, -2, 2},    {"asinh", 1, -2, 2},   {"acosh", 1, 1.1, 3},
      {"atanh", 1, -0.9, 0.9}, {"abs", 1, -2, 2},   {"sign", 1, -2, 2},    {"floor", 1, -2, 2},
      {"ceil", 1, -2, 2},    {"integer", 1, -2, 2}, {"real", 1, -2, 2},    {"noEvent", 1, -2, 2},
      {"hold", 1, -2, 2},    {"imag", 1, -2, 2},    {"atan2", 2, -2, 2},   {"max", 2, -2, 2},
      {"min", 2, -2, 2},     {"mod", 2, 0.3, 3},    {"homotopy", 2, -2, 2}, {"ifelse", 3, -2, 2},
      {"clamp", 3, -2, 2},   {"sat", 3, -2, 2},     {"mid", 3, -2, 2},     {"KF_step", 4, 0.1, 2},
      {"smoothUpwind", 3, -0.0003, 0.0003, 1e-4},         {"smoothUpwind", 4, 0.5, 2},
      {"sum", 3, -2, 2},     {"<", 2, -2, 2},       {">=", 2, -2, 2},      {"and", 2, -2, 2},
      {"not", 1, -2, 2},
  };
  // Must stay in the same order as ids: index k picks both the argument differentiated by and the
  // symbol varied in the numeric check.
  const RExpr syms[] = {s.X(), s.Y(), s.Z(), s.W()};
  const SymId ids[] = {s.x, s.y, s.z, s.w};
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 rng(20240611);
  for (const Case& c : cases) {
    const std::vector<RExpr> args(syms, syms + c.arity);
    const RExpr f = call(c.name, args);
    for (int trial = 0; trial < 12; ++trial) {
      std::vector<double> vals = random_point(rng, s.size(), c.lo, c.hi);
      // The clamp rule tests x < lo before x > hi. With crossed bounds such as lo = 1, hi = -1, x
      // = 0 both hold and the answer would hang on that order, so the bounds are sorted. mid needs
      // no such step, as its rule takes min and max of its bounds itself.
      if (std::string_view(c.name) == "clamp" || std::string_view(c.name) == "sat") {
        if (vals[s.y.index()] > vals[s.z.index()]) std::swap(vals[s.y.index()], vals[s.z.index()]);
      }
      for (size_t k = 0; k < c.arity; ++k) {
        SCOPED_TRACE(fmt::format("{}/{} k={} trial {}", c.name, c.arity, k, trial));
        const std::optional<RExpr> d = builtin_partial(c.name, args, k);
        // Fatal on purpose: the next line dereferences d.
        ASSERT_TRUE(d.has_value());
        expect_partial_near_fd(s, f, *d, ids[k], vals, c.tol);
      }
    }
  }
}

// Covers the kinks and ties, where a central difference straddles two branches and cannot confirm
// a partial.
TEST(BuiltinPartial, IndicatorValuesAtTiesAndBounds) {
  Syms s;
  std::vector<double> vals(s.size(), 0.0);
  std::vector<double> ders(s.size(), 0.0);
  // Captures vals by reference, so each later write to vals moves the point of evaluation. The
  // fallback -99 equals no expected value, so a failed evaluation shows up as a mismatch.
  auto at = [&](const RExpr& e) { return value_at(e, vals, ders).value_or(-99.0); };
  const std::vector<RExpr> xy{s.X(), s.Y()};
  // max and min at a tie: exactly one argument gets the unit partial.
  vals[s.x.index()] = 1.5;
  vals[s.y.index()] = 1.5;
  for (const char* f : {"max", "min"}) {
    SCOPED_TRACE(f);
    // The first argument wins the tie because its rule compares with >= or <=, while the second
    // uses the strict form. Making both strict or both inclusive would give 0 or 2 units in total.
    EXPECT_EQ(at(*builtin_partial(f, xy, 0)), 1.0);
    EXPECT_EQ(at(*builtin_partial(f, xy, 1)), 0.0);
  }
  // clamp(x, 0, 1).
  const std::vector<RExpr> clamp_args{s.X(), C(0.0), C(1.0)};
  const RExpr dclamp = *builtin_partial("clamp", clamp_args, 0);
  struct Point {
    double x, expected;
  };
  // The last two points sit on the bounds and expect 1: the rule compares strictly, so a bound
  // counts as inside.
  for (const Point& pt : {Point{0.5, 1}, Point{-1, 0}, Point{2, 0}, Point{1, 1}, Point{0, 1}}) {
    SCOPED_TRACE(fmt::format("clamp at x = {}", pt.x));
    vals[s.x.index()] = pt.x;
    EXPECT_EQ(at(dclamp), pt.expected);
  }
  // clamp with variable bounds: the partials by x and by the bounds sum to
  // one, as clamp(x + t, lo + t, hi + t) = clamp(x, lo, hi) + t.
  const std::vector<RExpr> var_bounds{s.X(), s.Y(), s.Z()};
  // At x = -2 only the lower bound contributes, at x = 2 only the upper one, and from -1 to 1 only
  // x. An inclusive compare in just one of the three rules would make the sum 0 or 2 at a bound.
  const RExpr clamp_sum = add(add(*builtin_partial("clamp", var_bounds, 0),
                                  *builtin_partial("clamp", var_bounds, 1)),
                              *builtin_partial("clamp", var_bounds, 2));
  for (double x : {-2.0, -1.0, 0.0, 1.0, 2.0}) {
    SCOPED_TRACE(fmt::format("clamp({}, -1, 1)", x));
    vals[s.x.index()] = x;
    vals[s.y.index()] = -1.0;
    vals[s.z.index()] = 1.0;
    EXPECT_EQ(at(clamp_sum), 1.0);
  }
  // mid: the three partials sum to one everywhere, ties and bounds included.
  const std::vector<RExpr> mid_args{s.X(), s.Y(), s.Z()};
  const RExpr sum3 = add(add(*builtin_partial("mid", mid_args, 0), *builtin_partial("mid", mid_args, 1)),
                         *builtin_partial("mid", mid_args, 2));
  // The 27 combinations include a < b, a = b and a > b. For mid(1, 1, 0), c lies below both: the
  // partial by a is 1 through a <= b, the one by b is 0 through the strict b < a, and the one by c
  // is 0.
  const double grid[] = {-1.0, 0.0, 1.0};
  for (double a : grid)
    for (double b : grid)
      for (double c : grid) {
        SCOPED_TRACE(fmt::format("mid({}, {}, {})", a, b, c));
        vals[s.x.index()] = a;
        vals[s.y.index()] = b;
        vals[s.z.index()] = c;
        EXPECT_EQ(at(sum3), 1.0);
      }
}

// smoothUpwind with four arguments keeps the fourth one as it is, even when
// it is negative.
TEST(BuiltinPartial, SmoothUpwindUsesTheGivenWidthUnchanged) {
  Syms s;
  // The negation is part of the tree, so taking an absolute value or a lower limit of the width
  // would change the printed text.
  const std::vector<RExpr> args{s.X(), s.Y(), s.Z(), neg(s.W())};
  EXPECT_EQ(s.text(builtin_partial("smoothUpwind", args, 1)), "(0.5 * (1 + tanh((x / -w))))");
}

}  // namespace
}  // namespace kivo_flat::diff::external
