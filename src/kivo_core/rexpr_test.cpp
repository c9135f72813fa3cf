// Tests of the resolved expression tree: clean-up rules, text form, hashes,
// walks and the handling of very deep trees.
#include "kivo_core/rexpr.hpp"
#include "kivo_core/rexpr_children.hpp"
#include "kivo_core/rexpr_simplify.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/sym.hpp"

namespace kivo_core::rexpr {
namespace {

// NaN compares unequal to itself, so a test that expects a NaN result has to compare rendered text
// rather than trees or doubles.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// googletest builds a new fixture object for each test, so every test starts with its own symbol
// table and names it interns cannot leak into another. Trees carry only identifiers; the names
// come back when a tree is rendered against syms_.
class RExprTest : public ::testing::Test {
 protected:
  // A symbol is a path of components, not one dotted string: p_ is interned as three parts and
  // renders as "pump.inlet.p".
  RExprTest() {
    x_ = syms_.intern({"x"});
    y_ = syms_.intern({"y"});
    p_ = syms_.intern({"pump", "inlet", "p"});
  }
  RExpr x() const { return RExpr::sym(x_); }
  RExpr y() const { return RExpr::sym(y_); }
  static RExpr c(double v) { return RExpr::constant(v); }
  // Looks names up in this fixture's table, so it suits trees built from identifiers interned in
  // syms_. The tests that make a SymId from a bare number compare identifiers and identities
  // instead of text.
  std::string r(const RExpr& e) const { return e.render(syms_); }

  sym::Symbols syms_;
  SymId x_, y_, p_;
};

// Results are compared as text because structural equality is too weak here: 0 == -0 holds, so it
// would miss "inf * -0" giving -0 instead of 0, and a NaN result would not equal its own expected
// tree.
TEST_F(RExprTest, SimplifyRules) {
  struct Case {
    const char* what;
    RExpr in;
    std::string want;
  };
  // Children are simplified before their parent, and the parent's result is not looked at again.
  // For 0 - -x the child -x stays as it is, then 0 - k becomes -k, which leaves --x, while a --x
  // in the input collapses to x. A zero factor wins over NaN and infinity, and a quotient with
  // divisor 0 keeps its shape, even 0 / 0, although 0 / x becomes 0.
  const Case cases[] = {
      {"0 + x", RExpr::add(c(0), x()), "x"},
      {"x + -0", RExpr::add(x(), c(-0.0)), "x"},
      {"0 + 0 folds", RExpr::add(c(0), c(0)), "0"},
      {"1 + 2", RExpr::add(c(1), c(2)), "3"},
      {"x - 0", RExpr::sub(x(), c(0)), "x"},
      {"0 - -x is not simplified again", RExpr::sub(c(0), RExpr::neg(x())), "--x"},
      {"--x", RExpr::neg(RExpr::neg(x())), "x"},
      {"-(3)", RExpr::neg(c(3)), "-3"},
      {"0 * NaN", RExpr::mul(c(0), c(kNaN)), "0"},
      {"x * 0", RExpr::mul(x(), c(0)), "0"},
      {"inf * -0", RExpr::mul(c(kInf), c(-0.0)), "0"},
      {"2 * 3", RExpr::mul(c(2), c(3)), "6"},
      {"1 * x", RExpr::mul(c(1), x()), "x"},
      {"no reassociation", RExpr::mul(c(2), RExpr::mul(c(3), x())), "(2 * (3 * x))"},
      {"0 / 0 kept", RExpr::div(c(0), c(0)), "(0 / 0)"},
      {"0 / x", RExpr::div(c(0), x()), "0"},
      {"1 / 0 kept", RExpr::div(c(1), c(0)), "(1 / 0)"},
      {"6 / 3", RExpr::div(c(6), c(3)), "2"},
      {"1 / NaN folds", RExpr::div(c(1), c(kNaN)), "NaN"},
      {"x / 1", RExpr::div(x(), c(1)), "x"},
      {"x / 2 kept", RExpr::div(x(), c(2)), "(x / 2)"},
      {"2 / x kept", RExpr::div(c(2), x()), "(2 / x)"},
      {"x ^ 0", RExpr::pow(x(), c(0)), "1"},
      {"NaN ^ 0", RExpr::pow(c(kNaN), c(0)), "1"},
      {"x ^ 1", RExpr::pow(x(), c(1)), "x"},
      {"2 ^ 3 kept", RExpr::pow(c(2), c(3)), "(2^3)"},
      {"x - x kept", RExpr::sub(x(), x()), "(x - x)"},
      {"ifelse never decided", RExpr::if_else(RExpr::boolean(true), x(), y()),
       "ifelse(true, x, y)"},
      {"calls not evaluated", RExpr::call("sin", {RExpr::add(c(0), c(0))}), "sin(0)"},
      {"nested folding bottom-up", RExpr::add(RExpr::mul(c(2), c(3)), RExpr::sub(x(), c(0))),
       "(6 + x)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(r(tc.in.simplify()), tc.want);
  }
}

// Simplifying f(x, y) + 0 hands back the existing operand node and leaves the input tree as it
// was, so a caller may go on using both.
TEST_F(RExprTest, SimplifyLeavesInputAndSharesUnchangedSubtrees) {
  RExpr inner = RExpr::call("f", {x(), y()});
  RExpr e = RExpr::add(inner, c(0));
  RExpr s = e.simplify();
  EXPECT_EQ(r(e), "(f(x, y) + 0)");
  // Compares node identity, since a rebuilt copy of f(x, y) would render the same and hide the
  // lost sharing.
  EXPECT_EQ(s.identity(), inner.identity());
}

// Tells whether a Neg sits directly on another Neg somewhere in the tree, checking the node itself
// before its children. It recurses one call per level, so it is fit for the small trees of this
// test and not for the very deep ones below.
bool negation_of_negation(const RExpr& e) {
  // get_if gives null for other kinds, so n must be tested before its operand is read.
  if (const auto* n = e.get_if<Neg>(); n && n->operand.kind() == Kind::Neg) return true;
  for (size_t i = 0; i < e.arity(); ++i)
    if (negation_of_negation(child_at(e, i))) return true;
  return false;
}

// A fold that rewrites x into a simplified tree and calls simplify_node
// elsewhere gives the tree the rewrite followed by simplify() gives, and a
// second simplify() changes a simplified tree only where it holds a negation
// of a negation: the reduction of trivial rows relies on both to skip passes.
TEST_F(RExprTest, SimplifyNodeInOneFoldAndSecondPasses) {
  // Simplifies to --y, a result that one more simplify() would still change to y. It puts the one
  // shape that is not stable under a second pass among the replacements.
  const RExpr zero_minus_neg_y = RExpr::sub(c(0), RExpr::neg(y()));
  const RExpr replacements[] = {c(0), c(2), y(), RExpr::neg(y()), zero_minus_neg_y.simplify(),
                                RExpr::add(y(), c(1)).simplify()};
  // The trees place x where the rewrite can trigger a rule higher up: under a negation, under 0 -
  // x, beside a factor of 1, inside a call and in both branches of an ifelse.
  const RExpr trees[] = {
      x(),
      RExpr::neg(x()),
      RExpr::sub(c(0), x()),
      RExpr::sub(c(0), RExpr::neg(x())),
      RExpr::add(RExpr::sub(c(0), RExpr::neg(x())), c(0)),
      RExpr::neg(RExpr::sub(c(0), RExpr::neg(x()))),
      RExpr::sub(RExpr::mul(c(1), x()), RExpr::div(y(), c(1))),
      RExpr::div(RExpr::neg(RExpr::sub(x(), c(0))), c(2)),
      RExpr::mul(x(), RExpr::pow(y(), c(1))),
      RExpr::call("sin", {RExpr::sub(c(0), x())}),
      RExpr::if_else(RExpr::boolean(true), RExpr::neg(x()), RExpr::add(c(0), x())),
      RExpr::add(RExpr::mul(c(2), c(3)), RExpr::sub(c(0), RExpr::sub(c(0), x()))),
  };
  for (const RExpr& tree : trees) {
    for (const RExpr& by : replacements) {
      SCOPED_TRACE(r(tree) + " with x = " + r(by));
      // The rewrite alone: x is replaced and the other inner nodes are rebuilt over their new
      // children with no clean-up. Leaves are returned before with_children, as they have no
      // children to put back.
      const RExpr rewritten = map_postorder<RExpr>(tree, [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
        // The replacement has to go in fully simplified. The entry --y becomes y here; put in raw,
        // the tree x would give y through the rewrite and simplify(), but --y through the single
        // fold, which does not look inside a replacement.
        if (const auto* v = node.get_if<Sym>(); v && v->sym == x_) return by.simplify();
        if (node.is_leaf()) return node;
        return with_children(node, kids);
      });
      const RExpr two_passes = rewritten.simplify();
      // The same replacement with the clean-up done at each node on the way up. No leaf test is
      // needed, since simplify_node returns a leaf unchanged.
      const RExpr one_fold = map_postorder<RExpr>(tree, [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
        if (const auto* v = node.get_if<Sym>(); v && v->sym == x_) return by.simplify();
        return simplify_node(node, kids);
      });
      EXPECT_EQ(r(one_fold), r(two_passes));
      // Checks both directions at once. For 0 - -x with x = y the first result is --y and a second
      // pass gives y, so both sides are true; for the tree x with x = y the result is y and both
      // are false.
      EXPECT_EQ(r(two_passes.simplify()) != r(two_passes), negation_of_negation(two_passes));
    }
  }
}

// Trees are rendered as built, without simplify(), so the text shows the structure itself: a
// negated constant -1 prints as "--1" and not as 1.
TEST_F(RExprTest, RenderForms) {
  struct Case {
    RExpr in;
    std::string want;
  };
  // Constants print as plain decimals with no exponent, whether large (1e21) or small (1e-7), and
  // -0 keeps its sign. A first derivative prints as Der(x) and higher ones with their order, as
  // D2(x), but an opaque derivative writes the order even when it is 1.
  const Case cases[] = {
      {c(1.0), "1"},
      {c(0.5), "0.5"},
      {c(100000), "100000"},
      {c(0.1), "0.1"},
      {c(1e21), "1000000000000000000000"},
      {c(1e-7), "0.0000001"},
      {c(-0.0), "-0"},
      {c(kNaN), "NaN"},
      {c(kInf), "inf"},
      {c(-kInf), "-inf"},
      {RExpr::boolean(false), "false"},
      {RExpr::sym(p_), "pump.inlet.p"},
      {RExpr::der(x_, 1), "Der(x)"},
      {RExpr::der(x_, 2), "D2(x)"},
      {RExpr::opaque_derivative("rho", {x(), c(2)}, p_, 1), "D1(rho(x, 2) / Der(pump.inlet.p))"},
      {RExpr::neg(RExpr::add(x(), y())), "-(x + y)"},
      {RExpr::neg(c(-1)), "--1"},
      {RExpr::pow(x(), RExpr::div(c(1), y())), "(x^(1 / y))"},
      {RExpr::call("time", {}), "time()"},
      {RExpr::call("max", {x(), y(), c(3)}), "max(x, y, 3)"},
      {RExpr::if_else(RExpr::call(">", {x(), c(0)}), x(), RExpr::neg(x())),
       "ifelse(>(x, 0), x, -x)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(r(tc.in), tc.want);
  }
}

// const_value looks through wrappers but does no arithmetic: 1 + 2 has no constant value until
// simplify() has folded it to 3.
TEST_F(RExprTest, ConstValueShapes) {
  struct Case {
    const char* what;
    RExpr in;
    std::optional<double> want;
  };
  // For noEvent(-3) the call is peeled off, then the negation of 3 gives -3. The call must have
  // exactly one argument and the name must match in case, so "noevent" yields nothing.
  const Case cases[] = {
      {"const", c(4), 4.0},
      {"neg neg const", RExpr::neg(RExpr::neg(c(2))), 2.0},
      {"noEvent(-3)", RExpr::call("noEvent", {RExpr::neg(c(3))}), -3.0},
      {"noEvent with two args", RExpr::call("noEvent", {c(1), c(2)}), std::nullopt},
      {"other call", RExpr::call("noevent", {c(1)}), std::nullopt},
      {"sum of constants", RExpr::add(c(1), c(2)), std::nullopt},
      {"bool", RExpr::boolean(true), std::nullopt},
      {"neg of symbol", RExpr::neg(x()), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(const_value(tc.in), tc.want);
  }
}

// fingerprint() depends on the identifiers, so it compares trees built on one symbol table;
// fingerprint_content() goes by the symbol paths and also holds between tables.
TEST_F(RExprTest, Fingerprints) {
  RExpr a = RExpr::add(RExpr::mul(x(), y()), RExpr::der(x_, 1));
  RExpr b = RExpr::add(RExpr::mul(x(), y()), RExpr::der(x_, 1));
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  // Operand order and node kind both enter the hash: x * y and y * x differ, and so do a sum and a
  // difference of the same operands.
  EXPECT_NE(a.fingerprint(), RExpr::add(RExpr::mul(y(), x()), RExpr::der(x_, 1)).fingerprint());
  EXPECT_NE(a.fingerprint(), RExpr::sub(RExpr::mul(x(), y()), RExpr::der(x_, 1)).fingerprint());
  // 0 and -0 compare equal but hash by bit pattern.
  EXPECT_TRUE(c(0.0) == c(-0.0));
  // Trees that compare equal can therefore have different fingerprints, and a mismatch alone does
  // not prove that == is false.
  EXPECT_NE(c(0.0).fingerprint(), c(-0.0).fingerprint());
  // Started from the offset basis, fingerprint_rec gives the plain fingerprint; the seed is part
  // of the result, so hashes made with different seeds cannot be compared.
  EXPECT_EQ(fingerprint_rec(a, 0xcbf29ce484222325ULL), a.fingerprint());
  EXPECT_NE(fingerprint_rec(a, 7), a.fingerprint());

  // The constant 1 mixes its bit pattern once into the offset basis.
  const uint64_t one_bits = 0x3ff0000000000000ULL;
  // The xor comes before the multiplication, and the unsigned product wraps modulo 2^64. All 64
  // bits go in as one step, and nothing else is mixed in for a constant.
  EXPECT_EQ(c(1).fingerprint(), (0xcbf29ce484222325ULL ^ one_bits) * 0x100000001b3ULL);

  // Same paths under different identifiers hash alike by content only.
  sym::Symbols other;
  // The extra name and the swapped order of y and x keep this table from numbering the symbols as
  // syms_ does. The last comparison of the two plain fingerprints depends on that.
  other.intern({"unused"});
  SymId oy = other.intern({"y"});
  SymId ox = other.intern({"x"});
  RExpr a2 = RExpr::add(RExpr::mul(RExpr::sym(ox), RExpr::sym(oy)), RExpr::der(ox, 1));
  EXPECT_EQ(a.fingerprint_content(syms_), a2.fingerprint_content(other));
  EXPECT_NE(a.fingerprint(), a2.fingerprint());
  // One component "ab" differs from components "a", "b".
  sym::Symbols t;
  SymId ab = t.intern({"ab"});
  SymId a_b = t.intern({"a", "b"});
  EXPECT_NE(RExpr::sym(ab).fingerprint_content(t), RExpr::sym(a_b).fingerprint_content(t));
}

// The walk takes the last child first, as a stack does when children are pushed left to right. For
// a + b * c the root pushes a and the product, the product is popped and pushes b and c, and the
// symbols come out as c, b, a.
TEST_F(RExprTest, WalkOrders) {
  SymId a = syms_.intern({"a"}), b = syms_.intern({"b"}), cc = syms_.intern({"c"});
  RExpr e = RExpr::add(RExpr::sym(a), RExpr::mul(RExpr::sym(b), RExpr::sym(cc)));
  std::vector<SymId> seen;
  e.for_each_sym([&](SymId s) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<SymId>{cc, b, a}));

  // Every two-operand kind gives its right operand first.
  const RExpr pairs[] = {
      RExpr::add(RExpr::sym(a), RExpr::sym(b)), RExpr::sub(RExpr::sym(a), RExpr::sym(b)),
      RExpr::mul(RExpr::sym(a), RExpr::sym(b)), RExpr::div(RExpr::sym(a), RExpr::sym(b)),
      RExpr::pow(RExpr::sym(a), RExpr::sym(b)),
  };
  for (const RExpr& p : pairs) {
    SCOPED_TRACE(r(p));
    seen.clear();
    p.for_each_sym([&](SymId s) { seen.push_back(s); });
    EXPECT_EQ(seen, (std::vector<SymId>{b, a}));
  }

  // One tree with a plain symbol, a derivative and an opaque derivative, to show which of them
  // each walk reports.
  RExpr d = RExpr::if_else(RExpr::sym(a), RExpr::der(x_, 2),
                           RExpr::opaque_derivative("f", {RExpr::der(y_, 1)}, p_, 3));
  seen.clear();
  d.for_each_sym([&](SymId s) { seen.push_back(s); });
  // The opaque derivative's own symbol is not a symbol occurrence.
  EXPECT_EQ(seen, (std::vector<SymId>{y_, x_, a}));
  std::vector<std::pair<SymId, uint32_t>> ders;
  d.for_each_deriv([&](SymId s, uint32_t k) { ders.emplace_back(s, k); });
  // The opaque derivative reports its own symbol and order before its arguments are walked, giving
  // p_ with 3 and then y_ with 1. The plain symbol a is no derivative and does not appear.
  EXPECT_EQ(ders, (std::vector<std::pair<SymId, uint32_t>>{{p_, 3}, {y_, 1}, {x_, 2}}));
}

// The in-place reads stand for arity(), child_at and for_each_sym on every
// kind of node: a walk that met the symbols in another order would change
// which unknown a greedy matching gives each row.
TEST_F(RExprTest, InPlaceReadsAgreeWithTheGeneralOnes) {
  SymId a = syms_.intern({"a"}), b = syms_.intern({"b"});
  const RExpr trees[] = {
      x(),
      RExpr::der(y_, 1),
      RExpr::neg(RExpr::sub(x(), y())),
      RExpr::add(RExpr::sym(a), RExpr::mul(RExpr::sym(b), x())),
      RExpr::div(RExpr::pow(x(), y()), RExpr::sym(a)),
      RExpr::call("f", {x(), RExpr::der(y_, 2), RExpr::sym(a)}),
      RExpr::if_else(RExpr::sym(a), RExpr::der(x_, 2),
                     RExpr::opaque_derivative("g", {RExpr::sym(b), RExpr::der(y_, 1)}, p_, 3)),
      RExpr::sub(RExpr::call("h", {}), RExpr::if_else(x(), c(1), RExpr::neg(RExpr::neg(y())))),
  };
  // Shared by all trees without being cleared, because for_each_sym_inline resets it to the new
  // root on entry and leaves it empty on return.
  std::vector<const RExpr*> stack;
  for (const RExpr& e : trees) {
    SCOPED_TRACE(r(e));
    // Holds bare pointers into the tree, which stay valid because the trees array keeps every node
    // alive throughout the loop.
    std::vector<const RExpr*> nodes{&e};
    while (!nodes.empty()) {
      const RExpr& n = *nodes.back();
      nodes.pop_back();
      const size_t k = n.is_leaf() ? 0 : n.arity();
      // Fatal on purpose: with a wrong arity the loop below would ask for children at indexes that
      // do not belong to the node.
      ASSERT_EQ(arity_inline(n), k);
      for (size_t i = 0; i < k; ++i) {
        // Identity shows that both reads reach the same node, not just an equal one.
        EXPECT_EQ(child_inline(n, i).identity(), child_at(n, i).identity());
        nodes.push_back(&child_at(n, i));
      }
    }
    std::vector<SymId> want, got;
    e.for_each_sym([&](SymId s) { want.push_back(s); });
    for_each_sym_inline(e, stack, [&](SymId s) { got.push_back(s); });
    // Compares the sequence, so the same symbols in another order would fail.
    EXPECT_EQ(got, want);
  }
}

TEST_F(RExprTest, MapPostorderSeesChildrenInOrder) {
  RExpr e = RExpr::call("f", {RExpr::sub(x(), y()), c(2), RExpr::neg(x())});
  // Rebuild the text bottom-up from child results to check order and arity.
  std::string out = map_postorder<std::string>(e, [&](const RExpr& n, std::span<std::string> k) {
    switch (n.kind()) {
      case Kind::Sym:
      case Kind::Const:
        return r(n);
      case Kind::Neg:
        return "-" + k[0];
      case Kind::Sub:
        return "(" + k[0] + " - " + k[1] + ")";
      case Kind::Call: {
        // Moves the strings out of the span, so the text has to be built from moved; the slots in
        // k no longer hold the children's results.
        auto moved = take_children(k);
        std::string s = n.get_if<Call>()->name + "(";
        for (size_t i = 0; i < moved.size(); ++i) s += (i ? ", " : "") + moved[i];
        return s + ")";
      }
      // No node of this tree gets here. The marker would make the final comparison fail if one
      // did.
      default:
        return std::string("?");
    }
  });
  EXPECT_EQ(out, r(e));
}

// child_at does not check its index against the arity: an index past the end gives the last child,
// so a loop bound that is too high repeats a child instead of failing. Only a leaf throws.
TEST_F(RExprTest, ChildAccessAndPlaceholder) {
  RExpr e = RExpr::if_else(x(), y(), c(3));
  EXPECT_EQ(child_at(e, 0).identity(), e.get_if<IfElse>()->cond.identity());
  EXPECT_EQ(r(child_at(e, 7)), "3");  // every index above 1 is the else-value
  RExpr bin = RExpr::sub(x(), y());
  EXPECT_EQ(r(child_at(bin, 5)), "y");
  try {
    (void)child_at(x(), 0);
    // FAIL returns from the test at once, so a missing exception is reported here and the checks
    // further down do not run.
    FAIL() << "a leaf has no children";
  } catch (const std::logic_error& ex) {
    EXPECT_STREQ(ex.what(), "internal error: entered unreachable code: leaf has no children");
  }
  std::vector<RExpr> slots{x(), y()};
  auto taken = take_children(std::span<RExpr>(slots));
  EXPECT_EQ(r(taken[1]), "y");
  // A slot emptied by take_children reads as the constant 0, the same as a default-constructed
  // RExpr, so it can still be rendered or assigned.
  EXPECT_EQ(r(slots[0]), "0");
  EXPECT_EQ(r(RExpr()), "0");
}

// Equality covers operand order, call names and derivative orders; x + 1 and 1 + x are different
// trees.
TEST_F(RExprTest, EqualityIsStructural) {
  EXPECT_TRUE(RExpr::add(x(), c(1)) == RExpr::add(x(), c(1)));
  EXPECT_FALSE(RExpr::add(x(), c(1)) == RExpr::add(c(1), x()));
  EXPECT_FALSE(RExpr::call("f", {x()}) == RExpr::call("g", {x()}));
  EXPECT_FALSE(RExpr::der(x_, 1) == RExpr::der(x_, 2));
  RExpr nan = RExpr::add(x(), c(kNaN));
  // Both sides are the same node here, so a shortcut that returns true on equal identity would
  // break this rule.
  EXPECT_FALSE(nan == nan);  // NaN is unequal to itself, even when shared
}

// Each node is its header and its own alternative's payload, no more, and
// reads back only as that alternative.
TEST_F(RExprTest, NodesHoldTheirOwnAlternativeOnly) {
  // The figures fit an 8-byte header plus the payload: a double gives 16, a 4-byte identifier 12,
  // and one, two or three 8-byte child handles give 16, 24 and 32. A field added to the header or
  // to one of these payloads shows up here.
  EXPECT_EQ(sizeof(NodeOf<Const>), 16u);
  EXPECT_EQ(sizeof(NodeOf<Sym>), 12u);
  EXPECT_EQ(sizeof(NodeOf<Der>), 16u);
  EXPECT_EQ(sizeof(NodeOf<Neg>), 16u);
  EXPECT_EQ(sizeof(NodeOf<Mul>), 24u);
  EXPECT_EQ(sizeof(NodeOf<IfElse>), 32u);
  struct Case {
    RExpr e;
    Kind kind;
  };
  // The checks after the loop pick entries by position, such as 3 for Der and 11 for Call, so new
  // cases belong at the end.
  const std::vector<Case> cases = {
      {c(2), Kind::Const},
      {RExpr::boolean(true), Kind::Bool},
      {x(), Kind::Sym},
      {RExpr::der(x_, 2), Kind::Der},
      {RExpr::opaque_derivative("rho", {x()}, y_, 1), Kind::OpaqueDerivative},
      {RExpr::neg(x()), Kind::Neg},
      {RExpr::add(x(), y()), Kind::Add},
      {RExpr::sub(x(), y()), Kind::Sub},
      {RExpr::mul(x(), y()), Kind::Mul},
      {RExpr::div(x(), y()), Kind::Div},
      {RExpr::pow(x(), y()), Kind::Pow},
      {RExpr::call("f", {x(), y(), c(1)}), Kind::Call},
      {RExpr::if_else(x(), y(), c(1)), Kind::IfElse},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(r(k.e));
    EXPECT_EQ(k.e.kind(), k.kind);
    // The bools add up as integers over all the alternatives, so a sum of 1 means that exactly one
    // matched, and kind() has already named which.
    const int hits = k.e.is<Const>() + k.e.is<Bool>() + k.e.is<Sym>() + k.e.is<Der>() + k.e.is<OpaqueDerivative>() +
                     k.e.is<Neg>() + k.e.is<Add>() + k.e.is<Sub>() + k.e.is<Mul>() + k.e.is<Div>() + k.e.is<Pow>() +
                     k.e.is<Call>() + k.e.is<IfElse>();
    EXPECT_EQ(hits, 1);
  }
  EXPECT_EQ(cases[0].e.get<Const>().value, 2.0);
  EXPECT_EQ(cases[3].e.get<Der>().order, 2u);
  EXPECT_EQ(cases[4].e.get<OpaqueDerivative>().name, "rho");
  EXPECT_EQ(cases[4].e.get<OpaqueDerivative>().sym, y_);
  EXPECT_EQ(r(cases[8].e.get<Mul>().right), "y");
  EXPECT_EQ(cases[11].e.get<Call>().args.size(), 3u);
  EXPECT_EQ(r(cases[12].e.get<IfElse>().else_value), "1");
  // get throws on a mismatch where get_if would give null, so it is meant for callers that already
  // know the kind.
  try {
    (void)cases[6].e.get<Sub>();
    FAIL() << "an Add node is no Sub";
  } catch (const std::logic_error& ex) {
    EXPECT_STREQ(ex.what(), "internal error: node read as another alternative");
  }
}

// Dropped nodes go back to the pool of their own size: building and dropping
// the same mixed trees again takes no new memory from any pool.
TEST_F(RExprTest, DroppedNodesReturnToTheirOwnPools) {
  // Each row mixes nodes of several sizes, so a block returned to the wrong pool would leave its
  // own pool short and force it to grow in the next round.
  auto build = [&] {
    std::vector<RExpr> rows;
    for (int i = 0; i < 20'000; ++i)
      rows.push_back(RExpr::add(RExpr::if_else(RExpr::call(">", {x(), c(i)}), RExpr::neg(y()), RExpr::der(x_)),
                                RExpr::opaque_derivative("rho", {x()}, y_, 1)));
    return rows;
  };
  auto reserved = [] {
    return pool_of<Const>().reserved_bytes() + pool_of<Add>().reserved_bytes() +
           pool_of<IfElse>().reserved_bytes() + pool_of<Call>().reserved_bytes() +
           pool_of<OpaqueDerivative>().reserved_bytes();
  };
  // Pools are compared by address: Sym and Const share one, as do Neg and Der, while the larger
  // Add has a different one from Const.
  EXPECT_EQ(&pool_of<Sym>(), &pool_of<Const>());
  EXPECT_EQ(&pool_of<Neg>(), &pool_of<Der>());
  EXPECT_NE(&pool_of<Add>(), &pool_of<Const>());
  // The returned vector is a temporary and dies at the semicolon, so the rows are already dropped
  // when the reserved bytes are read.
  build();
  const size_t after_first = reserved();
  // Repeated so that a kind of node that is not given back adds up over the rounds and pushes the
  // total past the first reading.
  for (int round = 0; round < 3; ++round) build();
  EXPECT_EQ(reserved(), after_first);
}

// A symbol leaf is no pooled node: it reads back its own identifier for
// identifiers on either side of the shared table's chunk edges and at the
// ends of the range, leaves of one symbol are one identity, and making,
// copying and dropping many of them takes no pool memory.
TEST_F(RExprTest, SymbolLeavesReadBackTheirSymbolAndTakeNoPoolBlock) {
  const uint32_t ids[] = {0, 1, 4095, 4096, 4097, 1'000'003, 0xFFFF'FFFEu};
  for (uint32_t v : ids) {
    SCOPED_TRACE(v);
    const SymId s(v);
    const RExpr leaf = RExpr::sym(s);
    EXPECT_EQ(leaf.kind(), Kind::Sym);
    EXPECT_TRUE(leaf.is_leaf());
    EXPECT_EQ(leaf.arity(), 0u);
    EXPECT_EQ(leaf.get<Sym>().sym, s);
    // Building from the Sym payload must reach the same shared leaf as the factory, or one symbol
    // would have two identities.
    EXPECT_EQ(RExpr(Sym{s}).identity(), leaf.identity());
    EXPECT_FALSE(leaf.is<Der>() || leaf.is<Const>());
    EXPECT_TRUE(leaf == RExpr::sym(s));
    // Flipping the lowest bit gives a neighbouring identifier, such as 4097 for 4096, so leaves
    // that lie side by side must still differ.
    EXPECT_FALSE(leaf == RExpr::sym(SymId(v ^ 1u)));
    EXPECT_FALSE(leaf == RExpr::der(s));
    // Inside a tree, moved and copied about: the tree still names s.
    RExpr tree = RExpr::mul(RExpr::neg(leaf), RExpr::der(s, 2));
    RExpr moved = std::move(tree);
    // Gives the moved-from variable a value again, so that tree and moved now share the product
    // and both are read below.
    tree = moved;
    std::vector<SymId> seen;
    tree.for_each_sym([&](SymId t) { seen.push_back(t); });
    EXPECT_EQ(seen, (std::vector<SymId>{s, s}));
    EXPECT_EQ(child_at(child_at(moved, 0), 0).get<Sym>().sym, s);
    // No rule applies to a symbol plus 1, so simplify() must give back an equal tree with the leaf
    // intact.
    EXPECT_TRUE(RExpr::add(leaf, c(1)).simplify() == RExpr::add(leaf, c(1)));
  }
  try {
    (void)x().get<Const>();
    FAIL() << "a symbol leaf is no Const";
  } catch (const std::logic_error& ex) {
    EXPECT_STREQ(ex.what(), "internal error: node read as another alternative");
  }
  EXPECT_TRUE(RExpr::add(x(), c(1)) == RExpr::add(RExpr::sym(x_), c(1)));
  EXPECT_FALSE(RExpr::add(x(), c(kNaN)) == RExpr::add(x(), c(kNaN)));

  // Read before any of the leaves below exist. Both pools are counted, so a block taken from
  // either would show in the last check.
  const size_t before = pool_of<Sym>().reserved_bytes() + pool_of<Der>().reserved_bytes();
  std::vector<RExpr> leaves;
  for (uint32_t i = 0; i < 100'000; ++i) leaves.push_back(RExpr::sym(SymId(i * 7u)));
  std::vector<RExpr> copies = leaves;
  // Drops the originals while the copies live on; the copies must still read back their
  // identifiers afterwards.
  leaves.clear();
  for (uint32_t i = 0; i < 100'000; ++i) EXPECT_EQ(copies[i].get<Sym>().sym, SymId(i * 7u));
  copies.clear();
  EXPECT_EQ(pool_of<Sym>().reserved_bytes() + pool_of<Der>().reserved_bytes(), before);
}

// Threads that name the same new symbols at once (each first use of a stretch
// of identifiers) all get the one leaf of each, reading back its identifier.
TEST_F(RExprTest, SymbolLeavesMadeOnManyThreadsAgree) {
  // The range runs from 3,000,000,000 to 3,000,039,999, which fits in 32 bits and lies away from
  // the identifiers the other tests use, so the first use of these leaves happens inside the
  // threads.
  constexpr uint32_t kBase = 3'000'000'000u;
  constexpr uint32_t kCount = 40'000;
  constexpr int kThreads = 4;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own inner one. That is why no lock is needed.
  std::vector<std::vector<RExpr>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      // Every thread walks the identifiers in its own order, so first uses race.
      for (uint32_t k = 0; k < kCount; ++k) {
        // Even threads count up and odd ones count down. Threads 0 and 2 compete for the same
        // identifiers all the way, while threads 0 and 1 start at opposite ends.
        const uint32_t i = t % 2 == 0 ? k : kCount - 1 - k;
        made[t].push_back(RExpr::sym(SymId(kBase + i)));
      }
    });
  // The results may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (uint32_t k = 0; k < kCount; ++k) {
      // Repeats the thread's own numbering to find which identifier its k-th leaf stands for.
      // Thread 0 counts up, so its leaf for that identifier is at index i.
      const uint32_t i = t % 2 == 0 ? k : kCount - 1 - k;
      ASSERT_EQ(made[t][k].get<Sym>().sym, SymId(kBase + i));
      ASSERT_EQ(made[t][k].identity(), made[0][i].identity());
    }
}

// Rows can be very deep: every operation must run without recursing.
TEST_F(RExprTest, DeepTreesNeedNoCallStack) {
  // At this depth one call frame per level would be likely to exhaust an ordinary thread stack, so
  // a recursive step in any operation used below tends to show as a crash.
  constexpr int kDepth = 300'000;
  RExpr chain = x();
  for (int i = 0; i < kDepth; ++i) chain = RExpr::add(chain, c(0));
  RExpr s = chain.simplify();
  EXPECT_EQ(r(s), "x");

  RExpr negs = x();
  // Moving hands the tree over to the new node, so each step adds one level without a second owner
  // of the tree below.
  for (int i = 0; i < kDepth; ++i) negs = RExpr::neg(std::move(negs));
  // Pairs cancel on the way up: the first level gives -x, the second x again, and so on, so an odd
  // depth would end in -x.
  EXPECT_EQ(r(negs.simplify()), "x");  // an even number of negations
  // One minus sign per level and the single letter x: 300,001 characters, with no parentheses
  // around negations.
  EXPECT_EQ(r(negs).size(), static_cast<size_t>(kDepth) + 1);
  EXPECT_TRUE(negs == negs);
  EXPECT_NE(negs.fingerprint(), 0u);
  size_t count = 0;
  negs.for_each_sym([&](SymId) { ++count; });
  EXPECT_EQ(count, 1u);
  RExpr copy = negs;
  negs = c(1);  // the copy keeps the tree alive
  EXPECT_EQ(copy.arity(), 1u);
}  // dropping chain and copy must not overflow the stack

}  // namespace
}  // namespace kivo_core::rexpr
