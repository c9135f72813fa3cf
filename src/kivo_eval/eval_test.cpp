// Tests of the tree-walk evaluator: node semantics, the call-name chain and
// its texts, the fold helpers and the constant evaluators.
#include "kivo_eval/eval.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_eval/arith.hpp"

namespace kivo_eval {
namespace {

using kivo_core::SymId;
namespace sx = kivo_core::surface_expr;

// NaN compares unequal to itself, so results that may be NaN go through same() and not through ==.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Strict equality for results. Any two NaNs count as equal, whatever their sign or payload. Every
// other pair must match in all 64 bits, so 0.0 and -0.0 differ although == calls them equal. The
// "neg of -0" case depends on this: a walk that returned -0.0 instead of 0.0 would fail.
bool same(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Runs `body` in a child process, because registrations in the registry outlast the test that
// makes them and would change what later tests see. Any test that registers a built-in, a provider
// or a hook belongs in here.
template <class F>
void in_fresh_process(F body) {
  // The "threadsafe" style starts the test binary anew for the child instead of only forking, so
  // the child reaches the body with none of the registrations that earlier tests made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent sees only the exit code, so the child turns its recorded assertion failures into
  // code 1. The explicit exit is needed: a statement that simply returns fails EXPECT_EXIT. The
  // empty pattern accepts whatever the child prints.
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

RExpr c(double v) { return RExpr::constant(v); }
RExpr x(uint32_t i) { return RExpr::sym(SymId(i)); }
// Builds a call node and evaluates nothing. Within this unnamed namespace it hides the evaluator's
// own `call`, which therefore has to be written as kivo_eval::call.
RExpr call(std::string name, std::vector<RExpr> args) { return RExpr::call(std::move(name), std::move(args)); }
// A node that fails with OpaqueDerivative "rho" as soon as it is evaluated. The cases put it in
// operands and branches that must not be reached, where an unwanted evaluation shows up as this
// error.
RExpr opaque() { return RExpr::opaque_derivative("rho", {}, SymId(0), 1); }

// An expression and either its value (bit for bit) or its error.
struct EvalCase {
  std::string label;
  RExpr e;
  // Absent means that the evaluation must fail with `error`; when it is set, `error` is ignored
  // and can be left out.
  std::optional<double> value;
  EvalError error = {};
};

// Evaluates every case against the same `env`. The ASSERT macros return from this helper only, so
// a wrong outcome skips the remaining cases but not the caller's later statements.
void expect_cases(const std::vector<EvalCase>& cases, const Env& env) {
  for (const EvalCase& k : cases) {
    SCOPED_TRACE(k.label);
    auto r = eval(k.e, env);
    if (k.value) {
      ASSERT_TRUE(r.ok()) << render(r.error());
      // same() is used here because EXPECT_EQ would reject an expected NaN and accept a zero of
      // the wrong sign.
      EXPECT_TRUE(same(*r, *k.value)) << *r;
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), k.error) << render(r.error());
    }
  }
}

TEST(Eval, RendersEveryErrorVariant) {
  struct Case {
    EvalError e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{EvalError::Kind::UnknownFunction, "f"}, "unknown function 'f'"},
      {{EvalError::Kind::OpaqueDerivative, "rho"}, "opaque property derivative 'rho' is not numeric"},
      {{EvalError::Kind::Extern, "boom"}, "external function: boom"},
      {{EvalError::Kind::PfoBodyExpr, "t"}, "PFO method body expression is not numeric at this site: t"},
      {{EvalError::Kind::Property, "rho: bad"}, "property provider: rho: bad"},
      {{EvalError::Kind::BuiltinDomain, "d"}, "builtin domain error: d"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    EXPECT_EQ(render(k.e), k.want);
    // The fmt formatter must give the same text as render, so each variant is checked through
    // both.
    EXPECT_EQ(fmt::format("{}", k.e), k.want);
  }
}

// Covers one node kind or call outcome per case, mostly with leaf operands. Where two operands
// would both fail, the expected error tells which one is looked at first.
TEST(Eval, NodeSemantics) {
  // Slot 0 is an ordinary value, slot 1 a negative zero and slot 2 a NaN. x(3) is thus the first
  // symbol past the end and must give the missing-variable error.
  const std::vector<double> vars{2.0, -0.0, NaN};
  const std::vector<double> derivs{5.0, 6.0, 7.0};
  const Env env = Env::bare(vars, derivs);
  // Conditions are false only for a zero of either sign: NaN takes the then branch, -0.0 the else
  // branch. "pre" checks its argument count before it evaluates anything, so the opaque argument
  // does not surface. 1 / -0.0 is negative infinity and no error, and max(2, 9, NaN) is 9 because
  // the NaN is passed over. A wrong argument count for a table function reads as an unknown
  // function, whereas clamp with lo 3 above hi 1 is a domain error.
  const std::vector<EvalCase> cases = {
      {"const", c(1.5), 1.5},
      {"bool", RExpr::boolean(true), 1.0},
      {"sym", x(0), 2.0},
      {"der ignores order", RExpr::der(SymId(1), 3), 6.0},
      {"neg of -0", RExpr::neg(x(1)), 0.0},
      {"sub", RExpr::sub(x(0), c(0.5)), 1.5},
      {"div by zero", RExpr::div(c(1), x(1)), -std::numeric_limits<double>::infinity()},
      {"pow", RExpr::pow(x(0), c(10)), 1024.0},
      {"pow nan base zero exp", RExpr::pow(x(2), c(0)), 1.0},
      {"if nan takes then", RExpr::if_else(x(2), c(1), opaque()), 1.0},
      {"if -0 takes else", RExpr::if_else(x(1), opaque(), c(2)), 2.0},
      {"pre one arg", call("pre", {x(0)}), 2.0},
      {"pre two args fails first", call("pre", {opaque(), x(0)}), std::nullopt,
       {EvalError::Kind::BuiltinDomain, "pre expects exactly one argument"}},
      {"pre no args", call("pre", {}), std::nullopt,
       {EvalError::Kind::BuiltinDomain, "pre expects exactly one argument"}},
      {"opaque", opaque(), std::nullopt, {EvalError::Kind::OpaqueDerivative, "rho"}},
      {"left error first", RExpr::add(call("nope", {}), opaque()), std::nullopt,
       {EvalError::Kind::UnknownFunction, "nope"}},
      {"first argument error first", call("max", {opaque(), call("nope", {})}), std::nullopt,
       {EvalError::Kind::OpaqueDerivative, "rho"}},
      {"table call", call("max", {x(0), c(9), x(2)}), 9.0},
      {"too few for the table", call("atan2", {c(1)}), std::nullopt, {EvalError::Kind::UnknownFunction, "atan2"}},
      {"sum of nothing", call("sum", {}), std::nullopt, {EvalError::Kind::UnknownFunction, "sum"}},
      {"clamp inverted", call("clamp", {c(0), c(3), c(1)}), std::nullopt,
       {EvalError::Kind::BuiltinDomain, "clamp: lo = 3.0 > hi = 1.0：钳位区间要求 lo ≤ hi"}},
      {"dotted without objects", call("fo.M", {}), std::nullopt, {EvalError::Kind::UnknownFunction, "fo.M"}},
      {"missing var", x(3), std::nullopt, {EvalError::Kind::PfoBodyExpr, "eval_tape: missing var SymId(3) in env"}},
      {"missing deriv", RExpr::der(SymId(9)), std::nullopt,
       {EvalError::Kind::PfoBodyExpr, "eval_tape: missing deriv SymId(9) in env"}},
  };
  expect_cases(cases, env);
}

// The exponent passed through memory, so that the compiler cannot write
// pow(a, 2) as a*a.
volatile double g_two = 2.0;

TEST(Eval, SquaresAreThePlatformsPowBitForBit) {
  // Squares whose pow differs from the rounded product a*a, squares near
  // the ends of the normal range, and ordinary ones: the evaluator's power
  // is pow's value in every case, through the tree walk as well.
  std::vector<double> xs{9.9756079079109277e+26, 0.17519200908634971, 633092060366401.75, 3762.3682180706942,
                         4.4755442205864589e+17, 0.0, -0.0, 1.0, -3.0, 0.1, 1e-160, 1e-154, 1e154, 1.3e154,
                         1e200, 5e-324, -2.5e-308, NaN, -NaN, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()};
  // A fixed seed gives the same 200,000 inputs on every run, so a failure can be reproduced. The
  // unsigned multiplication wraps modulo 2^64, which is well defined.
  uint64_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The top 52 bits of the state become the fraction, and the exponent field is 1023 - 48 +
    // (state mod 97), that is 975 to 1071. The magnitudes thus run from 2^-48 to just below 2^49:
    // normal numbers whose squares neither overflow nor underflow. The extremes come from the list
    // above.
    const uint64_t bits = (state >> 12) | (static_cast<uint64_t>(1023 + static_cast<int>(state % 97) - 48) << 52);
    xs.push_back(std::bit_cast<double>(bits) * (i % 2 ? -1.0 : 1.0));
  }
  size_t differ_from_product = 0;
  for (const double a : xs) {
    const double want = std::pow(a, g_two);
    // ASSERT ends the test at the first mismatch; otherwise one wrong rounding rule could print
    // thousands of failures.
    ASSERT_TRUE(same(arith::pow(a, 2.0), want)) << a;
    // Counts the inputs that can tell pow from a plain product. Without some of them the
    // comparison above would pass for either method.
    if (!same(want, a * a)) ++differ_from_product;
  }
  EXPECT_GT(differ_from_product, 5u);  // the table does hold squares pow rounds apart
  // Two values from the head of the list, now sent through a power node to check that the tree
  // walk gives the same bits as the direct call.
  const std::vector<double> vars{0.17519200908634971, 3762.3682180706942};
  const Env env = Env::bare(vars, vars);
  for (uint32_t i = 0; i < vars.size(); ++i)
    EXPECT_TRUE(same(*eval(RExpr::pow(x(i), c(2.0)), env), std::pow(vars[i], g_two)));
}

TEST(Eval, DeepRowsUseNoRecursion) {
  const std::vector<double> vars{1.0};
  const Env env = Env::bare(vars, {});
  // Shared leaves keep the trees at one or two new nodes per level.
  const RExpr one = c(1.0), bad = opaque();
  // Deep enough that one native stack frame per level would be likely to exhaust an ordinary
  // thread stack. It is even, and so is depth / 4, which the alternating rows below rely on.
  constexpr int depth = 300'000;
  {
    RExpr left = x(0);
    // Grows to the left: the walk goes down 300,000 additions before it reaches the first value,
    // and then adds 1 at each level on the way up, giving 300,001.
    for (int i = 0; i < depth; ++i) left = RExpr::add(std::move(left), one);
    EXPECT_EQ(*eval(left, env), 1.0 + depth);
  }
  {
    RExpr right = x(0);
    // Grows to the right: each level has its left value 1 ready and must keep it until the whole
    // right side is known, so the pending values pile up as well.
    for (int i = 0; i < depth; ++i) right = RExpr::sub(one, std::move(right));
    EXPECT_EQ(*eval(right, env), 1.0);  // 1 - (1 - (... - x)), an even count
  }
  {
    RExpr branchy = x(0);
    // Each of the 75,000 levels adds a conditional and a negation. The condition is always 1, so
    // `bad` must never be evaluated, and the even number of sign changes brings 1.0 back.
    for (int i = 0; i < depth / 4; ++i) branchy = RExpr::if_else(one, RExpr::neg(std::move(branchy)), bad);
    EXPECT_EQ(*eval(branchy, env), 1.0);
  }
}

// Every child position holds an inner node in some case and a leaf in
// another, so each way the walk hands a value up is taken; errors come from
// the first failing operand in text order and stop the rest.
TEST(Eval, InnerAndLeafChildrenInEveryPosition) {
  const std::vector<double> vars{2.0, -0.0, NaN};
  const std::vector<double> derivs{5.0, 6.0, 7.0};
  const Env env = Env::bare(vars, derivs);
  const RExpr inner = RExpr::add(x(0), c(1));  // 3
  const EvalError rho{EvalError::Kind::OpaqueDerivative, "rho"};
  // Operands are chosen so that a swapped or lost value changes the result. For example, "both
  // inner" is 3 * (2 - 4) = -6, "chain" is ((2 + 3) + 3) + (-3) = 5, and "der and bool beside
  // inner" is 7 * 3 + 1 = 22. In "inner left fails first" the right operand would fail too, with
  // UnknownFunction, so getting rho proves the order.
  const std::vector<EvalCase> cases = {
      {"left inner", RExpr::sub(inner, c(0.5)), 2.5},
      {"right inner", RExpr::div(c(9), inner), 3.0},
      {"both inner", RExpr::mul(inner, RExpr::sub(x(0), c(4))), -6.0},
      {"power of an inner exponent", RExpr::pow(x(0), inner), 8.0},
      {"power of an inner base", RExpr::pow(inner, c(2)), 9.0},
      {"negated inner", RExpr::neg(inner), -3.0},
      {"inner condition", RExpr::if_else(RExpr::sub(x(0), c(2)), opaque(), inner), 3.0},
      {"inner branch taken", RExpr::if_else(x(0), RExpr::neg(inner), opaque()), -3.0},
      {"one-argument built-in of inner", call("abs", {RExpr::neg(inner)}), 3.0},
      {"two-argument built-in, first inner", call("mod", {inner, c(2)}), 1.0},
      {"two-argument built-in, second inner", call("mod", {c(10), inner}), 1.0},
      {"two-argument built-in, both inner", call("mod", {RExpr::mul(inner, c(3)), RExpr::add(inner, c(1))}), 1.0},
      {"three-argument built-in, inner after a leaf", call("clamp", {c(5), inner, RExpr::add(inner, c(1))}), 4.0},
      {"table call, inner in the middle", call("max", {c(1), inner, x(0)}), 3.0},
      {"pre of inner", call("pre", {inner}), 3.0},
      {"chain", RExpr::add(RExpr::add(RExpr::add(x(0), inner), inner), RExpr::neg(inner)), 5.0},
      {"der and bool beside inner", RExpr::add(RExpr::mul(RExpr::der(SymId(2)), inner), RExpr::boolean(true)), 22.0},
      {"inner left fails first", RExpr::add(RExpr::neg(opaque()), call("nope", {})), std::nullopt, rho},
      {"inner right fails", RExpr::sub(inner, RExpr::neg(x(9))), std::nullopt,
       {EvalError::Kind::PfoBodyExpr, "eval_tape: missing var SymId(9) in env"}},
      {"inner first argument fails first", call("max", {RExpr::neg(opaque()), call("nope", {})}), std::nullopt, rho},
      {"inner second argument fails", call("min", {c(1), RExpr::add(x(0), RExpr::der(SymId(8)))}), std::nullopt,
       {EvalError::Kind::PfoBodyExpr, "eval_tape: missing deriv SymId(8) in env"}},
      {"inner table argument fails", call("max", {c(1), inner, RExpr::neg(opaque())}), std::nullopt, rho},
      {"inner condition fails", RExpr::if_else(RExpr::neg(opaque()), c(1), c(2)), std::nullopt, rho},
  };
  expect_cases(cases, env);
}

// A CallAnswer has three forms: a number is the result, an empty optional declines the call, and
// an error text fails it. This one ignores its arguments, so 42 shows that the call was routed
// here.
registry::CallAnswer forty_two(std::span<const double>) { return std::optional<double>(42.0); }

// A run-time built-in under an inline name takes over every call of that
// name, wherever its arguments come from; "pre" and other names keep their
// meaning.
TEST(Eval, ShadowedInlineBuiltinsAreCalledByName) {
  // The order matters: `max_leaves` is evaluated once before the registration and again after it.
  // The same node has to change from 2 to 42, so whatever it kept from its first evaluation must
  // not outlive the new registration.
  in_fresh_process([] {
    const std::vector<double> vars{2.0};
    const RExpr inner = RExpr::add(x(0), c(1));
    const RExpr max_leaves = call("max", {c(1), c(2)});
    const RExpr max_inner = call("max", {inner, RExpr::neg(inner)});
    const RExpr cos_inner = call("cos", {inner});
    EXPECT_EQ(*eval(max_leaves, Env::bare(vars, {})), 2.0);  // planned before the shadow exists
    registry::register_builtin("max", forty_two);
    // Captured again after the registration, so that the context includes the new built-in.
    const Env env = Env::bare(vars, {});
    EXPECT_EQ(*eval(max_leaves, env), 42.0);
    EXPECT_EQ(*eval(max_inner, env), 42.0);
    // The shadowed max gives 42 and "pre" still hands its argument 3 through, hence 39.
    EXPECT_EQ(*eval(RExpr::sub(max_inner, call("pre", {inner})), env), 39.0);
    EXPECT_EQ(*eval(cos_inner, env), std::cos(3.0));
  });
}

// Run-time built-ins, providers and hooks used by the chain test.
registry::CallAnswer sin_declines_negative(std::span<const double> a) {
  // Declines negative arguments with an empty optional, which is not an error. The empty check
  // comes first because a[0] does not exist for a call without arguments.
  if (!a.empty() && a[0] < 0) return std::optional<double>{};
  return std::optional<double>(100.0);
}
registry::CallAnswer failing_builtin(std::span<const double>) { return kivo_core::err(std::string("bad input")); }
// Answers two names that merely begin or end with a dot. The chain test uses them to show that
// such names are not treated as "object.method" and still get as far as the hook.
registry::CallAnswer hook(std::string_view name, std::span<const double>) {
  if (name == "ext_fail") return kivo_core::err(std::string("library missing"));
  if (name == "ext_ok" || name == ".odd" || name == "odd.") return std::optional<double>(5.0);
  return std::optional<double>{};
}
// Also answers "fo.M", so that the chain test would see 11 if a properly dotted name ever got to
// the provider. "prop_fail" is not claimed by is_property, yet the chain test expects its error,
// so the outcome there comes from `call`.
struct Provider final : registry::PropertyProvider {
  bool is_property(std::string_view name) const override { return name == "prop" || name == "fo.M"; }
  registry::CallAnswer call(std::string_view name, std::span<const double>) const override {
    if (name == "prop" || name == "fo.M") return std::optional<double>(11.0);
    if (name == "prop_fail") return kivo_core::err(std::string("out of range"));
    return std::optional<double>{};
  }
};

// A run-time built-in that walks a deep tree of its own while the walk that
// called it is deep as well: each walk keeps its own stacks.
registry::CallAnswer walks_deep_row(std::span<const double> a) {
  // Built on the first call and reused by later ones. With 20,000 subtractions, an even number,
  // the row evaluates to its own x(0).
  static const RExpr row = [] {
    RExpr r = x(0);
    for (int i = 0; i < 20'000; ++i) r = RExpr::sub(c(1), std::move(r));  // pending left values
    return r;
  }();
  // The row's slot 0 is this call's argument and not the outer walk's variable. At least one
  // argument is required.
  const std::vector<double> vars{a[0]};
  auto r = eval(row, Env::bare(vars, {}));
  // A built-in reports failure as plain text, so the inner error is rendered before it is passed
  // on.
  if (!r.ok()) return kivo_core::err(render(r.error()));
  return std::optional<double>(*r + 100.0);
}

TEST(Eval, DeepWalksInsideACallKeepTheirOwnStacks) {
  in_fresh_process([] {
    registry::register_builtin("walks_deep_row", walks_deep_row);
    const std::vector<double> vars{0.25};
    const Env env = Env::bare(vars, {});
    const RExpr one = c(1.0);
    RExpr outer = call("walks_deep_row", {x(0)});
    for (int i = 0; i < 10'000; ++i) outer = RExpr::add(std::move(outer), one);
    // The second call runs while the negated left side is still pending. With x = 0.25 the left
    // side is -(0.25 + 100 + 10,000) = -10,100.25 and the right side is -0.25 + 100 = 99.75, so
    // the result is -10,200. An inner walk that disturbed the outer stacks would change it.
    RExpr both = RExpr::sub(RExpr::neg(std::move(outer)), call("walks_deep_row", {RExpr::neg(x(0))}));
    // The inner row is 1 - (1 - (... - x)) with an even count: x itself.
    EXPECT_EQ(*eval(both, env), -(0.25 + 100.0 + 10'000.0) - (-0.25 + 100.0));
    // Evaluating the same tree again must give the same number, whatever its call nodes kept from
    // the first pass.
    EXPECT_EQ(*eval(both, env), *eval(both, env));
  });
}

TEST(Eval, CallChainOrderAndTexts) {
  in_fresh_process([] {
    // Static, so that the provider lives until the child process exits, however long the registry
    // refers to it.
    static const Provider provider;
    registry::register_builtin("sin", sin_declines_negative);
    registry::register_builtin("rt_fail", failing_builtin);
    registry::set_property_provider(provider);
    registry::set_extern_dispatch(hook);
    // Captured after all four registrations; a snapshot taken earlier would lack the later ones.
    const RuntimeContext ctx = RuntimeContext::capture();
    struct Case {
      std::string name;
      std::vector<double> args;
      std::optional<double> value;
      EvalError error = {};
    };
    // Each name stops at a different link of the chain. The error kind tells which link failed: a
    // run-time built-in gives BuiltinDomain, the provider gives Property with the name put before
    // its text, and the hook gives Extern with its text unchanged.
    const std::vector<Case> cases = {
        {"sin", {1.0}, 100.0},
        // The run-time built-in declines: the table is skipped, and provider
        // and hook do not know "sin".
        {"sin", {-1.0}, std::nullopt, {EvalError::Kind::UnknownFunction, "sin"}},
        {"rt_fail", {}, std::nullopt, {EvalError::Kind::BuiltinDomain, "bad input"}},
        {"cos", {0.0}, 1.0},
        {"prop", {}, 11.0},
        {"prop_fail", {}, std::nullopt, {EvalError::Kind::Property, "prop_fail: out of range"}},
        // A dotted name is decided by the foreign objects alone.
        {"fo.M", {}, std::nullopt, {EvalError::Kind::UnknownFunction, "fo.M"}},
        {".odd", {}, 5.0},
        {"odd.", {}, 5.0},
        {"ext_ok", {}, 5.0},
        {"ext_fail", {}, std::nullopt, {EvalError::Kind::Extern, "library missing"}},
        {"pre", {4.0}, 4.0},
        {"pre", {}, std::nullopt, {EvalError::Kind::BuiltinDomain, "pre expects exactly one argument"}},
        {"nothing", {}, std::nullopt, {EvalError::Kind::UnknownFunction, "nothing"}},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      auto r = call_with_ctx(k.name, k.args, ctx);
      if (k.value) {
        ASSERT_TRUE(r.ok()) << render(r.error());
        EXPECT_EQ(*r, *k.value);
      } else {
        ASSERT_FALSE(r.ok()) << *r;
        EXPECT_EQ(r.error(), k.error);
      }
    }
    EXPECT_EQ(render(call_with_ctx("prop_fail", {}, ctx).error()), "property provider: prop_fail: out of range");
    // builtin_checked reads the live run-time built-ins and the table only.
    const std::vector<double> one{1.0};
    // The result is nested: the outer layer tells success from error, the inner optional a value
    // from "no such built-in". The unknown "prop" is therefore a success that holds nothing, while
    // "rt_fail" is an error.
    EXPECT_EQ(builtin_checked("sin", one).value(), std::optional<double>(100.0));
    EXPECT_EQ(builtin_checked("prop", one).value(), std::nullopt);
    EXPECT_EQ(builtin_checked("rt_fail", one).error(), (EvalError{EvalError::Kind::BuiltinDomain, "bad input"}));
    // `builtin` drops that distinction: a failing function and an unknown one both come back
    // absent.
    EXPECT_EQ(builtin("rt_fail", one), std::nullopt);
  });
}

TEST(Eval, BuiltinFoldHelpers) {
  struct Case {
    std::string name;
    std::vector<double> args;
    std::optional<double> folded;
    // Separates the two reasons for an absent `folded`: true when builtin_checked reports an
    // error, false when it succeeds with nothing.
    bool checked_fails;
  };
  // Wrong argument counts, as for atan2 with one argument or mid with four, count as not found and
  // not as errors. Only clamp(0, 3, 1) fails, because its lower bound 3 exceeds its upper bound 1.
  const std::vector<Case> cases = {
      {"sqrt", {4}, 2.0, false},
      {"no_such", {1}, std::nullopt, false},
      {"atan2", {1}, std::nullopt, false},
      {"clamp", {0, 3, 1}, std::nullopt, true},
      {"mid", {1, 2, 3, 4}, std::nullopt, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(builtin(k.name, k.args), k.folded);
    auto r = builtin_checked(k.name, k.args);
    EXPECT_EQ(!r.ok(), k.checked_fails);
    if (r.ok()) {
      EXPECT_EQ(*r, k.folded);
    }
  }
}

TEST(Eval, SurfaceConstants) {
  using E = kivo_core::Expr;
  struct Case {
    std::string label;
    E e;
    std::optional<double> want;
  };
  // Constant folding is stricter than eval: division by either zero gives no value here, whereas
  // eval returns an infinity. A call is not folded even when its arguments are constants. A
  // conditional needs a constant condition and a constant chosen branch, so a reference in the
  // other branch does no harm.
  const std::vector<Case> cases = {
      {"number", E::num(2.5), 2.5},
      {"bool", E::boolean(false), 0.0},
      {"neg", E::neg(E::num(2)), -2.0},
      {"one over zero", E::div(E::num(1), E::num(0)), std::nullopt},
      {"one over minus zero", E::div(E::num(1), E::neg(E::num(0))), std::nullopt},
      {"zero over four", E::div(E::num(0), E::num(4)), 0.0},
      {"two to the three", E::pow(E::num(2), E::num(3)), 8.0},
      {"sum with a reference", E::add(E::num(1), E::ref({"a"})), std::nullopt},
      {"if picks then", E::if_else(E::num(1), E::num(3), E::ref({"a"})), 3.0},
      {"if picks else on zero", E::if_else(E::neg(E::num(0)), E::ref({"a"}), E::num(4)), 4.0},
      {"if on a reference", E::if_else(E::ref({"c"}), E::num(1), E::num(2)), std::nullopt},
      {"call", E::call("sin", {E::num(0)}), std::nullopt},
      {"string", E::str("s"), std::nullopt},
      {"product and difference", E::mul(E::sub(E::num(5), E::num(3)), E::num(4)), 8.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Plain equality is enough here: no case expects a NaN, and the sign of a zero is not checked.
    EXPECT_EQ(eval_ast_expr_as_const(k.e), k.want);
  }
}

TEST(Eval, ForeignObjectMethods) {
  using E = kivo_core::Expr;
  using kivo_syntax::ast::MethodStmt;
  using kivo_syntax::ast::MethodStub;
  auto object = [](std::string name, std::vector<MethodStub> methods) {
    ForeignObject fo;
    fo.name = std::move(name);
    fo.methods = std::move(methods);
    return fo;
  };
  auto method = [](std::string name, std::vector<MethodStmt> body) {
    MethodStub m;
    m.name = std::move(name);
    m.body = std::move(body);
    return m;
  };
  // "Head" has two statements so that the result shows which one counts: the last, 7. "Bad" starts
  // with a constant and ends with a reference, so its error must name "k". The second "pump" holds
  // a method that the first one lacks.
  const std::vector<ForeignObject> objects = {
      object("pump", {method("Head", {{"a", E::num(3)}, {"b", E::num(7)}}), method("Empty", {}),
                      method("Bad", {{"h", E::num(1)}, {"k", E::ref({"x"})}})}),
      object("pump", {method("Other", {{"a", E::num(1)}})}),
  };
  struct Case {
    std::string object, method;
    MethodOutcome want;
  };
  // A method without statements is worth 0, which differs from a missing method. Names are
  // case-sensitive, so "head" does not find "Head".
  const std::vector<Case> cases = {
      {"pump", "Head", 7.0},
      {"pump", "Empty", 0.0},
      {"pump", "Bad", EvalError{EvalError::Kind::PfoBodyExpr, pfo_body_text("k")}},
      // Only the first object of a name is searched.
      {"pump", "Other", NotApplicable{}},
      {"valve", "Head", NotApplicable{}},
      {"pump", "head", NotApplicable{}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.object + "." + k.method);
    EXPECT_EQ(dispatch_pfo(k.object, k.method, objects), k.want);
    EXPECT_EQ(pfo_const(k.object + "." + k.method, objects), k.want);
  }
  EXPECT_EQ(pfo_body_text("k"),
            "[KIVO-I099] <set name=\"k\" value=…>: expression does not evaluate to a constant at this site; only "
            "constant-valued `<set value=…>` method bodies are supported");
  // No dot, an empty object part, an empty method part and an empty text: none of them names a
  // method, so the outcome is not applicable and not an error.
  for (const char* q : {"pumpHead", ".Head", "pump.", ""}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(pfo_const(q, objects), MethodOutcome(NotApplicable{}));
  }
  // Through the call chain: the object's value, its error, or an unknown
  // function for the whole dotted name.
  const RuntimeContext ctx = RuntimeContext::capture(objects);
  EXPECT_EQ(*call_with_ctx("pump.Head", {}, ctx), 7.0);
  EXPECT_EQ(call_with_ctx("pump.Bad", {}, ctx).error().kind, EvalError::Kind::PfoBodyExpr);
  // The chain turns "not applicable" into an unknown function that carries the whole dotted name,
  // not just the method part.
  EXPECT_EQ(call_with_ctx("pump.Nope", {}, ctx).error(), not_applicable("pump.Nope"));
  EXPECT_EQ(*kivo_eval::call("pump.Empty", {}, objects), 0.0);
  const std::vector<double> vars{1.0};
  // Built field by field because Env::bare captures a context without foreign objects, and
  // "pump.Head" would then be unknown. With them the sum is 7 + 1 = 8.
  const Env env{vars, {}, ctx};
  EXPECT_EQ(*kivo_eval::eval(RExpr::add(call("pump.Head", {}), x(0)), env), 8.0);
}

}  // namespace
}  // namespace kivo_eval
