// Tests of derivatives through declared external functions: each kind of
// declaration, the chain rule, conversion, and finite-difference agreement.
#include "kivo_flat/diff/external.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"
#include "kivo_flat/diff/partial.hpp"

namespace kivo_flat::diff::external {
namespace {

using namespace testing;
namespace se = kivo_core::surface_expr;
using kivo_core::Expr;

// Input i of a declaration held as a resolved tree.
RExpr input(uint32_t i) { return RExpr::sym(SymId(i)); }

// Sets the inputs and leaves the other fields at their defaults; each test then changes just the
// fields it is about.
reg::ExternDeriv analytic(std::vector<std::string> inputs) {
  reg::ExternDeriv d;
  d.inputs = std::move(inputs);
  return d;
}

// Each test starts from empty tables, because SetUp calls install(), which clears the shared
// static object. The fixture only points to that object and does not own it.
class ExternalTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &FakeExterns::install(); }
  // f(a, b) with the partial (2 * a) * b declared for a and a^2 + cos(b) for b:
  // the derivative of the fake ext2(a, b) = a^2 b + sin(b).
  void declare_ext2() {
    fake->names.insert("ext2");
    reg::ExternDeriv d = analytic({"a", "b"});
    d.partials.push_back({"a", mul(mul(C(2), input(0)), input(1))});
    d.partials.push_back({"b", add(pow(input(0), C(2)), call("cos", {input(1)}))});
    // Stores a copy, so a later change to the local declaration does not reach the registry.
    fake->derivs["ext2"] = d;
  }
  FakeExterns* fake = nullptr;
  Syms s;
};

// An accessor that fails the test when called, for calls where no argument partial may be
// requested.
ArgPartial none_asked() {
  return [](size_t i) -> std::optional<RExpr> {
    ADD_FAILURE() << "argument partial " << i << " asked for";
    return std::nullopt;
  };
}

TEST_F(ExternalTest, OuterPartials) {
  const std::vector<RExpr> xy{s.X(), s.Y()};
  // input(0) and input(1) have the same identifiers as x and y. Passing u and v shows that
  // positions really are replaced: an unsubstituted tree would print x and y.
  const std::vector<RExpr> uv{s.U(), s.V()};
  reg::ExternDeriv declared = analytic({"a", "b"});
  declared.partials.push_back({"a", mul(mul(C(2), input(0)), input(1))});
  declared.partials.push_back({"a", C(99)});  // only the first pair counts
  declared.zero_inputs.push_back("b");
  reg::ExternDeriv unknown_name = analytic({"a", "b"});
  // Position 5 lies beyond the two arguments of the call, so the conversion is absent although a
  // partial is declared for a.
  unknown_name.partials.push_back({"a", mul(input(0), input(5))});
  reg::ExternDeriv fd_abs = analytic({"a", "b"});
  fd_abs.mode = 1;
  fd_abs.fd_step = 1e-4;
  fd_abs.fd_relative = false;
  reg::ExternDeriv fd_default = analytic({"a", "b"});
  fd_default.mode = 1;
  reg::ExternDeriv opaque = analytic({"a", "b"});
  opaque.mode = 2;
  // The rows refer to the declarations and argument lists above instead of copying them, so those
  // locals must outlive the table.
  struct Case {
    const char* name;
    const reg::ExternDeriv& info;
    const std::vector<RExpr>& args;
    size_t k;
    const char* expected;
  };
  const Case cases[] = {
      {"declared expression", declared, uv, 0, "((2 * u) * v)"},
      {"declared zero", declared, uv, 1, "0"},
      {"beyond the inputs", declared, uv, 2, "<absent>"},
      {"expression over a non-input", unknown_name, uv, 0, "<absent>"},
      {"analytic without a declaration", unknown_name, uv, 1, "<absent>"},
      {"absolute finite difference", fd_abs, xy, 1, "((f(x, (y + 0.0001)) - f(x, y)) / 0.0001)"},
      {"relative finite difference by default", fd_default, xy, 0,
       "((f((x + (0.000001 * max(abs(x), 1))), y) - f(x, y)) / (0.000001 * max(abs(x), 1)))"},
      {"opaque", opaque, xy, 0, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional overload of text prints "<absent>" for a missing partial, so one string
    // comparison covers both outcomes.
    EXPECT_EQ(s.text(extern_outer(c.info, "f", c.args, c.k)), c.expected);
  }
}

// Changes one declaration step by step to show the order of the sources: the registered function
// is preferred to the difference quotient, which is used only while no function is registered.
TEST_F(ExternalTest, DerivativeFunctionOfOneInput) {
  reg::ExternDeriv d = analytic({"a"});
  d.symbol_orders.push_back(1);
  const std::vector<RExpr> x1{s.X()};
  // Not registered: no partial in analytic mode, the difference quotient in fd mode.
  EXPECT_EQ(s.text(extern_outer(d, "ext1", x1, 0)), "<absent>");
  // Order 1 is still listed, but no symbol is registered for it, so the search reaches the forward
  // difference.
  d.mode = 1;
  d.fd_relative = false;
  EXPECT_EQ(s.text(extern_outer(d, "ext1", x1, 0)), "((ext1((x + 0.000001)) - ext1(x)) / 0.000001)");
  // Mode 1 stays set, so this result shows that the registered function wins over the quotient.
  fake->first_order_symbols["ext1"] = "__kivo_extern_d1_ext1";
  EXPECT_EQ(s.text(extern_outer(d, "ext1", x1, 0)), "__kivo_extern_d1_ext1(x)");
  // Two arguments: the derivative function does not apply.
  d.inputs = {"a", "b"};
  // With mode 1 left on, the two-argument call would give a difference quotient instead of being
  // absent.
  d.mode = 0;
  const std::vector<RExpr> xy{s.X(), s.Y()};
  EXPECT_EQ(s.text(extern_outer(d, "ext1", xy, 0)), "<absent>");
}

TEST_F(ExternalTest, ChainRule) {
  declare_ext2();
  fake->names.insert("plain");  // declared without derivative information
  fake->names.insert("opq");
  reg::ExternDeriv o = analytic({"a", "b"});
  // The declaration covers a but not b. A call is therefore opaque only if its second argument
  // mentions the symbol.
  o.mode = 2;
  o.partials.push_back({"a", C(1)});
  fake->derivs["opq"] = o;
  fake->names.insert("half");
  // Has the same gap as opq, but without mode 2, so the missing partial for b gives an absent
  // result, not an opaque node.
  reg::ExternDeriv h = analytic({"a", "b"});
  h.partials.push_back({"a", C(3)});
  fake->derivs["half"] = h;
  fake->names.insert("zb");
  reg::ExternDeriv z = analytic({"a", "b"});
  z.partials.push_back({"a", C(3)});
  z.zero_inputs.push_back("b");
  fake->derivs["zb"] = z;

  struct Case {
    const char* name;
    RExpr e;
    SymId wrt;
    const char* expected;
  };
  // The expected texts show unsimplified trees. For ext2(sin(u), v) by u, the outer factor (2 * a)
  // * b becomes ((2 * sin(u)) * v) and is multiplied by the argument's partial (cos(u) * 1); v
  // does not mention u and adds no term. A zero argument partial still leaves a product, because
  // only the outer factor is tested for zero.
  const Case cases[] = {
      {"no derivative information", call("plain", {s.X(), C(2)}), s.x, "D1(plain(x, 2) / Der(x))"},
      {"no derivative information, unrelated", call("plain", {s.X(), C(2)}), s.y, "0"},
      {"declared partial times the argument's partial", call("ext2", {call("sin", {s.U()}), s.V()}),
       s.u, "(((2 * sin(u)) * v) * (cos(u) * 1))"},
      {"two terms, left to right", call("ext2", {s.X(), s.X()}), s.x,
       "((((2 * x) * x) * 1) + (((x^2) + cos(x)) * 1))"},
      {"argument partial zero still multiplies", call("ext2", {RExpr::der(s.x, 2), s.Y()}), s.x,
       "(((2 * D2(x)) * y) * 0)"},
      {"opaque mode discards terms formed first", call("opq", {mul(s.X(), s.Z()), add(s.Z(), s.Y())}),
       s.z, "D1(opq((x * z), (z + y)) / Der(z))"},
      {"opaque mode, only the declared argument", call("opq", {s.X(), s.Y()}), s.x, "(1 * 1)"},
      {"analytic without a partial for the argument", call("half", {s.X(), s.X()}), s.x, "<absent>"},
      {"analytic, undeclared argument unrelated", call("half", {s.X(), s.Y()}), s.x, "(3 * 1)"},
      {"declared zero contributes nothing", call("zb", {s.Y(), s.X()}), s.x, "0"},
      {"absent argument partial", call("ext2", {call("foo", {s.X()}), s.Y()}), s.x, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.text(partial::partial_in(c.e, c.wrt, 0.0)), c.expected) << s.text(c.e);
  }
}

// The accessor is asked only for arguments that mention the symbol and whose
// outer partial is not zero, each at most once.
TEST_F(ExternalTest, ArgumentPartialsAskedOnlyWhenNeeded) {
  fake->names.insert("zb");
  reg::ExternDeriv z = analytic({"a", "b", "c"});
  z.partials.push_back({"a", C(3)});
  z.zero_inputs.push_back("b");
  z.partials.push_back({"c", C(4)});
  fake->derivs["zb"] = z;
  // Each argument takes a different path for x: the first is asked for, the second mentions x but
  // has a declared zero, and the third has a partial but does not mention x.
  const std::vector<RExpr> args{s.X(), s.X(), s.Y()};
  std::vector<size_t> asked;
  const ArgPartial acc = [&](size_t i) -> std::optional<RExpr> {
    asked.push_back(i);
    return C(1);
  };
  EXPECT_EQ(s.text(extern_partial("zb", args, s.x, acc)), "(3 * 1)");
  EXPECT_EQ(asked, std::vector<size_t>{0});
  // No argument mentions z, so the result is zero before the accessor is ever needed.
  EXPECT_EQ(s.text(extern_partial("zb", args, s.z, none_asked())), "0");
}

TEST_F(ExternalTest, ConvertPartial) {
  const std::vector<std::string> inputs{"a", "b"};
  const std::vector<RExpr> args{s.U(), s.V()};
  const Expr a = Expr::ref({"a"});
  const Expr b = Expr::ref({"b"});
  // The rows own their inputs and arguments, because several of them are built from temporary
  // lists.
  struct Case {
    const char* name;
    Expr e;
    std::vector<std::string> inputs;
    std::vector<RExpr> args;
    const char* expected;
  };
  // The rows cover operators, calls and conditionals, then the ways to be absent. In "input beyond
  // the arguments", b is found as input 1, but the call supplies only argument 0.
  const Case cases[] = {
      {"product", Expr::mul(Expr::mul(Expr::num(2), a), b), inputs, args, "((2 * u) * v)"},
      {"all operators", Expr::sub(Expr::div(Expr::neg(a), Expr::pow(b, Expr::num(2))), Expr::add(a, b)),
       inputs, args, "((-u / (v^2)) - (u + v))"},
      {"call", Expr::call("sin", {a, Expr::boolean(true)}), inputs, args, "sin(u, true)"},
      {"conditional", Expr::if_else(Expr::call("<", {a, b}), a, Expr::num(0)), inputs, args,
       "ifelse(<(u, v), u, 0)"},
      {"first matching input", Expr::ref({"a"}), {"a", "a"}, {s.U(), s.V()}, "u"},
      {"name that is not an input", Expr::mul(a, Expr::ref({"k"})), inputs, args, "<absent>"},
      {"dotted path", Expr::ref({"a", "b"}), inputs, args, "<absent>"},
      {"text", Expr::call("f", {Expr::str("t")}), inputs, args, "<absent>"},
      {"field", Expr::field(a, "re"), inputs, args, "<absent>"},
      {"index", Expr::index(a, {Expr::num(1)}), inputs, args, "<absent>"},
      {"input beyond the arguments", b, inputs, {s.U()}, "<absent>"},
      {"no inputs", a, {}, args, "<absent>"},
      {"number without inputs", Expr::num(2.5), {}, {}, "2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.text(convert_partial(c.e, c.inputs, c.args)), c.expected);
    // The function and the struct member of the same name must give the same result.
    EXPECT_EQ(s.text(convert_partial::rec(c.e, c.inputs, c.args)), c.expected);
  }
}

TEST_F(ExternalTest, DeepDeclaredExpressionConverts) {
  const std::vector<std::string> inputs{"a"};
  const std::vector<RExpr> args{s.X()};
  Expr e = Expr::ref({"a"});
  // Builds 300,000 nested negations, a depth at which one stack frame per level could exhaust the
  // call stack.
  for (int i = 0; i < 300'000; ++i) e = Expr::neg(e);
  const auto r = convert_partial(e, inputs, args);
  ASSERT_TRUE(r.has_value());
  // Looks at the root only, which keeps the check independent of the depth of the tree.
  EXPECT_EQ(r->kind(), kivo_core::rexpr::Kind::Neg);
}

TEST_F(ExternalTest, PartialsAgreeWithFiniteDifferences) {
  declare_ext2();
  fake->names.insert("ext1");
  reg::ExternDeriv one = analytic({"a"});
  one.symbol_orders.push_back(1);
  fake->derivs["ext1"] = one;
  fake->first_order_symbols["ext1"] = "__kivo_extern_d1_ext1";
  // The rows cover a symbol that reaches both arguments of one call, an external call inside an
  // ordinary product and sum, and one external call nested in another.
  const RExpr rows[] = {
      call("ext2", {mul(s.X(), s.Y()), call("sin", {s.X()})}),
      add(call("ext2", {s.Y(), s.X()}), mul(s.X(), call("ext1", {mul(s.X(), s.Y())}))),
      call("ext1", {call("ext2", {s.X(), s.Y()})}),
  };
  // The fixed seed makes each run draw the same points.
  std::mt19937 rng(5);
  for (size_t r = 0; r < std::size(rows); ++r) {
    for (int trial = 0; trial < 10; ++trial) {
      // The point has a value for all eight symbols because evaluation indexes values by symbol,
      // although the rows read only x and y.
      const std::vector<double> vals = random_point(rng, s.size(), -1.5, 1.5);
      for (SymId wrt : {s.x, s.y}) {
        SCOPED_TRACE(fmt::format("row {} by {} trial {}", r, s.table.dotted(wrt), trial));
        const auto d = partial::partial_in(rows[r], wrt, 0.0);
        ASSERT_TRUE(d.has_value());
        // The tolerance scales with the result: at a central difference of 3, the allowed gap is
        // 1e-6 * (1 + 3) = 4e-6.
        expect_partial_near_fd(s, rows[r], *d, wrt, vals, 1e-6);
      }
    }
  }
  // The finite-difference declaration gives a forward difference: close, not exact.
  reg::ExternDeriv fd = analytic({"a", "b"});
  fd.mode = 1;
  // Replaces the analytic declaration, so the same row is now differentiated through the quotient.
  fake->derivs["ext2"] = fd;
  for (int trial = 0; trial < 10; ++trial) {
    const std::vector<double> vals = random_point(rng, s.size(), -1.5, 1.5);
    SCOPED_TRACE(fmt::format("fd declaration, trial {}", trial));
    const auto d = partial::partial_in(rows[0], s.x, 0.0);
    ASSERT_TRUE(d.has_value());
    // The error of a forward difference shrinks only in proportion to its step, so the tolerance
    // is a hundred times wider than for the analytic declarations above.
    expect_partial_near_fd(s, rows[0], *d, s.x, vals, 1e-4);
  }
}

TEST_F(ExternalTest, DeclarationQueriesPassThrough) {
  // Holds only because SetUp has cleared the names that other tests inserted.
  EXPECT_TRUE(kivo_flat::extern_ffi::declared_names().empty());
  EXPECT_TRUE(kivo_flat::extern_ffi::all_deterministic());
  fake->names.insert("b_fn");
  fake->names.insert("a_fn");
  // The names are inserted in reverse order but come back sorted, since the fake keeps them in a
  // std::set.
  EXPECT_EQ(kivo_flat::extern_ffi::declared_names(), (std::vector<std::string>{"a_fn", "b_fn"}));
}

}  // namespace
}  // namespace kivo_flat::diff::external
