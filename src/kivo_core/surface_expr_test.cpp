// Tests of the surface expression tree: text and debug forms, equality, the
// reference rewrites, the visits and trees too deep for recursion.
#include "kivo_core/surface_expr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kivo_core::surface_expr {

// Failure messages show trees in their text form.
void PrintTo(const Expr& e, std::ostream* os) { *os << to_text(e); }

namespace {

// The name becomes one segment whatever it contains, so r("a.b") would not be the path a.b; dotted
// references are built with Expr::ref({"a", "b"}) instead.
Expr r(std::string name) { return Expr::ref({std::move(name)}); }
Expr n(double v) { return Expr::num(v); }
Expr call(std::string name, std::vector<Expr> args) { return Expr::call(std::move(name), std::move(args)); }

// Both are used as leaves. The NaN one matters most: it differs from itself, which the equality
// cases rely on.
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// One tree of every shape, with its text form and debug form.
struct FormCase {
  const char* name;
  Expr e;
  // Expected from to_text and from fmt formatting alike.
  std::string text;
  // Expected from debug_text, which names the node kinds and escapes strings.
  std::string debug;
};

// Several rows sit on either side of a limit. Debug numbers stay plain at 1e15 and 0.0001 but take
// an exponent at 1e16 and 1e-7, and integral ones keep ".0"; text numbers have no exponent even at
// 1e21. Text form puts parentheses around negations and binary operators, so ((-a) ** 2) shows its
// nesting. In arrays "," parts elements and ";" parts rows, so {;1} is an empty row followed by a
// row holding 1.
std::vector<FormCase> form_cases() {
  return {
      {"integral number", n(2.0), "2", "Num(2.0)"},
      {"fraction", n(0.5), "0.5", "Num(0.5)"},
      {"large", n(1e21), "1000000000000000000000", "Num(1e21)"},
      {"below debug exponent bound", n(1e15), "1000000000000000", "Num(1000000000000000.0)"},
      {"at debug exponent bound", n(1e16), "10000000000000000", "Num(1e16)"},
      {"tiny", n(1e-7), "0.0000001", "Num(1e-7)"},
      {"small mantissa", n(-1.5e-5), "-0.000015", "Num(-1.5e-5)"},
      {"smallest plain debug", n(1e-4), "0.0001", "Num(0.0001)"},
      {"negative zero", n(-0.0), "-0", "Num(-0.0)"},
      {"infinity", n(inf), "inf", "Num(inf)"},
      {"negative infinity", n(-inf), "-inf", "Num(-inf)"},
      {"not a number", n(nan), "NaN", "Num(NaN)"},
      {"truth", Expr::boolean(true), "true", "Bool(true)"},
      {"text", Expr::str("ab"), "\"ab\"", "Str(\"ab\")"},
      {"text unescaped in text form, escaped in debug", Expr::str("a\"b\\c\n"), "\"a\"b\\c\n\"",
       "Str(\"a\\\"b\\\\c\\n\")"},
      {"non-ASCII text kept, controls escaped", Expr::str("\xC3\xA9'\x01\t"),
       "\"\xC3\xA9'\x01\t\"", "Str(\"\xC3\xA9'\\u{1}\\t\")"},
      {"dotted reference", Expr::ref({"a", "b", "c"}), "a.b.c", "Ref([\"a\", \"b\", \"c\"])"},
      {"negation", Expr::neg(r("a")), "(-a)", "Neg(Ref([\"a\"]))"},
      {"sum", Expr::add(r("a"), n(1)), "(a + 1)", "Add(Ref([\"a\"]), Num(1.0))"},
      {"difference", Expr::sub(r("a"), n(1)), "(a - 1)", "Sub(Ref([\"a\"]), Num(1.0))"},
      {"product", Expr::mul(r("a"), n(1)), "(a * 1)", "Mul(Ref([\"a\"]), Num(1.0))"},
      {"quotient", Expr::div(r("a"), n(1)), "(a / 1)", "Div(Ref([\"a\"]), Num(1.0))"},
      {"power", Expr::pow(Expr::neg(r("a")), n(2)), "((-a) ** 2)",
       "Pow(Neg(Ref([\"a\"])), Num(2.0))"},
      {"call", call("f", {r("x"), r("y")}), "f(x, y)",
       "Call(\"f\", [Ref([\"x\"]), Ref([\"y\"])])"},
      {"call without arguments", call("g.h", {}), "g.h()", "Call(\"g.h\", [])"},
      {"operator call", call("==", {r("a"), r("b")}), "==(a, b)",
       "Call(\"==\", [Ref([\"a\"]), Ref([\"b\"])])"},
      {"index of a call", Expr::index(call("f", {r("x"), r("y")}), {r("i"), r("j")}),
       "f(x, y)[i,j]",
       "Index(Call(\"f\", [Ref([\"x\"]), Ref([\"y\"])]), [Ref([\"i\"]), Ref([\"j\"])])"},
      {"field", Expr::field(call("f", {}), "re"), "f().re", "Field(Call(\"f\", []), \"re\")"},
      {"matrix", Expr::array({{n(1), n(2)}, {n(3), n(4)}}), "{1,2;3,4}",
       "Array([[Num(1.0), Num(2.0)], [Num(3.0), Num(4.0)]])"},
      {"ragged rows", Expr::array({{r("a"), r("b")}, {r("c")}}), "{a,b;c}",
       "Array([[Ref([\"a\"]), Ref([\"b\"])], [Ref([\"c\"])]])"},
      {"empty array", Expr::array({}), "{}", "Array([])"},
      {"empty row", Expr::array({{}, {n(1)}}), "{;1}", "Array([[], [Num(1.0)]])"},
      {"conditional", Expr::if_else(r("c"), n(1), n(2)), "ifelse(c, 1, 2)",
       "IfElse(Ref([\"c\"]), Num(1.0), Num(2.0))"},
      {"comprehension", Expr::comprehension(Expr::mul(r("i"), n(2)), "i", n(1), r("n")),
       "{ (i * 2) for i in 1:n }",
       "Comprehension { body: Mul(Ref([\"i\"]), Num(2.0)), var: \"i\", lo: Num(1.0), hi: "
       "Ref([\"n\"]) }"},
      {"nesting of lists inside lists",
       call("f", {Expr::array({{Expr::index(r("a"), {n(1)}), Expr::comprehension(r("i"), "i", n(1), n(3))}}),
                  Expr::if_else(Expr::boolean(false), Expr::str(""), Expr::field(r("p"), "q"))}),
       "f({a[1],{ i for i in 1:3 }}, ifelse(false, \"\", p.q))",
       "Call(\"f\", [Array([[Index(Ref([\"a\"]), [Num(1.0)]), Comprehension { body: "
       "Ref([\"i\"]), var: \"i\", lo: Num(1.0), hi: Num(3.0) }]]), IfElse(Bool(false), "
       "Str(\"\"), Field(Ref([\"p\"]), \"q\"))])"},
  };
}

TEST(SurfaceExprTest, TextAndDebugForms) {
  for (const auto& c : form_cases()) {
    // One loop runs all rows and EXPECT does not stop at a failure, so the trace is what tells
    // which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_text(c.e), c.text);
    // Formatting through fmt is a second way in to the text form and must not drift from to_text.
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
    EXPECT_EQ(debug_text(c.e), c.debug);
  }
}

// A character is quoted with single quotes, so here ' is escaped and the double quote is not. It
// is the other way round inside the Str debug form, where ' stays as it is.
TEST(SurfaceExprTest, DebugCharEscapes) {
  struct Case {
    std::string in, out;
  };
  // Input is one character in UTF-8, which may take several bytes. U+00A0 and U+00B0 are both two
  // bytes long, yet only the first is escaped, so length cannot be the test. The NUL row needs the
  // count constructor, because a std::string made from the literal "\0" would be empty.
  const std::vector<Case> cases = {
      {"=", "'='"},
      {"'", "'\\''"},
      {"\"", "'\"'"},
      {"\\", "'\\\\'"},
      {"\xC2\xA0", "'\\u{a0}'"},  // the no-break space is invisible
      {"\xC2\xB0", "'\xC2\xB0'"},
      {std::string(1, '\0'), "'\\0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_char(c.in), c.out);
  }
}

TEST(SurfaceExprTest, Equality) {
  const Expr shared = Expr::add(r("a"), n(1));
  // One node stands on both sides of its case. A comparison that returned true as soon as the two
  // handles share a node would get this wrong, since the NaN inside is unequal to itself.
  const Expr with_nan = Expr::add(r("a"), n(nan));
  struct Case {
    const char* name;
    Expr a, b;
    bool equal;
  };
  // Most unequal rows differ in a single respect, so each pins one part of the comparison. The row
  // split case has the elements a, b, c in the same order on both sides, {a,b;c} against {a;b,c},
  // so comparing a flat element list is not enough. The last row hides its only difference in an
  // addend inside a call argument, below operands that are equal.
  const std::vector<Case> cases = {
      {"copies share", shared, shared, true},
      {"separately built", Expr::add(r("a"), n(1)), shared, true},
      {"zero equals negative zero", n(0.0), n(-0.0), true},
      {"NaN is unequal even through one shared node", with_nan, with_nan, false},
      {"operand order", Expr::add(n(1), r("a")), shared, false},
      {"kind", Expr::sub(r("a"), n(1)), shared, false},
      {"dotted vs plain", Expr::ref({"a", "b"}), r("a"), false},
      {"call name", call("f", {r("x")}), call("g", {r("x")}), false},
      {"argument count", call("f", {r("x")}), call("f", {r("x"), r("x")}), false},
      {"index count", Expr::index(r("a"), {n(1)}), Expr::index(r("a"), {n(1), n(1)}), false},
      {"row split with the same elements", Expr::array({{r("a"), r("b")}, {r("c")}}),
       Expr::array({{r("a")}, {r("b"), r("c")}}), false},
      {"same rows", Expr::array({{r("a"), r("b")}, {r("c")}}),
       Expr::array({{r("a"), r("b")}, {r("c")}}), true},
      {"field name", Expr::field(r("a"), "x"), Expr::field(r("a"), "y"), false},
      {"comprehension variable", Expr::comprehension(r("i"), "i", n(1), n(2)),
       Expr::comprehension(r("i"), "j", n(1), n(2)), false},
      {"text", Expr::str("a"), Expr::str("b"), false},
      {"truth", Expr::boolean(true), Expr::boolean(false), false},
      {"deep difference", Expr::if_else(r("c"), shared, call("f", {shared})),
       Expr::if_else(r("c"), shared, call("f", {with_nan})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // The swapped comparison checks that the result does not depend on which tree is on the left.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// x + x.y + f(x) + x(1), as the parser builds it.
Expr mixed_uses_of_x() {
  // The sum nests to the left. Only the first x and the argument of f are references of the single
  // segment x; x.y is a longer path, and in x(1) the x is a call name, not a child node.
  return Expr::add(Expr::add(Expr::add(r("x"), Expr::ref({"x", "y"})), call("f", {r("x")})),
                   call("x", {n(1)}));
}

TEST(SurfaceExprTest, Substituted) {
  // The cases hold spans onto these vectors, so they must be named locals that live as long as the
  // table. A temporary vector in a row would leave its span dangling.
  const std::vector<std::string> ab = {"a", "b"};
  const std::vector<std::string> x = {"x"};
  const std::vector<std::string> i = {"i"};
  // Used for the nested comprehension with i -> p and j -> q. The inner lower bound i stays,
  // because the outer comprehension binds it; the inner upper bound j becomes q, because the inner
  // variable is bound in the body only. The outer upper bound j becomes q as well.
  const std::vector<std::string> ij = {"i", "j"};
  const std::vector<std::string> twice = {"a", "a"};
  struct Case {
    const char* name;
    Expr in;
    std::span<const std::string> params;
    std::vector<Expr> args;
    std::string text;
  };
  // Replacement is a single pass, and what is inserted is not searched again: a ** b with a -> (p
  // + 1) and b -> (-a) gives ((p + 1) ** (-a)), where the new a stays. Parameters pair with
  // arguments by position, so with a, b and the one argument 1, a * b becomes (1 * b).
  const std::vector<Case> cases = {
      {"dotted reference and call name stay", mixed_uses_of_x(), x, {n(2)},
       "(((2 + x.y) + f(2)) + x(1))"},
      {"parameter without argument", Expr::mul(r("a"), r("b")), ab, {n(1)}, "(1 * b)"},
      {"first matching parameter wins", r("a"), twice, {n(1), n(2)}, "1"},
      {"argument is inserted whole", Expr::pow(r("a"), r("b")), ab,
       {Expr::add(r("p"), n(1)), Expr::neg(r("a"))}, "((p + 1) ** (-a))"},
      {"comprehension variable is bound in the body, not in the bounds",
       Expr::comprehension(Expr::mul(r("i"), n(2)), "i", r("i"), r("i")), i, {r("k")},
       "{ (i * 2) for i in k:k }"},
      {"binding ends with the comprehension body",
       Expr::add(Expr::comprehension(r("i"), "i", n(1), n(3)), r("i")), i, {r("k")},
       "({ i for i in 1:3 } + k)"},
      {"nested comprehension binds only its own variable",
       Expr::comprehension(Expr::comprehension(Expr::mul(r("i"), r("j")), "j", r("i"), r("j")),
                           "i", n(1), r("j")),
       ij, {r("p"), r("q")}, "{ { (i * j) for j in i:q } for i in 1:q }"},
      {"comprehension over a name that is no parameter",
       Expr::comprehension(Expr::mul(r("i"), r("x")), "i", n(1), n(2)), x, {n(7)},
       "{ (i * 7) for i in 1:2 }"},
      {"every child position",
       Expr::if_else(r("x"), Expr::index(Expr::field(r("x"), "re"), {r("x"), n(1)}),
                     Expr::array({{r("x")}, {Expr::neg(r("x")), Expr::str("x")}})),
       x, {n(5)}, "ifelse(5, 5.re[5,1], {5;(-5),\"x\"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing text makes the expected results readable, and the parentheses still show how the
    // inserted trees nest.
    EXPECT_EQ(to_text(c.in.substituted(c.params, c.args)), c.text);
  }
}

TEST(SurfaceExprTest, WithinScoped) {
  const std::vector<std::string> v = {"v"};
  const std::vector<std::string> vw = {"v", "w"};
  struct Case {
    const char* name;
    Expr in;
    std::span<const std::string> names;
    std::string text;
  };
  // A reference is renamed to scope, "__" and name when it has one segment and that segment is
  // listed. In the second row v and w are both listed, yet just the argument w changes: v.w is a
  // longer path, and the other two v are a field name and a call name.
  const std::vector<Case> cases = {
      {"listed name only", Expr::mul(r("v"), r("w")), v, "(blk__v * w)"},
      {"dotted reference, call and field names stay",
       Expr::add(Expr::field(Expr::ref({"v", "w"}), "v"), call("v", {r("w")})), vw,
       "(v.w.v + v(blk__w))"},
      {"no names", Expr::mul(r("v"), r("w")), {}, "(v * w)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_text(c.in.within_scoped("blk", c.names)), c.text);
  }
}

// A reference holds its one segment in the node itself and longer paths in
// a block: every way of building one gives the same node, which keeps its
// texts when copied, rewritten and outlived by the handle it came from.
TEST(SurfaceExprTest, ReferencesKeepTheirSegmentsHoweverBuilt) {
  const std::string long_name(40, 'q');  // beyond any in-string buffer
  struct Case {
    std::vector<std::string> segments;
    std::string text, debug;
  };
  // The paths have one, two and three segments, with the long text both alone and in the middle of
  // a path.
  const std::vector<Case> cases = {
      {{"x"}, "x", "Ref([\"x\"])"},
      {{long_name}, long_name, "Ref([\"" + long_name + "\"])"},
      {{"a", "b"}, "a.b", "Ref([\"a\", \"b\"])"},
      {{"a", long_name, "c"}, "a." + long_name + ".c", "Ref([\"a\", \"" + long_name + "\", \"c\"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The optional lets the test destroy this handle midway, while the copy is still in use.
    std::optional<Expr> from_vector(Expr::ref(c.segments));
    // Builds the same path from a Segments value rather than a vector of strings; the two must
    // compare equal.
    const Expr from_list = Expr::ref(Segments(c.segments.begin(), c.segments.end()));
    const Expr copy = *from_vector;
    EXPECT_EQ(*from_vector, from_list);
    from_vector.reset();  // the copy's node must not depend on this handle
    EXPECT_TRUE(copy.get<Ref>().segments == c.segments);
    EXPECT_EQ(to_text(copy), c.text);
    EXPECT_EQ(debug_text(copy), c.debug);
    // A rebuilt node from the payload equals the original.
    EXPECT_EQ(Expr::ref(copy.get<Ref>().segments), from_list);
    // Only the first segment is listed. For a.b that is "a", which must not rename the path, while
    // the plain x becomes blk__x.
    const std::vector<std::string> names = {c.segments[0]};
    const Expr scoped = copy.within_scoped("blk", names);
    EXPECT_EQ(to_text(scoped), c.segments.size() == 1 ? "blk__" + c.text : c.text);
  }
  // These three pin a path against its own prefix, against a different last segment, and against
  // the same letters split elsewhere: "ab" is not a.b.
  EXPECT_FALSE(Expr::ref({"a", "b"}) == Expr::ref({"a"}));
  EXPECT_FALSE(Expr::ref({"a", "b"}) == Expr::ref({"a", "c"}));
  EXPECT_FALSE(Expr::ref({"ab"}) == Expr::ref({"a", "b"}));
}

TEST(SurfaceExprTest, RewritesShareWhatTheyDoNotChange) {
  // Holds x.z but no plain x, so neither rewrite below has anything to change in it.
  const Expr untouched = call("f", {Expr::array({{r("y"), n(1)}}), Expr::ref({"x", "z"})});
  const Expr e = Expr::add(untouched, r("x"));
  const std::vector<std::string> x = {"x"};
  const std::vector<Expr> args = {n(3)};

  // x is listed but has no argument, so nothing is replaced and the result must be the very same
  // node, not just an equal tree.
  const Expr same = e.substituted(x, {});
  EXPECT_EQ(same.identity(), e.identity());
  EXPECT_EQ(e.within_scoped("s", std::vector<std::string>{"q"}).identity(), e.identity());

  const Expr sub = e.substituted(x, args);
  EXPECT_EQ(to_text(sub), "(f({y,1}, x.z) + 3)");
  // The Add had to be rebuilt because its right operand changed, but its left operand must be the
  // original node and not a copy.
  EXPECT_EQ(sub.get_if<Add>()->left.identity(), untouched.identity());
  EXPECT_EQ(to_text(e), "(f({y,1}, x.z) + x)");  // the input is unchanged
}

// One tree with every variant, each reference named for its visit position.
Expr every_variant() {
  // The numbers give the expected order: callee arguments, operands left to right, an indexed base
  // before its indices, arrays row by row, and for a comprehension the body, then the lower and
  // the upper bound. "notref", "var" and "s" are a field name, a variable and a string, so a
  // reference visit must not report them.
  return call("top", {
      Expr::neg(r("r1")),
      Expr::sub(r("r2"), call("inner", {r("r3")})),
      Expr::index(r("r4"), {r("r5"), Expr::field(r("r6"), "notref")}),
      Expr::array({{r("r7"), r("r8")}, {call("c3", {})}, {r("r9")}}),
      Expr::if_else(r("r10"), r("r11"), Expr::pow(r("r12"), Expr::str("s"))),
      Expr::comprehension(r("r13"), "var", r("r14"), Expr::div(r("r15"), Expr::ref({"r16", "seg"}))),
  });
}

TEST(SurfaceExprTest, VisitsArePreOrderInFieldOrder) {
  std::vector<std::string> refs;
  // The temporary tree lives until the whole statement ends, so the segments are valid during the
  // visit. The visitor copies them into its own strings, which are read after the tree is gone.
  every_variant().for_each_ref([&](std::span<const std::string> segs) {
    std::string joined;
    for (const auto& s : segs) joined += (joined.empty() ? "" : ".") + s;
    refs.push_back(joined);
  });
  const std::vector<std::string> want_refs = {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9",
                                              "r10", "r11", "r12", "r13", "r14", "r15", "r16.seg"};
  EXPECT_EQ(refs, want_refs);

  std::vector<std::string> calls;
  every_variant().for_each_call([&](const std::string& name, std::span<const Expr> args) {
    calls.push_back(fmt::format("{}/{}", name, args.size()));
  });
  // Each entry is a call name and its argument count. The outer call comes before those in its
  // arguments, and a call without arguments is visited too.
  const std::vector<std::string> want_calls = {"top/6", "inner/1", "c3/0"};
  EXPECT_EQ(calls, want_calls);
}

// Walks share one stack per thread: a walk started from a visitor, and a walk
// after one whose visitor threw, still see every node in order.
TEST(SurfaceExprTest, WalksInsideWalksAndAfterThrowsSeeEveryNode) {
  const Expr e = Expr::add(Expr::mul(r("a"), r("b")), Expr::neg(r("c")));
  // Writes a walk as the kind numbers in visit order, each followed by a space so that
  // neighbouring numbers cannot run together.
  auto kinds_of = [](const Expr& x) {
    std::string out;
    x.for_each_node([&](const Expr& node) { out += std::to_string(static_cast<int>(node.kind())) + " "; });
    return out;
  };
  const std::string whole = kinds_of(e);
  // Two empty strings would be equal too, so the comparisons below mean something only if this
  // walk saw nodes.
  ASSERT_FALSE(whole.empty());

  std::vector<std::string> inner;
  std::string outer;
  // Runs a complete walk of the subtree at every node of the outer walk. If an inner walk consumed
  // or left behind entries of the outer one, outer would differ from whole.
  e.for_each_node([&](const Expr& node) {
    outer += std::to_string(static_cast<int>(node.kind())) + " ";
    inner.push_back(kinds_of(node));
  });
  EXPECT_EQ(outer, whole);
  // The six nodes are Add, Mul, a, b, Neg and c. This is an ASSERT because inner[0], the walk from
  // the root, is read next.
  ASSERT_EQ(inner.size(), 6u);
  EXPECT_EQ(inner[0], whole);

  struct Stop {};
  // The first reference reached is a, so the throw comes with b and the negation still unvisited.
  // The walk after it must start clean of those leftovers.
  EXPECT_THROW(e.for_each_node([](const Expr& node) {
    if (node.kind() == Kind::Ref) throw Stop{};
  }),
               Stop);
  EXPECT_EQ(kinds_of(e), whole);
}

TEST(SurfaceExprTest, DeepChainsNeedNoRecursion) {
  // x - (-(x - (-(...x)))): 200000 nested inner nodes, through both
  // operand positions of a Sub and the one of a Neg.
  constexpr size_t levels = 100'000;
  Expr deep = r("x");
  // Moving the handle in makes the old tree a child without a copy. Each round adds a Sub, a Neg
  // and a new x leaf.
  for (size_t i = 0; i < levels; ++i) deep = Expr::sub(r("x"), Expr::neg(std::move(deep)));

  // Per level "(x - (-" and "))" in text, "Sub(Ref([\"x\"]), Neg(" and "))" in debug.
  EXPECT_EQ(to_text(deep).size(), levels * 9 + 1);
  // Each level adds 20 characters before the inner tree and 2 after it, and the innermost
  // Ref(["x"]) has 10: one level gives 32.
  EXPECT_EQ(debug_text(deep).size(), levels * 22 + 10);

  // Substituting a fresh x rebuilds every node: a distinct, equal tree.
  const std::vector<std::string> x = {"x"};
  // A separate node that equals the x leaves in the tree. Reusing a leaf of the tree could not
  // show that the references were really replaced.
  const std::vector<Expr> fresh_x = {r("x")};
  const Expr copy = deep.substituted(x, fresh_x);
  EXPECT_NE(copy.identity(), deep.identity());
  // The trees have different root nodes, so this comparison has to go all the way down the chain,
  // again without recursion.
  EXPECT_TRUE(copy == deep);

  const Expr scoped = deep.within_scoped("b", x);
  size_t renamed = 0;
  scoped.for_each_ref([&](std::span<const std::string> segs) { renamed += segs[0] == "b__x"; });
  // One x per level and the innermost one make 100001 references.
  EXPECT_EQ(renamed, levels + 1);
  EXPECT_FALSE(scoped == deep);
  // Every tree here is dropped at scope end; none of the drops may recurse.
}

}  // namespace
}  // namespace kivo_core::surface_expr
