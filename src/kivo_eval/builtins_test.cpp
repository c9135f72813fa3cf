// Tests of the built-in function table: values, arity rules, signed zeros,
// NaN handling, the clamp domain text and the water-property correlations.
#include "kivo_eval/builtins.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_eval::builtins {
namespace {

// NaN compares unequal even to itself, so expected results holding it go through same() or
// std::isnan, not ==.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Same double, NaN matching NaN and the sign of zero counted.
bool same(double a, double b) {
  // NaNs have many bit patterns, differing in sign and payload, so the bit comparison below could
  // reject two results that are both NaN.
  if (std::isnan(a) && std::isnan(b)) return true;
  // The == operator takes 0.0 and -0.0 as equal, while their bits differ in the sign. The
  // comparison has no tolerance: an expected value one rounding step away fails.
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// The value at run time, so that the compiler cannot fold a library call
// with its own (correctly rounded) arithmetic.
double rt(double v) {
  volatile double keep = v;
  return keep;
}

// Value and NoValue are both successful results, with the optional filled or empty. Unknown and
// Domain are failed results, told apart by the error's kind.
enum class Want { Value, NoValue, Unknown, Domain };

// One call and its outcome. `value` is read only for Want::Value and `text` only for the two
// failing outcomes, so a row may stop early. Failing rows write a 0 in the value's place merely to
// reach `text`.
struct Case {
  std::string name;
  std::vector<double> args;
  Want want;
  double value = 0.0;
  // For Unknown this is the bare function name; for Domain it is the whole message, without the
  // prefix that render() puts before it.
  std::string text = {};
};

TEST(BuiltinTable, ValuesAndOutcomes) {
  // Some rows pin a formula, not just a value. mod(-7, 3) is 2 because -7 - 3 * floor(-7 / 3) = -7
  // + 9, where a truncating remainder would give -1. In the sigma row 1e16 + 1 rounds back to 1e16
  // both times; adding the two ones first would give 1e16 + 2. The atanh row follows 0.5 *
  // log1p(2x / (1 - x)), which is log1p(2) / 2 at x = 0.5.
  const std::vector<Case> cases = {
      // Comparisons and logic: exact 1.0 / 0.0; only != is true with NaN.
      {"<", {1, 2}, Want::Value, 1.0},
      {"lt", {2, 1}, Want::Value, 0.0},
      {"<=", {2, 2}, Want::Value, 1.0},
      {">", {NaN, 1}, Want::Value, 0.0},
      {">=", {-0.0, 0.0}, Want::Value, 1.0},
      {"==", {0.0, -0.0}, Want::Value, 1.0},
      {"eq", {NaN, NaN}, Want::Value, 0.0},
      {"!=", {NaN, NaN}, Want::Value, 1.0},
      {"ne", {1, 1}, Want::Value, 0.0},
      {"and", {NaN, 2}, Want::Value, 1.0},
      {"and", {-0.0, 1}, Want::Value, 0.0},
      {"or", {0.0, -0.0}, Want::Value, 0.0},
      {"or", {0.0, NaN}, Want::Value, 1.0},
      {"not", {-0.0}, Want::Value, 1.0},
      {"not", {NaN}, Want::Value, 0.0},
      {"<", {1}, Want::Unknown, 0, "<"},
      {"and", {}, Want::Unknown, 0, "and"},
      // Elementary functions; extra arguments are ignored.
      {"sin", {0.5, 99}, Want::Value, std::sin(rt(0.5))},
      {"sin", {}, Want::Unknown, 0, "sin"},
      {"ln", {2}, Want::Value, std::log(rt(2.0))},
      {"log", {2}, Want::Value, std::log(rt(2.0))},
      {"log10", {1000}, Want::Value, 3.0},
      {"sqrt", {-1}, Want::Value, NaN},
      {"ln", {0}, Want::Value, -Inf},
      {"atanh", {0.5}, Want::Value, 0.5 * std::log1p(rt(2.0))},
      {"atan2", {1, -1}, Want::Value, std::atan2(rt(1.0), -1.0)},
      {"abs", {-0.0}, Want::Value, 0.0},
      {"integer", {-2.7}, Want::Value, -2.0},
      {"integer", {-0.3}, Want::Value, -0.0},
      {"floor", {-0.5}, Want::Value, -1.0},
      {"ceil", {-0.5}, Want::Value, -0.0},
      {"sign", {-3}, Want::Value, -1.0},
      {"sign", {-0.0}, Want::Value, 0.0},
      {"sign", {NaN}, Want::Value, NaN},
      {"mod", {-7, 3}, Want::Value, 2.0},
      {"mod", {1, 0}, Want::Value, NaN},
      {"real", {-0.0}, Want::Value, -0.0},
      {"noEvent", {4}, Want::Value, 4.0},
      {"imag", {}, Want::Value, 0.0},
      {"imag", {5, 6}, Want::Value, 0.0},
      {"homotopy", {3}, Want::Value, 3.0},
      {"homotopy", {}, Want::Unknown, 0, "homotopy"},
      {"ifelse", {NaN, 1, 2}, Want::Value, 1.0},
      {"ifelse", {-0.0, 1, 2}, Want::Value, 2.0},
      // min / max: any count, NaN skipped, signed zeros ordered.
      {"max", {}, Want::Value, -Inf},
      {"min", {}, Want::Value, Inf},
      {"max", {NaN, 3}, Want::Value, 3.0},
      {"max", {NaN, NaN}, Want::Value, NaN},
      {"min", {0.0, -0.0}, Want::Value, -0.0},
      {"max", {-0.0, 0.0}, Want::Value, 0.0},
      {"max", {-0.0, 0.0, -0.0}, Want::Value, 0.0},
      {"min", {5, 1, 3, NaN}, Want::Value, 1.0},
      // sum / product: strictly left to right, sum starting from -0.0.
      {"sum", {-0.0}, Want::Value, -0.0},
      {"sigma", {1e16, 1, 1}, Want::Value, (1e16 + 1) + 1},
      {"sum", {}, Want::NoValue},
      {"product", {}, Want::NoValue},
      {"product", {2, 3, 4}, Want::Value, 24.0},
      // Clamp family and mid.
      {"clamp", {5, 1, 3}, Want::Value, 3.0},
      {"clamp", {-5, 1, 3}, Want::Value, 1.0},
      {"clamp", {NaN, 1, 3}, Want::Value, NaN},
      {"clamp", {2, 3, 1}, Want::Domain, 0, "clamp: lo = 3.0 > hi = 1.0：钳位区间要求 lo ≤ hi"},
      {"sat", {2, 0.5, -1e20}, Want::Domain, 0, "sat: lo = 0.5 > hi = -1e20：钳位区间要求 lo ≤ hi"},
      {"clamp", {1, 2}, Want::Unknown, 0, "clamp"},
      {"mid", {3, 1, 2}, Want::Value, 2.0},
      {"mid", {3, 1, 7}, Want::Value, 3.0},
      {"mid", {NaN, 1, 2}, Want::Value, 1.0},
      {"mid", {0.0, -0.0, -0.0}, Want::Value, -0.0},
      {"mid", {3, 1, 2, 4}, Want::NoValue},
      {"mid", {3, 1}, Want::NoValue},
      // relaxation.
      {"relaxation", {0, 1, 2}, Want::Value, 0.0},
      {"relaxation", {1, 1, 2}, Want::Value, 1.0},
      {"relaxation", {-1, 1, 2}, Want::Value, 1.0},
      {"relaxation", {NaN, 1, 2}, Want::Value, NaN},
      // smoothUpwind: s = 0 gives the mean.
      {"smoothUpwind", {0, 2, 4}, Want::Value, 3.0},
      {"smoothUpwind", {1e-4, 1, 0}, Want::Value, 0.5 * (1.0 + std::tanh(rt(1.0)))},
      {"smoothUpwind", {1e-12, 1, 0, NaN}, Want::Value, 0.5 * (1.0 + std::tanh(rt(1.0)))},
      {"smoothUpwind", {-2, 1, 0, -2}, Want::Value, 0.5 * (1.0 + std::tanh(rt(-1.0)))},
      {"smoothUpwind", {0, 1}, Want::Unknown, 0, "smoothUpwind"},
      // lookup1d (x, x1..xn, y1..yn).
      {"lookup1d", {-5, 0, 1, 10, 20}, Want::Value, 10.0},
      {"lookup1d", {5, 0, 1, 10, 20}, Want::Value, 20.0},
      {"lookup1d", {0.25, 0, 1, 10, 20}, Want::Value, 12.5},
      {"lookup1d", {1, 0, 1, 1, 2, 10, 20, 30, 40}, Want::Value, 20.0},
      {"lookup1d", {1, 0, 1, 1, 10, 20, 40}, Want::Value, 30.0},
      {"lookup1d", {7, 0, 5, NaN, 10, 20, 30}, Want::Value, 24.0},
      {"lookup1d", {NaN, 0, 1, 10, 20}, Want::Value, NaN},
      {"lookup1d", {0.5, 0, 1, 10, 20, 30}, Want::NoValue},
      {"lookup1d", {0.5, 0, 10}, Want::NoValue},
      // lookup2d (x, y, x1 x2, y1 y2, z11 z12 z21 z22).
      {"lookup2d", {0.5, 0.5, 0, 1, 0, 1, 0, 1, 2, 3}, Want::Value, 1.5},
      {"lookup2d", {1, 0, 0, 1, 0, 1, 0, 1, 2, 3}, Want::Value, 2.0},
      {"lookup2d", {9, -9, 0, 1, 0, 1, 0, 1, 2, 3}, Want::Value, 2.0},
      {"lookup2d", {0.5, 0.25, 1, 1, 0, 1, 0, 4, 8, 12}, Want::Value, 1.0},
      {"lookup2d", {0.25, 7, 0, 1, 2, 2, 0, 4, 8, 12}, Want::Value, 2.0},
      {"lookup2d", {0.5, 0.5, 1, 1, 2, 2, 0, 4, 8, 12}, Want::Value, 6.0},
      {"lookup2d", {NaN, 0.5, 0, 1, 0, 1, 0, 1, 2, 3}, Want::Value, NaN},
      {"lookup2d", {0.5, 0.5, 0, 1, 0, 1, 0, 1, 2, 3, 4}, Want::NoValue},
      // Outside the table, case-sensitive, long names.
      {"Sin", {1}, Want::NoValue},
      {"no_such_function", {1}, Want::NoValue},
      {"pre", {1}, Want::NoValue},
  };
  // A failed ASSERT leaves the test function at once, so the rows after it do not run; a failed
  // EXPECT lets the loop go on.
  for (const Case& c : cases) {
    // Many rows share a function name, so the argument count is added to help find the failing
    // one.
    SCOPED_TRACE(c.name + " with " + std::to_string(c.args.size()) + " arguments");
    auto r = builtin_body(c.name, c.args);
    switch (c.want) {
      case Want::Value:
        // The order of the checks matters: the result must be ok before -> may look into it, and
        // the optional filled before **r reads the number. The streamed render(r.error()) is
        // evaluated only when the assertion fails.
        ASSERT_TRUE(r.ok()) << render(r.error());
        ASSERT_TRUE(r->has_value());
        EXPECT_TRUE(same(**r, c.value)) << **r << " vs " << c.value;
        break;
      // call_with_ctx treats this outcome like UnknownFunction: the search goes on to object
      // methods, property providers and the extern hook.
      case Want::NoValue:
        ASSERT_TRUE(r.ok()) << render(r.error());
        EXPECT_FALSE(r->has_value());
        break;
      case Want::Unknown:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, EvalError::Kind::UnknownFunction);
        EXPECT_EQ(r.error().text, c.text);
        break;
      // Unlike UnknownFunction, this error ends the search in call_with_ctx and reaches the
      // caller, so its kind and wording are both checked.
      case Want::Domain:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, EvalError::Kind::BuiltinDomain);
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(render(r.error()), "builtin domain error: " + c.text);
        break;
    }
  }
}

// Calls the span functions directly, checking both against the same values. The two rows holding
// zeros of both signs in opposite orders catch an implementation that keeps whichever equal zero
// it met first.
TEST(BuiltinTable, MaxAndMinOfSpans) {
  struct MinMax {
    std::vector<double> values;
    double max, min;
  };
  const std::vector<MinMax> cases = {
      {{}, -Inf, Inf},
      {{NaN}, NaN, NaN},
      {{-0.0}, -0.0, -0.0},
      {{0.0, -0.0}, 0.0, -0.0},
      {{-0.0, 0.0}, 0.0, -0.0},
      {{NaN, -1, 2, NaN}, 2, -1},
      {{-Inf, Inf}, Inf, -Inf},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The rows have no names, so the index identifies them.
    SCOPED_TRACE(i);
    EXPECT_TRUE(same(max_n(cases[i].values), cases[i].max));
    EXPECT_TRUE(same(min_n(cases[i].values), cases[i].min));
  }
}

// The argument is in pascals, hence 1e6. The absolute tolerance is half a unit of the third
// decimal: 453.064 accepts about 453.0635 to 453.0645.
TEST(BuiltinTable, WaterPropertiesAtOneMegapascal) {
  struct Prop {
    std::string name;
    double want;
    double tol;
  };
  const std::vector<Prop> cases = {
      {"water_tsat", 453.064, 5e-4},
      {"water_hf", 756625.686, 5e-4},
  };
  for (const Prop& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> args{1e6};
    auto r = builtin_body(c.name, args);
    // The && stops at a failed result, so -> is not applied to one.
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_NEAR(**r, c.want, c.tol);
  }
}

// Each d_ name is the derivative of its correlation: central differences
// agree to a relative 1e-6 at a few pressures, zero included.
TEST(BuiltinTable, WaterDerivativesMatchFiniteDifferences) {
  const std::vector<std::string> names = {"water_tsat", "water_hf", "water_hfg", "water_rho_l", "water_rho_v"};
  for (const auto& name : names) {
    for (double p : {0.0, 1e5, 1e6, 1.5e7}) {
      SCOPED_TRACE(name + " at " + std::to_string(p));
      // The smoothing of p acts over about 100 Pa, so steps stay well below it.
      const double h = std::max(1e-2, p * 1e-7);
      // The step is 0.01 at pressures 0 and 1e5, 0.1 at 1e6 and 1.5 at 1.5e7. At zero the lower
      // point is -0.01, so the correlations must also accept slightly negative pressures.
      const std::vector<double> at{p}, hi{p + h}, lo{p - h};
      const double d = **builtin_body("d_" + name, at);
      // In a symmetric difference the second-derivative terms cancel, leaving a truncation error
      // that shrinks with the square of h.
      const double fd = (**builtin_body(name, hi) - **builtin_body(name, lo)) / (2 * h);
      // Matters most at zero pressure, where a logarithm or negative power of the raw pressure
      // would be infinite or NaN.
      EXPECT_TRUE(std::isfinite(d));
      EXPECT_TRUE(std::isfinite(**builtin_body(name, at)));
      // The tolerance scales with the slope, since the properties differ widely in size. The floor
      // of 1e-9 keeps it from reaching zero for a flat curve: the smallest bound is 1e-14.
      EXPECT_NEAR(d, fd, 1e-5 * std::max(std::fabs(fd), 1e-9))
          << "difference " << d - fd;
    }
  }
}

// The table and the pair functions must give the same bits, so same() is used instead of a
// tolerance.
TEST(BuiltinTable, WaterFunctionsAgreeWithPairs) {
  using namespace water_props;
  const std::vector<std::pair<std::string, std::pair<double, double> (*)(double)>> cases = {
      {"water_tsat", water_tsat_and_deriv},
      {"water_hf", water_hf_and_deriv},
      {"water_hfg", water_hfg_and_deriv},
      {"water_rho_l", water_rho_l_and_deriv},
  };
  for (const auto& [name, fn] : cases) {
    SCOPED_TRACE(name);
    const std::vector<double> at{2.5e6};
    EXPECT_TRUE(same(**builtin_body(name, at), fn(2.5e6).first));
    EXPECT_TRUE(same(**builtin_body("d_" + name, at), fn(2.5e6).second));
  }
}

// Codes are positions in the enum lists, and the evaluator casts them back to ops. Inserting an op
// in the middle of a list shifts the later codes and breaks rows here: "<" is 5 as Lt, and "ne" is
// 16 as NeName, apart from Ne at 10.
TEST(BuiltinTable, InlineListsAndNames) {
  struct Inline {
    std::string name;
    int arity;  // 1, 2, 3, or 0 for none
    int code;
  };
  // Arity 0 rows cover table functions that are not inline, such as "sum", as well as "pre", which
  // the evaluator handles by name, and a wrongly cased name.
  const std::vector<Inline> cases = {
      {"sin", 1, 0},         {"atanh", 1, 11},      {"not", 1, 28},       {"d_water_rho_v", 1, 38},
      {"atan2", 2, 0},       {"<", 2, 5},           {"ne", 2, 16},        {"or", 2, 18},
      {"clamp", 3, 0},       {"relaxation", 3, 4},  {"sum", 0, 0},        {"smoothUpwind", 0, 0},
      {"lookup1d", 0, 0},    {"pre", 0, 0},         {"SIN", 0, 0},
  };
  for (const Inline& c : cases) {
    SCOPED_TRACE(c.name);
    auto o1 = tape::builtin1_from_name(c.name);
    auto o2 = tape::builtin2_from_name(c.name);
    auto o3 = tape::builtin3_from_name(c.name);
    EXPECT_EQ(is_inline_builtin_name(c.name), c.arity != 0);
    // Together the three checks prove that a name sits in no list but the expected one.
    EXPECT_EQ(o1.has_value(), c.arity == 1);
    EXPECT_EQ(o2.has_value(), c.arity == 2);
    EXPECT_EQ(o3.has_value(), c.arity == 3);
    // Keeps an unexpected miss, already reported above, from dereferencing an empty optional.
    if (o1) {
      EXPECT_EQ(static_cast<int>(*o1), c.code);
    }
    if (o2) {
      EXPECT_EQ(static_cast<int>(*o2), c.code);
    }
    if (o3) {
      EXPECT_EQ(static_cast<int>(*o3), c.code);
    }
  }
  // Every inline name round-trips and is answered by the table.
  for (size_t i = 0; i < tape::BUILTIN1_COUNT; ++i) {
    // Walks positions 0 to 38 of the one-argument list, so name_of and builtin1_from_name must be
    // inverses there.
    const auto name = tape::name_of(static_cast<tape::Builtin1Op>(i));
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(tape::builtin1_from_name(name), static_cast<tape::Builtin1Op>(i));
    const std::vector<double> args{0.3};
    // Only success is required, not a number: acosh(0.3) lies outside the real domain, and a NaN
    // result is not an error.
    EXPECT_TRUE(builtin_body(name, args).ok());
  }
}

TEST(BuiltinTable, GuardedClampPrintsBoundsInDebugForm) {
  // Here 2 > -0.0 inverts the interval, whatever x is. The expected text shows whole bounds with
  // ".0" and keeps the sign of negative zero.
  auto r = guarded_clamp("clamp", 0, 2, -0.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "clamp: lo = 2.0 > hi = -0.0：钳位区间要求 lo ≤ hi");
  // Comparisons with NaN are false, so lo > hi does not hold and the call succeeds with NaN rather
  // than failing.
  auto ok = guarded_clamp("clamp", 0, NaN, -5);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(std::isnan(*ok));
}

}  // namespace
}  // namespace kivo_eval::builtins
